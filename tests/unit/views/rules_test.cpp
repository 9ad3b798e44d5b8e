// The account rules that need no server: the failed sign-in table, the `next` test and the
// setup user-name pattern.
#include <gtest/gtest.h>

#include <string>

#include "views/auth_rules.h"

namespace quorvel::views::auth {
namespace {

// Calls three sign-in rules directly with fixed input. The failure table is given the time as an
// argument instead of reading a clock, so its tests walk through the 300 s window simply by
// passing numbers, while blocked, record, clear and stored all work on the times kept under one
// key. The other rules are yes/no functions run over tables of accepted and refused texts.
TEST(FailureTable, FiveFailuresBlockUntilTheFirstLeavesTheWindow) {
    FailureTable t;
    const std::string k = "10.0.0.1|alice";
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(t.blocked(k, 100.0 + i)) << "attempt " << i + 1 << " is examined";
        t.record(k, 100.0 + i);
    }
    EXPECT_TRUE(t.blocked(k, 105));
    // Refused attempts are not recorded, so waiting works even while someone keeps trying.
    EXPECT_TRUE(t.blocked(k, 399));
    EXPECT_EQ(t.stored(k), 5u);
    // The failures lie at 100 to 104. At 400 the oldest is exactly 300 s old and five still count;
    // at 400.5 it is 300.5 s old, which leaves four.
    EXPECT_TRUE(t.blocked(k, 400)) << "exactly 300 s old still counts";
    EXPECT_FALSE(t.blocked(k, 400.5)) << "the first failure is now older than 300 s";
    EXPECT_EQ(t.stored(k), 4u) << "the pruning drops the expired time";
    // The new failure joins those at 101 to 104. The one at 101 is now exactly 300 s old and still
    // counts, so the total is five again.
    t.record(k, 401);
    EXPECT_TRUE(t.blocked(k, 401));
    t.clear(k);
    EXPECT_FALSE(t.blocked(k, 401));
    EXPECT_EQ(t.stored(k), 0u);
}

TEST(FailureTable, KeysFoldCaseOfTheNameButNotTheAddress) {
    EXPECT_EQ(failure_key("1.2.3.4", "Admin"), failure_key("1.2.3.4", "admin"));
    EXPECT_EQ(failure_key("1.2.3.4", "ADMIN"), "1.2.3.4|admin");
    // The two letters differ in their second UTF-8 byte, so lowering ASCII letters alone would
    // leave these keys unequal.
    EXPECT_EQ(failure_key("::1", "\xC3\x84rger"), failure_key("::1", "\xC3\xA4rger"));  // Ä / ä
    EXPECT_NE(failure_key("1.2.3.4", "admin"), failure_key("1.2.3.5", "admin"));
    EXPECT_NE(failure_key("1.2.3.4", "admin"), failure_key("1.2.3.4", "admin2"));
}

TEST(FailureTable, StaleKeysArePurgedOnceTheTableIsLarge) {
    FailureTable t;
    for (int i = 0; i < 10001; ++i) t.record("10.0.0.1|user" + std::to_string(i), 0);
    EXPECT_EQ(t.keys(), 10001u);
    // At 1000 the 10,001 old keys are far outside the window, and this one call to record removes
    // them and adds its own.
    t.record("10.0.0.1|fresh", 1000);
    EXPECT_EQ(t.keys(), 1u) << "keys whose failures all left the window go";
    EXPECT_EQ(t.stored("10.0.0.1|fresh"), 1u);
}

TEST(NextRule, OnlyPathsOnThisSite) {
    struct Case {
        const char* next;
        bool ok;
    } cases[] = {
        {"/sql/", true},
        {"/users/3?x=1#top", true},
        {"/a//b", true},
        {"/", true},
        {"", false},
        {"//evil.example/", false},
        {"/\\evil.example", false},
        {"http://evil.example/", false},
        {"https:/x", false},
        {"dashboard", false},
        {"/x\r\nSet-Cookie: a=b", false},
        {"/\tx", false},
    };
    // The refused entries include texts that do begin with a slash: browsers read "//" and "/\" as
    // the start of another host, and a line break could end a response header early.
    for (const auto& c : cases) EXPECT_EQ(safe_next(c.next), c.ok) << '"' << c.next << '"';
}

TEST(SetupUsername, PatternOverTheWholeName) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"abc", true},
        {"A.b_c-9", true},
        {std::string(40, 'x'), true},
        {"ab", false},
        {std::string(41, 'x'), false},
        {"with space", false},
        {"caf\xC3\xA9", false},
        {"semi;colon", false},
        {"", false},
    };
    // The length limits are tested on both sides: 3 and 40 characters pass, 2 and 41 do not.
    for (const auto& c : cases) EXPECT_EQ(valid_setup_username(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace quorvel::views::auth
