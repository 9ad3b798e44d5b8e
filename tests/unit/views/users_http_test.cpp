// User administration through a real server: the list order, the form checks in their order,
// the system-account rules and disabling.
#include <gtest/gtest.h>

#include <regex>

#include "views_fixture.h"

namespace quorvel::testing {
namespace {

// Works through the user administration pages as a signed-in administrator and, after a request,
// checks the status, the redirect, the flash message or the stored record. The members are built
// in the order written and depend on it: the store, the server in its folder, the administrator's
// account, then the visitor that SetUp signs in. That administrator is the first user in a fresh
// store, which the "/users/1" paths rely on. Further accounts are written directly to the store,
// and a second visitor signs in where another role is needed.
class UsersHttp : public ::testing::Test {
  protected:
    TempStore store;
    TestServer server{store.dir()};
    store::User admin = make_user("admin", "admin-pass-1", /*admin=*/true);
    Visitor v{server.port()};
    void SetUp() override { ASSERT_EQ(v.sign_in("admin", "admin-pass-1").status, 302); }

    // Collects the data-username attributes in page order, so comparing the vector also checks the
    // sorting. The text is taken as it stands in the HTML, without decoding entities, and a page
    // with no match gives an empty vector.
    static std::vector<std::string> listed_names(const std::string& body) {
        std::vector<std::string> names;
        static const std::regex re(R"re(data-username="([^"]*)")re");
        for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it)
            names.push_back((*it)[1].str());
        return names;
    }
};

TEST_F(UsersHttp, ListShowsSystemAccountsFirstThenNamesInCharacterCodeOrder) {
    make_user("bob", "password-1");
    make_user("Alice", "password-1");
    make_user("alice", "password-1");
    make_user("zsys", "password-1", true, /*system=*/true);
    make_user("Zed", "password-1");
    Answer a = v.get("/users/");
    ASSERT_EQ(a.status, 200);
    // The system account leads in spite of its z. The rest follow character codes, where capitals
    // come before small letters: A is 65, Z is 90, a is 97. "admin" precedes "alice" because d
    // comes before l.
    EXPECT_EQ(listed_names(a.body),
              (std::vector<std::string>{"zsys", "Alice", "Zed", "admin", "alice", "bob"}));
}

TEST_F(UsersHttp, FormChecksRunInOrderAndNothingIsStoredOnRefusal) {
    make_user("taken", "password-1");
    v.get("/users/baru");
    struct Case {
        const char* path;
        httplib::Params form;
        const char* message;
    } cases[] = {
        {"/users/baru", {{"username", "   "}, {"password", "x"}}, "Username is required."},
        {"/users/baru", {{"username", " taken "}, {"password", "x"}}, "Username is already taken."},
        {"/users/baru", {{"username", "newbie"}}, "Password must be at least 8 characters."},
        {"/users/baru",
         {{"username", "newbie"}, {"password", "seven77"}},
         "Password must be at least 8 characters."},
        {"/users/1",
         {{"username", "admin"}, {"password", "short"}, {"is_admin", "1"}, {"active", "1"}},
         "Password must be at least 8 characters."},
        {"/users/1",
         {{"username", "taken"}, {"is_admin", "1"}, {"active", "1"}},
         "Username is already taken."},
        {"/users/1",
         {{"username", "admin"}, {"active", "1"}},
         "You cannot remove admin rights from your own account."},
        {"/users/1",
         {{"username", "admin"}, {"is_admin", "1"}, {"active", ""}},
         "You cannot disable your own account."},
        {"/users/1",
         {{"username", "renamed"}, {"is_admin", "1"}},
         "You cannot disable your own account."},
    };
    // Several rows break two rules at once, so the message shows which check ran first: " taken "
    // with the password "x" reports the name, not the length. That row also shows that spaces are
    // trimmed before names are compared. "seven77" has 7 characters, one too few.
    for (const auto& c : cases) {
        Answer a = v.post(c.path, c.form);
        // A refusal shows the form again with status 200 instead of redirecting.
        EXPECT_EQ(a.status, 200) << c.message;
        EXPECT_TRUE(a.has_flash("error", c.message)) << c.path << ": " << c.message;
        // The form comes back from the stored record, not from what was typed.
        EXPECT_EQ(a.body.find("value=\"newbie\""), std::string::npos);
        EXPECT_EQ(a.body.find("value=\"renamed\""), std::string::npos);
    }
    // The two are the administrator and "taken"; none of the "newbie" forms left a record.
    EXPECT_EQ(store::User::count(), 2);
    auto me = store::User::find(admin.id);
    EXPECT_EQ(me->username, "admin");
    EXPECT_TRUE(me->is_admin);
    EXPECT_TRUE(me->active);
}

TEST_F(UsersHttp, SaveStoresTheFormAndKeepsThePasswordWhenEmpty) {
    v.get("/users/baru");
    // The surrounding spaces are there to be trimmed, and is_admin is left out, which stores it as
    // false.
    Answer a = v.post("/users/baru", {{"username", " vera "},
                                      {"full_name", " Vera V "},
                                      {"password", "vera-pass-1"},
                                      {"active", "1"},
                                      {"is_system", "1"}});
    EXPECT_EQ(a.location, "/users/");
    auto u = store::User::find_by_username("vera");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->full_name, "Vera V");
    EXPECT_FALSE(u->is_admin);
    EXPECT_FALSE(u->is_system) << "a customer administrator cannot grant the system role";
    EXPECT_TRUE(u->active);
    EXPECT_TRUE(v.get("/users/").has_flash("ok", "User saved."));

