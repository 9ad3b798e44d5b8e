// Parsing JSON that comes from outside the program (request bodies) with a bound on nesting.
// nlohmann's parser itself is iterative, but copying, comparing and dumping a document recurse
// once per level, so a body nested many thousands of levels deep would exhaust a worker
// thread's stack the first time the document is used. The depth is therefore checked on the
// text before any document is built.
#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace quorvel::core {

// Deepest nesting of arrays and objects accepted from a client.
inline constexpr std::size_t JSON_MAX_DEPTH = 64;

// True when no array or object in `text` lies deeper than `limit` levels (the outermost one is
// level 1). Brackets inside strings do not count; the text need not be valid JSON.
bool json_depth_within(std::string_view text, std::size_t limit = JSON_MAX_DEPTH);

enum class JsonParse { ok, invalid, too_deep };

// Parses `text` into `out` when it is valid JSON nested at most `limit` levels deep; `out` is
// left discarded otherwise.
JsonParse parse_json_limited(std::string_view text, nlohmann::json& out,
                             std::size_t limit = JSON_MAX_DEPTH);

}  // namespace quorvel::core
