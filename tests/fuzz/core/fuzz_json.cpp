// Fuzzes the parse of client JSON (request bodies): any text must either be refused or give a
// document that can be copied, compared and written back out (the recursive operations a view
// performs) without exhausting the stack, and whatever is accepted stays within the depth bound.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/jsontext.h"

namespace {

std::size_t depth_of(const nlohmann::json& j, std::size_t level) {
    if (!j.is_structured()) return level;
    std::size_t deepest = level + 1;
    for (const auto& item : j) {
        std::size_t d = depth_of(item, level + 1);
        if (d > deepest) deepest = d;
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    nlohmann::json doc;
    auto result = quorvel::core::parse_json_limited(text, doc);
    if (result != quorvel::core::JsonParse::ok) {
        if (!doc.is_discarded()) std::abort();
        return 0;
    }
    if (depth_of(doc, 0) > quorvel::core::JSON_MAX_DEPTH) std::abort();
    nlohmann::json copy = doc;
    if (copy != doc) std::abort();
    std::string out = copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (out.empty()) std::abort();
    return 0;
}
