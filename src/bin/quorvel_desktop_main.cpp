// quorvel-desktop: the desktop program. It takes no arguments; see src/launcher/launcher.h.
#include <cstdio>
#include <cstdlib>

#include "launcher/launcher.h"

int main() {
    int status = quorvel::launcher::run();
    // Job threads, the reaper and the clean-up loop are not waited for: the process ends here
    // without running static destructors under their feet.
    std::fflush(nullptr);
    std::_Exit(status);
}