    std::string path = "/users/" + std::to_string(u->id);
    v.get(path);
    // Each save sets the boxes anew: is_admin is sent and becomes true, active is missing and
    // becomes false, although it was true before.
    a = v.post(path,
               {{"username", "vera"}, {"full_name", ""}, {"password", ""}, {"is_admin", "1"}});
    EXPECT_EQ(a.location, "/users/");
    u = store::User::find(u->id);
    EXPECT_TRUE(u->is_admin);
    EXPECT_FALSE(u->active);
    EXPECT_TRUE(u->check_password("vera-pass-1")) << "an empty password field keeps the password";
}

TEST_F(UsersHttp, SystemAccountsAreReservedToSystemAccounts) {
    // The last two arguments make this account both administrator and system account.
    auto sys = make_user("quorvel-team", "system-pass-1", true, true);
    std::string path = "/users/" + std::to_string(sys.id);
    // An administrator without the system role can't even open the page, let alone post to it.
    EXPECT_EQ(v.get(path).status, 403);
    v.get("/users/");
    EXPECT_EQ(v.post(path, {{"username", "x"}, {"is_admin", "1"}, {"active", "1"}}).status, 403);
    EXPECT_EQ(v.post(path + "/hapus", {}).status, 403);
    EXPECT_TRUE(store::User::find(sys.id)->active);

    // A system account may open and change another and grant or remove the role.
    Visitor s(server.port(), "127.0.0.2");
    ASSERT_EQ(s.sign_in("quorvel-team", "system-pass-1").status, 302);
    auto other = make_user("helper", "helper-pass-1");
    std::string opath = "/users/" + std::to_string(other.id);
    ASSERT_EQ(s.get(opath).status, 200);
    // The system box is sent here and grants the role; the next form leaves it out, and that alone
    // takes the role away.
    s.post(opath, {{"username", "helper"}, {"is_admin", ""}, {"active", "1"}, {"is_system", "1"}});
    EXPECT_TRUE(store::User::find(other.id)->is_system);
    s.get(opath);
    s.post(opath, {{"username", "helper"}, {"active", "1"}});
    EXPECT_FALSE(store::User::find(other.id)->is_system);
    // …and the customer administrator's submitted box is ignored on an ordinary user, too.
    v.get("/users/" + std::to_string(other.id));
    v.post("/users/" + std::to_string(other.id),
           {{"username", "helper"}, {"active", "1"}, {"is_system", "1"}});
    EXPECT_FALSE(store::User::find(other.id)->is_system);
}

TEST_F(UsersHttp, DisableNeverDeletesAndRefusesOnesOwnAccount) {
    auto w = make_user("wendy", "wendy-pass-1");
    v.get("/users/");
    // Despite the separate route, this request just switches the account off.
    Answer a = v.post("/users/" + std::to_string(w.id) + "/hapus", {});
    EXPECT_EQ(a.location, "/users/");
    auto stored = store::User::find(w.id);
    ASSERT_TRUE(stored) << "the record stays";
    EXPECT_FALSE(stored->active);
    // The message is shown on the page loaded after the redirect.
    EXPECT_TRUE(v.get("/users/").has_flash("ok", "User wendy disabled."));

    a = v.post("/users/" + std::to_string(admin.id) + "/hapus", {});
    // The refusal redirects to the same list as a success, so the message and the stored record
    // have to tell them apart.
    EXPECT_EQ(a.location, "/users/");
    EXPECT_TRUE(v.get("/users/").has_flash("error", "You cannot delete your own account."));
    EXPECT_TRUE(store::User::find(admin.id)->active);
}

TEST_F(UsersHttp, MissingIdsAnswer404AndNonAdministrators403) {
    EXPECT_EQ(v.get("/users/999").status, 404);
    // This number has far more digits than the 19 of the largest signed 64-bit value, so it can't
    // be converted to an id and must be answered like an unknown one.
    EXPECT_EQ(v.get("/users/99999999999999999999999").status, 404);
    v.get("/users/");
    EXPECT_EQ(v.post("/users/999/hapus", {}).status, 404);

    make_user("xena", "xena-pass-12");
    Visitor x(server.port(), "127.0.0.2");
    ASSERT_EQ(x.sign_in("xena", "xena-pass-12").status, 302);
    // User 1 exists, so the 403 comes from the visitor's missing rights and not from a missing
    // record.
    for (const char* p : {"/users/", "/users/baru", "/users/1"})
        EXPECT_EQ(x.get(p).status, 403) << p;
    Answer d = x.get("/dashboard");
    EXPECT_EQ(d.body.find("href=\"/users/\""), std::string::npos)
        << "no admin navigation for a plain user";
    // The same search succeeds on the administrator's dashboard, which shows that the check above
    // looks for the link as it is really written.
    EXPECT_NE(v.get("/dashboard").body.find("href=\"/users/\""), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing
