// Templates, static files and migrations shipped inside the executable. When QUORVEL_ASSETS_DIR
// is set, files are read from that folder instead (front-end work without rebuilding).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core {

struct EmbeddedAsset {
    const char* path;  // relative, with forward slashes: "templates/layout.html"
    const char* data;
    const unsigned long long* size;
};
extern const EmbeddedAsset kEmbeddedAssets[];

// The content of an asset by relative path, or nullopt. Refuses paths with ".." or a leading
// "/". Thread-safe.
std::optional<std::string> asset(std::string_view path);
// Relative paths of all assets under a prefix ("migrations/"), sorted.
std::vector<std::string> asset_list(std::string_view prefix);
// Modification time for caching headers (the build's time for embedded assets).
long long asset_mtime(std::string_view path);

}  // namespace quorvel::core
