// Test-only executable: the `archive` command group on its own, as the program mounts it.
#include <CLI/CLI.hpp>

#include "archive/cli.h"

int main(int argc, char** argv) {
    CLI::App app{"quorvel"};
    app.require_subcommand(1);
    quorvel::archive::register_archive_commands(app);
    CLI11_PARSE(app, argc, argv);
    return 0;
}
