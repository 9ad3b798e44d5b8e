// Nesting bound for client JSON: one pass over the text that counts open brackets outside
// strings, then the ordinary parser.
#include "core/jsontext.h"

namespace quorvel::core {

bool json_depth_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

JsonParse parse_json_limited(std::string_view text, nlohmann::json& out, std::size_t limit) {
    out = nlohmann::json(nlohmann::json::value_t::discarded);
    if (!json_depth_within(text, limit)) return JsonParse::too_deep;
    out = nlohmann::json::parse(text, nullptr, false);
    return out.is_discarded() ? JsonParse::invalid : JsonParse::ok;
}

}  // namespace quorvel::core
