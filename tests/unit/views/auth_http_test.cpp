// Setup, sign-in, sign-out and the change of one's own password, through a real server on
// loopback (peer addresses 127.0.0.1 and 127.0.0.2 stand for the local and another machine).
#include <gtest/gtest.h>

#include "views/auth_rules.h"
#include "views_fixture.h"

namespace quorvel::testing {
namespace {

// Member order matters: the store is built before the server that opens its folder and is
// destroyed after it. The server sits behind a pointer so that a test can replace it with one
// started in another mode.
class AuthHttp : public ::testing::Test {
  protected:
    TempStore store;
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>(store.dir());
    int port() const { return server->port(); }
};

TEST_F(AuthHttp, SetupOnlyFromTheLocalMachineWhileThereIsNoUser) {
    Visitor remote(port(), "127.0.0.2");
    Answer a = remote.get("/setup");
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location, "/login");
    a = remote.get("/login");
    EXPECT_EQ(a.status, 200) << "setup is not allowed here, so the sign-in page shows";
    EXPECT_NE(a.body.find("name=\"password\""), std::string::npos);
    // The posted values would pass the field checks, with an 11-character password and an equal
    // copy, so the refusal rests on the address alone. The user count then shows that nothing was
    // written.
    a = remote.post(
        "/setup",
        {{"username", "mallory"}, {"password", "long enough"}, {"password2", "long enough"}});
    EXPECT_EQ(a.location, "/login");
    EXPECT_EQ(store::User::count(), 0);

    Visitor local(port());
    a = local.get("/login");
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location, "/setup");
    EXPECT_EQ(local.get("/setup").status, 200);
    // The root page sends a local visitor to /login, which in turn sends them on to /setup while
    // there is no user.
    EXPECT_EQ(local.get("/").location, "/login");
}

TEST_F(AuthHttp, DesktopAllowsSetupFromAnyAddress) {
    // Stops the first server before the second opens the same folder. With the assignment alone,
    // the new server would be built while the old one was still running.
    server.reset();
    server = std::make_unique<TestServer>(store.dir(), /*desktop=*/true);
    Visitor remote(port(), "127.0.0.2");
    EXPECT_EQ(remote.get("/setup").status, 200);
    EXPECT_EQ(remote.get("/login").location, "/setup");
}

TEST_F(AuthHttp, SetupChecksInOrderThenCreatesAndSignsInTheAdministrator) {
    Visitor v(port());
    v.get("/setup");
    // Several rows break more than one rule, so the message shows which check runs first. "ab"
    // with "x" and "y" fails on name, length and copy, yet only the name is reported; "seven77"
    // has 7 characters and a differing copy, and the length is reported. The accented password is
    // 7 two-byte characters: 14 bytes, and still too short.
    struct Case {
        const char *username, *password, *password2, *message;
    } cases[] = {
        {"ab", "x", "y", "Username: 3-40 characters, letters/numbers/._- only."},
        {"bad name", "long enough", "long enough",
         "Username: 3-40 characters, letters/numbers/._- only."},
        {"admin", "seven77", "other", "Password must be at least 8 characters."},
        // eight characters, but more than eight bytes: lengths count characters
        {"admin", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "x",
         "Password must be at least 8 characters."},
        {"admin", "long enough", "long enougH", "Passwords do not match."},
    };
    for (const auto& c : cases) {
        Answer a = v.post("/setup", {{"username", c.username},
                                     {"full_name", " Site Admin "},
                                     {"password", c.password},
                                     {"password2", c.password2}});
        EXPECT_EQ(a.status, 200) << c.message;
        EXPECT_TRUE(a.has_flash("error", c.message)) << c.message;
        // The one-letter password "x" is skipped, since a single letter can turn up in the page's
        // own markup. The longer ones can only appear there if the form echoes them.
        if (std::string(c.password).size() >= 6) {
            EXPECT_EQ(a.body.find(c.password), std::string::npos) << "a password is never echoed";
        }
        EXPECT_NE(a.body.find("value=\"Site Admin\""), std::string::npos)
            << "the trimmed name is kept";
    }
    EXPECT_EQ(store::User::count(), 0);

    // The lower bound from the accepting side: 8 two-byte characters, 16 bytes. The padded
    // username must be stored trimmed, or the lookup of "admin" below finds nothing.
    Answer a =
        v.post("/setup",
               {{"username", "  admin "},
                {"full_name", "Site Admin"},
                {"password", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
                {"password2", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}});
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location, "/koneksi/");
    auto u = store::User::find_by_username("admin");
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->is_admin);
    EXPECT_FALSE(u->is_system);
    EXPECT_TRUE(u->active);
    EXPECT_EQ(u->full_name, "Site Admin");
    // The redirect to /koneksi/ is not followed, so the message from setup is still waiting when
    // the dashboard is loaded.
    Answer d = v.get("/dashboard");
    EXPECT_EQ(d.status, 200) << "setup signs the administrator in";
    EXPECT_TRUE(d.has_flash("ok", "Admin account created. Next: add a database connection."));

    // Once a user exists, even a disabled one, setup is closed for good.
    {
        // The block commits and closes the unit of work before the next request, so the server
        // answers from the changed user.
        store::UnitOfWork uow;
        u->active = false;
        u->save();
        uow.commit();
    }
    // A new visitor is needed because the first one carries a session. The sign-in page answering
    // 200 instead of redirecting to /setup shows that inactive users count as users too.
    Visitor other(port());
    EXPECT_EQ(other.get("/setup").location, "/login");
    EXPECT_EQ(other.get("/login").status, 200);
}

