// File helpers: whole-file reads and writes, and writes under a ".part" name that take their
// final name only when complete.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core {

std::optional<std::string> read_file(const std::filesystem::path& p);
// Writes `data` to p + ".part", flushes it, and renames it to p. Throws CoreError on failure
// (the .part file is removed).
void write_file_atomic(const std::filesystem::path& p, std::string_view data, int mode = 0644);
// Creates the folder with missing parents; throws CoreError naming the folder on failure.
void ensure_dir(const std::filesystem::path& p);
// The same for a folder that holds secrets (the instance folder: the store, keys, dumps): when
// this call creates it, it is made readable by its owner only (0700). An existing folder keeps
// its mode, because it may be shared on purpose.
void ensure_private_dir(const std::filesystem::path& p);

}  // namespace quorvel::core
