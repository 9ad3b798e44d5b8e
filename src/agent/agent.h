// The backup agent `quorvel-agent`: pairs with a Quorvel server, polls its schedules, collects
// the finished archives into its own folder (resuming cut downloads, checking the SHA-256 and
// acknowledging the delivery), keeps only the newest `keep_count` archives of each schedule,
// reports its file list, and sends a stored archive back when the server asks for one.
//
// The agent writes only inside its folder and deletes only files it wrote itself: every archive
// it saves is recorded in the ledger `.quorvel-agent.json` in that folder, and pruning walks
// that ledger, never the folder. Names that come from the server are cleaned before use.
// Everything here runs on the calling thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/errors.h"

namespace quorvel::agent {

using Json = nlohmann::json;

// The version sent to the server: the project version this program was built from.
inline constexpr const char* AGENT_VERSION = QUORVEL_AGENT_VERSION;
inline constexpr const char* LEDGER_NAME = ".quorvel-agent.json";

// What pairing stores: the configuration file, readable only by its owner.
struct Settings {
    std::string server;  // base URL, e.g. https://backup.example:8443
    std::string token;
    std::int64_t agent_id = 0;
    std::string name;
    std::filesystem::path folder;
    std::string ca_file;  // extra CA certificate file for HTTPS; empty = the system store

    static Settings load(const std::filesystem::path& file);  // throws AgentFailure
    void save(const std::filesystem::path& file) const;       // 0600, replaced atomically
};

// A failure the program reports and stops on (bad configuration, refused pairing).
class AgentFailure : public core::Error {
  public:
    explicit AgentFailure(const std::string& message)
        : core::Error(message, core::codes::internal, 500) {}
    const char* type_name() const noexcept override { return "AgentFailure"; }
};
// The server no longer accepts the token (HTTP 401): the agent must be paired again.
class NotPaired : public AgentFailure {
  public:
    NotPaired()
        : AgentFailure(
              "The server no longer accepts this agent (it was re-paired or deleted). "
              "Pair it again with a new code from the Backup page: quorvel-agent pair "
              "--server URL --code CODE --folder DIR") {}
};

// The default configuration file of this user (platform-specific folder).
std::filesystem::path default_config_path();

struct Options {
    std::filesystem::path config_file;
    bool ask_skip = false;  // leave `ask` schedules to `quorvel-agent backup`
    bool once = false;      // one poll round (collecting what it starts), then return
    // Fault injection for tests: the first download stops after this many bytes.
    std::uint64_t cut_download_after = 0;
};

// Pairs with the server and saves the configuration; returns the agent's name.
std::string pair(const std::string& server, const std::string& code,
                 const std::filesystem::path& folder, const std::string& ca_file,
                 const std::filesystem::path& config_file);

// Polls until stopped (or one round with `once`). Network failures are logged and retried with
// back-off; returns only on NotPaired (thrown) or, with `once`, after the round.
void run(const Options& opt);

// Requests a backup of one schedule with trigger `agent_manual`, collects it and returns true
// when the archive was saved and acknowledged.
bool backup(const Options& opt, std::int64_t target_id);

// What the agent knows: server, name, folder, last poll, the archives it keeps.
std::string status(const Options& opt);

// Helpers exposed for tests.
// A name from the server made safe as one path component: characters outside A-Z a-z 0-9 . _ -
// become '_', leading dots and dashes go, at most 120 characters, never empty.
std::string clean_name(const std::string& text);
// The file `rel` (as listed in the inventory) inside `folder`, or nullopt when it would leave it.
std::optional<std::filesystem::path> inside(const std::filesystem::path& folder,
                                            const std::string& rel);
// The archives in the folder as inventory entries (path relative with '/', size, mtime), at
// most 5000; the ledger and partial downloads are not listed.
Json list_files(const std::filesystem::path& folder);

}  // namespace quorvel::agent