TEST_F(AuthHttp, SignInFollowsSafeNextAndRecordsTheTime) {
    make_user("nina", "nina-pass-1");
    // Only a path on this site is followed. Browsers read "//host" and "/\host" as another host
    // although both begin with a slash, so these fall back to /dashboard, as do the full address
    // and the empty value.
    struct Case {
        const char *next, *want;
    } cases[] = {{"/sql/", "/sql/"},
                 {"", "/dashboard"},
                 {"//evil.example/", "/dashboard"},
                 {"/\\evil.example", "/dashboard"},
                 {"https://evil.example/", "/dashboard"}};
    for (const auto& c : cases) {
        // Each row needs its own visitor, since one who is signed in is redirected away from the
        // sign-in page.
        Visitor v(port());
        Answer a = v.sign_in("nina", "nina-pass-1", c.next);
        EXPECT_EQ(a.status, 302);
        EXPECT_EQ(a.location, c.want) << "next=" << c.next;
    }
    EXPECT_TRUE(store::User::find_by_username("nina")->last_login_at.has_value());

    Visitor v(port());
    v.sign_in("nina", "nina-pass-1");
    EXPECT_EQ(v.get("/login").location, "/dashboard")
        << "a signed-in visitor skips the sign-in page";
    EXPECT_EQ(v.get("/").location, "/dashboard");
}

TEST_F(AuthHttp, SessionIsReissuedAtSignInAndClearedAtSignOut) {
    make_user("omar", "omar-pass-1");
    Visitor v(port());
    // Loading the page first gives the visitor a session cookie from before sign-in, which must be
    // non-empty for the comparison below to mean anything.
    v.get("/login");
    std::string before = v.cookie();
    ASSERT_FALSE(before.empty());
    v.sign_in("omar", "omar-pass-1");
    EXPECT_NE(v.cookie(), before);
    std::string signed_in = v.cookie();

    // The session from before sign-in does not carry the sign-in (no fixation).
    Visitor old(port());
    old.set_cookie(before);
    EXPECT_EQ(old.get("/dashboard").status, 302);

    Answer a = v.post("/logout", {});
    EXPECT_EQ(a.location, "/login");
    EXPECT_EQ(v.get("/dashboard").status, 302);
    EXPECT_EQ(v.get("/logout").status, 404) << "sign-out is POST only";

    // A tampered cookie counts as signed out.
    Visitor forged(port());
    std::string c = signed_in;
    // Swaps one character for one that surely differs: 'A' becomes 'B', and every other character
    // becomes 'A'.
    c[3] = c[3] == 'A' ? 'B' : 'A';
    forged.set_cookie(c);
    EXPECT_EQ(forged.get("/dashboard").status, 302);
}

TEST_F(AuthHttp, ThrottlePerAddressAndFoldedNameAndRefusedAttemptsAreNotRecorded) {
    make_user("Paula", "paula-pass-1");
    Visitor local(port());
    // All five spellings come down to "paula" once trimmed and folded, so they fill one counter.
    // The sixth attempt is then refused before its correct password can help.
    for (const char* name : {"paula", "PAULA", "Paula", "  paula", "pAULA"}) {
        Answer a = local.sign_in(name, "wrong password");
        EXPECT_EQ(a.status, 401);
        EXPECT_TRUE(a.has_flash("error", "Incorrect username or password."));
    }
    Answer a = local.sign_in("Paula", "paula-pass-1");
    EXPECT_EQ(a.status, 429) << "blocked even with the right password";
    EXPECT_TRUE(a.has_flash("error", "Too many failed attempts. Try again in 5 minutes."));
    EXPECT_NE(a.body.find("value=\"Paula\""), std::string::npos);
    // The count stays at 5, not 6: the attempt answered with 429 was not added. The table can be
    // read directly because the server runs in this process.
    EXPECT_EQ(views::auth::failure_table().stored(views::auth::failure_key("127.0.0.1", "paula")),
              5u);

    Visitor remote(port(), "127.0.0.2");
    EXPECT_EQ(remote.sign_in("Paula", "paula-pass-1").status, 302)
        << "another address is not throttled";
    // Only the exact stored name signs in; the folding is for the counter only.
    Visitor third(port(), "127.0.0.3");
    // This address has no failures yet, so the 401 comes from the spelling of the name and not
    // from the throttle.
    EXPECT_EQ(third.sign_in("paula", "paula-pass-1").status, 401);
}

