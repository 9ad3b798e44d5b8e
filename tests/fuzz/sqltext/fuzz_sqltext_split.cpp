// Compares sqltext::split with the plain reference splitter on texts glued from quote, comment
// and semicolon fragments, for each engine and string setting; any difference aborts with both
// answers on standard error. The first input byte picks the dialect, each further byte one
// fragment.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fragments.h"
#include "reference_split.h"
#include "sqltext/sqltext.h"

namespace {

using namespace quorvel::sqltext;

void dump(const char* who, const std::vector<std::string>& v) {
    std::fprintf(stderr, "%s (%zu):\n", who, v.size());
    for (const auto& s : v) std::fprintf(stderr, "  [%s]\n", s.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool mysql = data[0] & 1;
    const bool backslash = data[0] & 2;
    std::string text;
    constexpr std::size_t kCount = std::size(reference::kFragments);
    for (std::size_t i = 1; i < size; ++i) text += reference::kFragments[data[i] % kCount];
    const Dialect d = mysql ? Dialect::mysql(!backslash) : Dialect::postgresql(!backslash);
    const auto got = split(text, d);
    const auto want = reference::split(text, mysql, backslash);
    if (got != want) {
        std::fprintf(stderr, "dialect %s, backslash %d, text [%s]\n",
                     mysql ? "mysql" : "postgresql", backslash, text.c_str());
        dump("split", got);
        dump("reference", want);
        std::abort();
    }
    return 0;
}
