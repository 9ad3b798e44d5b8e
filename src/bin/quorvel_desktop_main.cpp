// quorvel-desktop: the desktop program. It takes no arguments; see src/launcher/launcher.h.
#include <cstdio>
#include <cstdlib>

#include "dbdrivers/driver.h"
#include "launcher/launcher.h"

int main() {
    // Target logins never take credentials from the desktop user's environment or home folder.
    quorvel::dbdrivers::isolate_client_environment();
    int status = quorvel::launcher::run();
    // Job threads, the reaper and the clean-up loop are not waited for: the process ends here
    // without running static destructors under their feet.
    std::fflush(nullptr);
    std::_Exit(status);
}
