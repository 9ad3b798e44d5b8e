// Small helpers of the launcher tests: a temporary folder removed at the end, file reads.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "common/test_servers.h"

namespace quorvel::launcher::test {

// Gives each test its own folder for as long as the object lives.
class TempDir {
  public:
    explicit TempDir(std::filesystem::path base = std::filesystem::temp_directory_path()) {
        std::random_device rd;
        // The process id and a random number keep apart test programs running in parallel and
        // several folders within one test.
        path_ = base / ("qv_launcher_" + std::to_string(getpid()) + "_" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken permissions off the folder; the owner gets them back first, or its
        // entries could not be deleted. The error_code overloads keep the destructor from
        // throwing.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Returns "" for a file that cannot be opened, so a missing file and an empty one look alike.
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using testing::closed_port;

}  // namespace quorvel::launcher::test
