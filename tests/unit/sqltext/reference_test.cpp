// split() against the plain reference splitter of tests/fuzz/sqltext on many random mixes of
// quotes, comments, semicolons and DELIMITER lines, for each engine and string setting (the fuzz
// target fuzz_sqltext_split does the same with inputs that libFuzzer steers).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fragments.h"
#include "reference_split.h"
#include "sqltext/sqltext.h"

namespace {

using namespace quorvel::sqltext;

TEST(ReferenceSplitTest, AgreesOnRandomMixes) {
    constexpr std::size_t kCount = std::size(reference::kFragments);
    std::mt19937 rng(20261221);
    for (const bool mysql : {false, true}) {
        for (const bool backslash : {false, true}) {
            const Dialect d = mysql ? Dialect::mysql(!backslash) : Dialect::postgresql(!backslash);
            int failures = 0;
            for (int round = 0; round < 20000 && failures < 3; ++round) {
                std::string text;
                const int pieces = 1 + static_cast<int>(rng() % 24);
                for (int k = 0; k < pieces; ++k) text += reference::kFragments[rng() % kCount];
                const auto want = reference::split(text, mysql, backslash);
                const auto got = split(text, d);
                if (got != want) {
                    ++failures;
                    ADD_FAILURE() << (mysql ? "mysql" : "postgresql") << " backslash=" << backslash
                                  << " text=[" << text
                                  << "]\n  split: " << ::testing::PrintToString(got)
                                  << "\n  reference: " << ::testing::PrintToString(want);
                }
            }
        }
    }
}

// The reference itself on the four faults that made it worth having, so that it cannot drift
// into agreeing with a wrong splitter.
TEST(ReferenceSplitTest, KnowsTheEnginesApart) {
    using S = std::vector<std::string>;
    EXPECT_EQ(reference::split("SELECT 5 # 3;\nSELECT 2;", false, false),
              (S{"SELECT 5 # 3;", "SELECT 2;"}));
    EXPECT_EQ(reference::split("SELECT 5 # 3;\nSELECT 2;", true, true),
              (S{"SELECT 5 # 3;\nSELECT 2;"}));
    EXPECT_EQ(reference::split("/* a /* b */ ; */ SELECT 2;", false, false),
              (S{"/* a /* b */ ; */ SELECT 2;"}));
    EXPECT_EQ(reference::split("SELECT 'C:\\'; SELECT 2", false, false),
              (S{"SELECT 'C:\\';", "SELECT 2"}));
    EXPECT_EQ(reference::split("SELECT U&'\\'; SELECT 2", false, true),
              (S{"SELECT U&'\\';", "SELECT 2"}));
    EXPECT_EQ(reference::split("DELIMITER //\nSELECT 1; SELECT 2//", true, true),
              (S{"SELECT 1; SELECT 2"}));
}

}  // namespace
