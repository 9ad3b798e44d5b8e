// Fuzzes the .env reader and the whole-number setting form: any text must parse without a
// crash, and every accepted assignment must carry a well-formed variable name.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [name, value] : quorvel::core::parse_dotenv(text)) {
        if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) std::abort();
        for (char c : name)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) std::abort();
        if (value.size() > size) std::abort();
    }
    (void)quorvel::core::parse_whole_number(text);
    return 0;
}
