// quorvel-agent: the backup agent's command line (pair, run, backup, status).
#include <CLI/CLI.hpp>
#include <iostream>

#include "agent/agent.h"

// Reads one of four subcommands and its options with CLI11, then calls the agent function that
// carries it out. The options are bound to local variables that parsing fills, so they are used
// only after it. Pairing takes the configuration path directly, while the other commands receive
// it inside the shared options object. Failures arrive as exceptions and end as text on stderr
// with an exit code of their own.
int main(int argc, char** argv) {
    using namespace quorvel::agent;
    CLI::App cli{
        "Quorvel backup agent: collects the daily backups of its schedules from a Quorvel server."};
    cli.require_subcommand(1);
    std::string config_file = default_config_path().string();
    cli.add_option("--config", config_file, "Configuration file (default: " + config_file + ")");

    std::string server, code, folder, ca;
    auto* pair_cmd = cli.add_subcommand(
        "pair", "Pair this PC with the server using the code from the Backup page");
    pair_cmd->add_option("--server", server, "Server address, e.g. https://quorvel.example:8443")
        ->required();
    pair_cmd->add_option("--code", code, "Pairing code shown on the Backup page")->required();
    pair_cmd->add_option("--folder", folder, "Folder that keeps the archives")->required();
    pair_cmd->add_option("--ca", ca,
                         "CA certificate file to trust for HTTPS (default: the system store)");

    Options opt;
    auto* run_cmd =
        cli.add_subcommand("run", "Poll the server and collect due backups until stopped");
    run_cmd->add_flag("--ask-skip", opt.ask_skip,
                      "Leave missed backups (mode ask) to `quorvel-agent backup TARGET_ID`");
    run_cmd->add_flag("--once", opt.once, "Do one poll round, then exit");
    // The empty group name keeps this option out of the help text; it still parses.
    run_cmd
        ->add_option("--cut-download-after", opt.cut_download_after,
                     "Testing aid: break the first download after this many bytes")
        ->group("");

    std::int64_t target_id = 0;
    auto* backup_cmd =
        cli.add_subcommand("backup", "Take a backup of one schedule now and collect it");
    backup_cmd->add_option("TARGET_ID", target_id, "Schedule id (see the server's Backup page)")
        ->required();

    auto* status_cmd = cli.add_subcommand("status", "Show what this agent knows");

    CLI11_PARSE(cli, argc, argv);
    // Copied only now because --config may have replaced the default during parsing.
    opt.config_file = config_file;
    try {
        if (*pair_cmd) {
            std::string name = pair(server, code, folder, ca, config_file);
            std::cout << "Paired as " << name << ". Configuration saved to " << config_file
                      << ".\n";
            return 0;
        }
        if (*run_cmd) {
            run(opt);
            return 0;
        }
        // A false result gives exit code 1, which stays distinct from the codes 2 and 3 used for
        // exceptions.
        if (*backup_cmd) return backup(opt, target_id) ? 0 : 1;
        if (*status_cmd) {
            std::cout << status(opt);
            return 0;
        }
    } catch (const NotPaired& e) {
        // This handler stands before the general one so that a missing pairing keeps exit code 3.
        std::cerr << e.what() << "\n";
        return 3;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
    return 0;
}
