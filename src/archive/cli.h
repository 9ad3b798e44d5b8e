#pragma once
// Operator commands for backup archives: `archive create|list|test|extract`, so that an
// archive can be made or opened without the web interface.

namespace CLI {
class App;
}

namespace quorvel::archive {

// Adds the `archive` subcommand with `create OUT.7z FILE... [--compress]`, `list FILE`,
// `test FILE` and `extract FILE --to DIR`. The password comes from QUORVEL_ARCHIVE_PASSWORD or
// a hidden prompt. On failure a callback prints one line on stderr and throws
// CLI::RuntimeError(1); call it once per App, before parsing.
void register_archive_commands(CLI::App& app);

}  // namespace quorvel::archive