TEST_F(AuthHttp, SuccessClearsTheCounterAndADisabledUserFailsAndCounts) {
    make_user("quinn", "quinn-pass-1");
    make_user("rita", "rita-pass-1", false, false, /*active=*/false);
    Visitor v(port(), "127.0.0.4");
    // Four failures stay one below the limit of five, so the correct password is still accepted
    // and resets the counter to 0.
    for (int i = 0; i < 4; ++i) v.sign_in("quinn", "nope nope");
    EXPECT_EQ(v.sign_in("quinn", "quinn-pass-1").status, 302);
    EXPECT_EQ(views::auth::failure_table().stored(views::auth::failure_key("127.0.0.4", "quinn")),
              0u);

    Visitor w(port(), "127.0.0.4");
    // The password is right, but the answer is the same as for a wrong one, so it does not reveal
    // that the account is disabled.
    Answer a = w.sign_in("rita", "rita-pass-1");
    EXPECT_EQ(a.status, 401);
    EXPECT_TRUE(a.has_flash("error", "Incorrect username or password."));
    EXPECT_EQ(views::auth::failure_table().stored(views::auth::failure_key("127.0.0.4", "rita")),
              1u);
}

TEST_F(AuthHttp, DisablingEndsAnOpenSessionAtItsNextRequest) {
    auto u = make_user("sam", "sam-pass-12");
    Visitor v(port());
    v.sign_in("sam", "sam-pass-12");
    EXPECT_EQ(v.get("/dashboard").status, 200);
    {
        // The session cookie is untouched; only the stored user changes. The next request must
        // therefore look at the user's current state and not rely on what held at sign-in.
        store::UnitOfWork uow;
        u.active = false;
        u.save();
        uow.commit();
    }
    Answer a = v.get("/dashboard");
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location, "/login?next=/dashboard");
}

TEST_F(AuthHttp, ChangePasswordChecksInOrderAndEndsOtherSessions) {
    make_user("tara", "tara-pass-1");
    Visitor v(port()), other(port());
    v.sign_in("tara", "tara-pass-1");
    other.sign_in("tara", "tara-pass-1");
    v.get("/akun/password");
    // Each row passes the checks before the one it tests: a wrong current password, then a new one
    // of 5 characters, then a copy that differs in its last digit.
    struct Case {
        const char *old_pw, *new_pw, *new_pw2, *message;
    } cases[] = {
        {"wrong", "tara-pass-2", "tara-pass-2", "Current password is incorrect."},
        {"tara-pass-1", "short", "short", "New password must be at least 8 characters."},
        {"tara-pass-1", "tara-pass-2", "tara-pass-3", "New passwords do not match."},
    };
    for (const auto& c : cases) {
        Answer a = v.post(
            "/akun/password",
            {{"old_password", c.old_pw}, {"new_password", c.new_pw}, {"new_password2", c.new_pw2}});
        EXPECT_EQ(a.status, 200);
        EXPECT_TRUE(a.has_flash("error", c.message)) << c.message;
    }
    // The three refusals must leave the old password working, which the successful change below
    // also depends on.
    EXPECT_TRUE(store::User::find_by_username("tara")->check_password("tara-pass-1"));

    Answer a = v.post("/akun/password", {{"old_password", "tara-pass-1"},
                                         {"new_password", "tara-pass-2"},
                                         {"new_password2", "tara-pass-2"}});
    EXPECT_EQ(a.location, "/dashboard");
    Answer d = v.get("/dashboard");
    EXPECT_EQ(d.status, 200) << "this session stays signed in";
    EXPECT_TRUE(d.has_flash("ok", "Password changed."));
    EXPECT_EQ(other.get("/dashboard").status, 302) << "the other session ends";
    EXPECT_TRUE(store::User::find_by_username("tara")->check_password("tara-pass-2"));
}

TEST_F(AuthHttp, GuardedPagesRedirectWithNextAndPostsNeedTheToken) {
    Visitor v(port());
    make_user("uma", "uma-pass-12");
    Answer a = v.get("/akun/password");
    EXPECT_EQ(a.location, "/login?next=/akun/password");
    a = v.get("/login");
    EXPECT_TRUE(a.has_flash("message", "Please log in first."));

    // A sign-in post without the page's token is refused before anything is checked.
    httplib::Client cli("127.0.0.1", port());
    auto r = cli.Post("/login", httplib::Params{{"username", "uma"}, {"password", "uma-pass-12"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
}

}  // namespace
}  // namespace quorvel::testing
