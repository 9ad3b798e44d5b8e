// Record helpers: time rules, labels, secrets, pairing and tokens, schedules, the history and
// saved-query rules, and every record column stored and read back in its own place.
#include "store/records.h"

#include <regex>
#include <set>

#include "core/crypto.h"
#include "core/timeutil.h"
#include "store_fixture.h"

namespace quorvel::testing {
namespace {

using namespace store;

// Dereferences the parse result unchecked, so it is meant for well-formed literals such as
// "2024-03-05 12:00:00".
Timestamp at(const char* text) {
    return *core::parse_timestamp(text);
}

// Gives the tests a store with its own encryption key, and make_ helpers that fill in the few
// fields a record needs, save it and return it with its id. Fields not set by a helper keep the
// record's defaults, and some tests rely on that.
class Records : public StoreTest {
  protected:
    // key_ belongs to this class and is built after the base part, so this override may be called
    // from set-up code but not from the base constructor.
    std::string fernet_key() const override { return key_; }
    std::string key_ = core::new_key();

    User make_user(const std::string& name, const std::string& full = "") {
        User u;
        u.username = name;
        u.full_name = full;
        // Filler, not a real hash. A test that checks passwords calls set_password first.
        u.password_hash = "x";
        u.save();
        return u;
    }
    Connection make_conn(const std::string& name) {
        Connection c;
        c.name = name;
        c.engine = "postgresql";
        c.host = "db.local";
        c.port = 5432;
        c.username = "admin";
        c.save();
        return c;
    }
    Agent make_agent(const std::string& name) {
        Agent a;
        a.name = name;
        a.save();
        return a;
    }
    BackupTarget make_target(std::int64_t conn, std::int64_t agent,
                             const std::string& tod = "12:00") {
        BackupTarget t;
        t.connection_id = conn;
        t.agent_id = agent;
        t.database = "sales";
        t.time_of_day = tod;
        t.save();
        return t;
    }
    // The creation time is always passed in, so tests can insert jobs out of time order and tell
    // sorting by time from sorting by id. Without a delivered argument the job counts as made but
    // not delivered.
    Job make_job(std::optional<std::int64_t> target, const std::string& kind,
                 const std::string& status, Timestamp created,
                 std::optional<Timestamp> delivered = std::nullopt) {
        Job j;
        j.kind = kind;
        j.status = status;
        j.target_id = target;
        j.created_at = created;
        j.delivered_at = delivered;
        j.save();
        return j;
    }
};

// The slot is the latest time_of_day at or before the given moment. Exactly 12:00:00 gives the
// same day's noon, while 11:59:59 falls back to the day before. The 23:59 rows step back over a
// leap day and a new year.
TEST(LastSlot, Table) {
    struct Case {
        const char* tod;
        const char* at;
        const char* want;
    } cases[] = {
        {"12:00", "2024-03-05 12:00:00", "2024-03-05 12:00:00"},
        {"12:00", "2024-03-05 11:59:59", "2024-03-04 12:00:00"},
        {"12:00", "2024-03-05 23:00:00", "2024-03-05 12:00:00"},
        {"12:00", "2024-03-05 12:00:01", "2024-03-05 12:00:00"},
        {"00:00", "2024-03-05 00:00:00", "2024-03-05 00:00:00"},
        {"23:59", "2024-03-01 00:30:00", "2024-02-29 23:59:00"},
        {"23:59", "2024-01-01 23:58:59", "2023-12-31 23:59:00"},
        {"07:05", "2024-03-31 07:05:30", "2024-03-31 07:05:00"},
    };
    for (const auto& c : cases) {
        // The target is never saved: last_slot works from time_of_day and the moment passed in, so
        // this test needs no store.
        BackupTarget t;
        t.time_of_day = c.tod;
        EXPECT_EQ(core::format_timestamp(t.last_slot(at(c.at))), c.want) << c.tod << " at " << c.at;
    }
}

TEST(Labels, KnownKeysAndFallback) {
    EXPECT_EQ(label_of(ENGINES, "postgresql"), "PostgreSQL");
    EXPECT_EQ(label_of(ENGINES, "mysql"), "MySQL / MariaDB");
    // A key that is not in the table comes back as its own label, so an unknown engine still shows
    // as something readable.
    EXPECT_EQ(label_of(ENGINES, "oracle"), "oracle");
    EXPECT_EQ(ENVIRONMENTS.at(0).first, "produksi");
    EXPECT_EQ(ENVIRONMENTS.at(1).first, "uji");
    EXPECT_EQ(ENVIRONMENTS.at(2).first, "dev");
    Job j;
    // Both answers follow from the status text alone, so one unsaved job serves all rows. An
    // unknown status is shown as it is and counts as not finished.
    for (auto [status, label, finished] : std::vector<std::tuple<const char*, const char*, bool>>{
             {"queued", "Pending", false},
             {"running", "Running", false},
             {"done", "Done", true},
             {"warning", "Done (with warnings)", true},
             {"error", "Failed", true},
             {"cancelled", "Cancelled", true},
             {"odd", "odd", false}}) {
        j.status = status;
        EXPECT_EQ(j.status_label(), label);
        EXPECT_EQ(j.finished(), finished) << status;
    }
}

TEST(HashToken, Sha256Hex) {
    EXPECT_EQ(hash_token("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Empty input is hashed like any other and still gives 64 hex digits, not an empty string.
    EXPECT_EQ(hash_token("").size(), 64u);
}

// An agent is online while its last contact is less than 90 seconds old: 89 passes, 90 does not,
// and an agent never seen is offline.
TEST_F(Records, IsOnlineBoundary) {
    Agent a;
    EXPECT_FALSE(a.is_online());
    for (int attempt = 0; attempt < 5; ++attempt) {
        // is_online() reads the clock itself, so both answers are only valid if the second has not
        // changed since t0. After a tick the 89-second case would really be 90 seconds old and
        // wrongly look like a failure.
        Timestamp t0 = now();
        a.last_seen_at = t0.plus(-90);
        bool at90 = a.is_online();
        a.last_seen_at = t0.plus(-89);
        bool at89 = a.is_online();
        if (now() != t0) continue;  // the clock ticked in between: measure again
        EXPECT_FALSE(at90);
        EXPECT_TRUE(at89);
        return;
    }
    // Reached only when the second changed during all five attempts.
    FAIL() << "clock kept moving";
}

TEST_F(Records, UserDisplayNameAndPasswords) {
    User u = make_user("budi");
    // With no full name set, the user name is shown instead.
    EXPECT_EQ(u.display_name(), "budi");
    u.full_name = "Budi Santoso";
    EXPECT_EQ(u.display_name(), "Budi Santoso");
    // Changes the object only; the save() further down is what lets the reloaded user pass the
    // same check.
    u.set_password("rahasia");
    EXPECT_NE(u.password_hash, "rahasia");
    EXPECT_TRUE(u.check_password("rahasia"));
    EXPECT_FALSE(u.check_password("Rahasia"));
    u.save();
    auto back = User::find_by_username("budi");
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->check_password("rahasia"));
    EXPECT_EQ(back->display_name(), "Budi Santoso");
    // A second user of the same name is refused by the store.
    User dup;
    dup.username = "budi";
    dup.password_hash = "x";
    try {
        dup.save();
        ADD_FAILURE() << "duplicate user name stored";
    } catch (const StoreError& e) {
        // is_constraint() tells a refused duplicate from other store errors, so a failure for
        // another reason does not pass as the expected one.
        EXPECT_TRUE(e.is_constraint()) << e.what();
    }
}

TEST_F(Records, ConnectionPasswordAndPublicForm) {
    Connection c = make_conn("Main DB");
    // The escapes are the two UTF-8 bytes of one accented letter, so the test also shows that text
    // beyond ASCII survives encryption, storage and decryption unchanged.
    c.set_password("s3cr\xc3\xa9t");
    ASSERT_TRUE(c.password_enc);
    EXPECT_EQ(c.password_enc->find("s3cr"), std::string::npos);
    c.note = "private note";
    c.save();
    auto back = Connection::find(c.id);
    EXPECT_EQ(back->password(), "s3cr\xc3\xa9t");

    // An empty string and no value both clear the password, and the column becomes NULL instead of
    // holding an encrypted empty text. Setting "again" at the end of each round gives the next one
    // a stored password to clear, and leaves one for the public form below.
    for (std::optional<std::string> none :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        back->set_password(none);
        back->save();
        EXPECT_EQ(scalar("SELECT count(*) FROM connections WHERE password_enc IS NULL"), 1);
        EXPECT_EQ(Connection::find(c.id)->password(), std::nullopt);
        back->set_password("again");
        back->save();
        EXPECT_EQ(scalar("SELECT count(*) FROM connections WHERE password_enc IS NULL"), 0);
    }

    Json pub = Connection::find(c.id)->to_public();
    std::set<std::string> keys;
    for (auto it = pub.begin(); it != pub.end(); ++it) keys.insert(it.key());
    // The whole key set is compared, so a newly exposed field fails here until it is added on
    // purpose. User name, note and password are left out of the public form.
    EXPECT_EQ(keys, (std::set<std::string>{"id", "name", "engine", "engine_label", "host", "port",
                                           "default_db", "environment", "env_label"}));
    EXPECT_EQ(pub["engine_label"], "PostgreSQL");
    // make_conn sets no environment, so this label comes from the record's default.
    EXPECT_EQ(pub["env_label"], "Production");
    EXPECT_EQ(pub["port"], 5432);
    EXPECT_EQ(pub.dump().find("again"), std::string::npos);
}

TEST_F(Records, ConnectionPasswordAfterKeyChange) {
    Connection c = make_conn("k");
    c.set_password("pw");
    c.save();
    // Taken while the first key is still in force, to compare with the same record read under the
    // new key.
    Json before = Connection::find(c.id)->to_public();
    // Replaces the app config while the same store stays in use, so the saved password was
    // encrypted with key_ but is now read with another key.
    core::Config other;
    other.FERNET_KEY = core::new_key();
    core::set_app_config(other);
    try {
        // A wrong key must throw. Returning no value would look the same as a connection that has
        // no password.
        Connection::find(c.id)->password();
        ADD_FAILURE() << "decrypted with another key";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Cannot decrypt secret: QUORVEL_FERNET_KEY differs from the key used when it "
                     "was saved");
    }
    // Nothing else about the record depends on the key.
    EXPECT_EQ(Connection::find(c.id)->to_public(), before);
}

TEST_F(Records, SettingsAndBackupPassword) {
    EXPECT_EQ(Setting::get("missing"), std::nullopt);
    EXPECT_EQ(Setting::get("missing", "dflt"), "dflt");
    // A setting stored as NULL acts like a missing one and yields the default, whereas the empty
    // string stored below is a real value and is returned as such.
    Setting::put("k", std::nullopt);
    EXPECT_EQ(Setting::get("k", "dflt"), "dflt");
    Setting::put("k", "v1");
    Setting::put("k", "v2");
    EXPECT_EQ(Setting::get("k", "dflt"), "v2");
    Setting::put("empty", "");
    EXPECT_EQ(Setting::get("empty", "dflt"), "");
    // Three puts on "k" share one row and "empty" is the second. Reading "missing" created
    // nothing.
    EXPECT_EQ(scalar("SELECT count(*) FROM settings"), 2);

    EXPECT_EQ(get_backup_password(), std::nullopt);
    set_backup_password("arsip \xe2\x82\xac");
    EXPECT_EQ(get_backup_password(), "arsip \xe2\x82\xac");
    // The raw setting must differ from the plain text; only get_backup_password() turns it back.
    EXPECT_NE(Setting::get("backup_password_enc"), "arsip \xe2\x82\xac");
    auto set_at = Setting::get("backup_password_set_at");
    ASSERT_TRUE(set_at);
    EXPECT_TRUE(std::regex_match(*set_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << *set_at;
    // Clearing keeps the settings row and sets its value to NULL, which reads back as no password.
    set_backup_password(std::nullopt);
    EXPECT_EQ(scalar("SELECT count(*) FROM settings WHERE \"key\" = 'backup_password_enc' AND "
                     "value IS NULL"),
              1);
    EXPECT_EQ(get_backup_password(), std::nullopt);
    // For this setting an empty text also means no password, and it must not reach decryption as
    // if it were a stored secret.
    Setting::put("backup_password_enc", "");
    EXPECT_EQ(get_backup_password(), std::nullopt);
}

TEST_F(Records, PairingCodes) {
    const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    Agent a = make_agent("pc-1");
    std::set<char> seen;
    // Each code has six symbols around the dash, so 2000 codes give 12000 draws, about 375 per
    // symbol. A symbol that never appears therefore points to the generator, not to chance.
    for (int i = 0; i < 2000; ++i) {
        Timestamp before = now();
        std::string code = a.new_pair_code(i % 2 ? 30 : 5);
        ASSERT_EQ(code.size(), 7u);
        ASSERT_EQ(code[3], '-') << code;
        for (size_t k = 0; k < code.size(); ++k) {
            if (k == 3) continue;
            ASSERT_NE(alphabet.find(code[k]), std::string::npos) << code;
            seen.insert(code[k]);
        }
        EXPECT_EQ(a.pair_code, code);
        std::int64_t minutes = i % 2 ? 30 : 5;
        // The method reads the clock somewhere between before and the now() below, so the expiry
        // is checked against both ends. For 5 minutes it must lie from before + 300 to now + 300
        // seconds.
        EXPECT_GE(a.pair_expires_at->wall, before.wall + minutes * 60);
        EXPECT_LE(a.pair_expires_at->wall, now().wall + minutes * 60);
    }
    EXPECT_EQ(seen.size(), alphabet.size());  // every symbol turns up
    a.new_pair_code();
    // Without an argument the code lasts 30 minutes; two seconds are allowed for the clock moving
    // on.
    EXPECT_NEAR(static_cast<double>(a.pair_expires_at->wall - now().wall), 1800, 2);
    // The first agent has to be stored with its code, or the second save would have nothing to
    // clash with.
    a.save();
    // The same code on another agent is refused when stored.
    Agent b = make_agent("pc-2");
    b.pair_code = a.pair_code;
    try {
        b.save();
        ADD_FAILURE() << "duplicate pairing code stored";
    } catch (const StoreError& e) {
        EXPECT_TRUE(e.is_constraint());
    }
}

TEST_F(Records, IssueToken) {
    Agent a = make_agent("pc");
    a.new_pair_code();
    // Having a pairing code is not being paired; that starts with issue_token().
    EXPECT_FALSE(a.is_paired());
    // Issuing a token uses up the pairing code: code and expiry are cleared, paired_at is set, and
    // the record keeps only the hash. The return value is the caller's one chance to get the plain
    // token, and the record still has to be saved.
    std::string token = a.issue_token();
    EXPECT_EQ(token.size(), 43u);
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
    EXPECT_EQ(a.token_hash, hash_token(token));
    EXPECT_FALSE(a.pair_code);
    EXPECT_FALSE(a.pair_expires_at);
    ASSERT_TRUE(a.paired_at);
    EXPECT_LE(std::abs(a.paired_at->wall - now().wall), 2);
    EXPECT_TRUE(a.is_paired());
    a.save();
    auto back = Agent::find(a.id);
    EXPECT_EQ(back->token_hash, hash_token(token));
    EXPECT_FALSE(back->pair_code);
    EXPECT_NE(a.issue_token(), token);
    // The plain token is stored nowhere.
    a.save();
    auto s = db().prepare("SELECT * FROM agents");
    // Walks over all columns by count, not by name, so a column added later is searched as well.
    while (s.step())
        for (int i = 0; i < s.column_count(); ++i)
            EXPECT_EQ(s.text(i).find(token), std::string::npos);
}

TEST_F(Records, LastSuccessAndLastFailure) {
    Connection c = make_conn("c");
    Agent ag = make_agent("a");
    BackupTarget t = make_target(c.id, ag.id);
    // Shares connection and agent with the first target, so only target_id can keep their jobs
    // apart.
    BackupTarget other = make_target(c.id, ag.id, "03:00");
    EXPECT_EQ(t.last_success(), std::nullopt);
    EXPECT_EQ(t.last_failure(), std::nullopt);

    make_job(t.id, "backup", "done", at("2024-03-01 12:00:00"), at("2024-03-01 12:05:00"));
    make_job(t.id, "backup", "done", at("2024-03-03 12:00:00"));  // made, never delivered
    make_job(t.id, "backup", "done", at("2024-03-02 12:00:00"), at("2024-03-02 12:07:00"));
    make_job(t.id, "restore", "done", at("2024-03-04 12:00:00"), at("2024-03-04 12:09:00"));
    make_job(other.id, "backup", "done", at("2024-03-05 12:00:00"), at("2024-03-05 12:09:00"));
    // The result is the delivery time, 12:07, not the creation time. The newer job of 3 March has
    // no delivery, the restore is not a backup, and the last job belongs to the other target, so
    // none of them counts.
    EXPECT_EQ(t.last_success(), at("2024-03-02 12:07:00"));

    Job older = make_job(t.id, "backup", "error", at("2024-03-01 08:00:00"));
    Job newest = make_job(t.id, "backup", "error", at("2024-03-02 08:00:00"));
    make_job(t.id, "backup", "error", at("2024-02-01 08:00:00"));  // older, inserted later
    make_job(t.id, "restore", "error", at("2024-03-09 08:00:00"));
    make_job(other.id, "backup", "error", at("2024-03-09 08:00:00"));
    make_job(t.id, "backup", "cancelled", at("2024-03-09 08:00:00"));
    // The newest failed backup by creation time wins, although an older one was inserted after it.
    // Restores, the other target's jobs and cancelled jobs are not failures of this schedule.
    auto f = t.last_failure();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->id, newest.id);
    EXPECT_NE(f->id, older.id);
}

// The schedule's judgement at one moment: the slot, the last delivery, due and overdue, and the
// failure that no delivery has made good yet.
TEST_F(Records, ScheduleJudgement) {
    Connection c = make_conn("c");
    Agent ag = make_agent("a");
    struct Case {
        const char* at;
        bool enabled;
        std::optional<const char*> delivered;  // the one delivered backup, if any
        std::optional<const char*> failed;     // the one failed backup, if any
        bool due, overdue, open_failure;
    };
    // A target is due when nothing was delivered since its latest slot, and overdue when it is
    // also enabled. At 11:59:59 the slot is still 4 March 12:00, so the delivery at 12:05 that day
    // covers it; one second later the slot is 5 March 12:00 and the same delivery is too old.
    const Case cases[] = {
        {"2024-03-05 12:30:00", true, std::nullopt, std::nullopt, true, true, false},
        {"2024-03-05 11:59:59", true, "2024-03-04 12:05:00", std::nullopt, false, false, false},
        {"2024-03-05 12:00:00", true, "2024-03-04 12:05:00", std::nullopt, true, true, false},
        {"2024-03-05 12:30:00", false, "2024-03-04 12:05:00", std::nullopt, true, false, false},
        {"2024-03-05 12:30:00", true, "2024-03-05 12:05:00", "2024-03-05 12:01:00", false, false,
         false},
        // A failure in the same second as the delivery is made good by it.
        {"2024-03-05 12:30:00", true, "2024-03-05 12:05:00", "2024-03-05 12:05:00", false, false,
         false},
        {"2024-03-05 12:30:00", true, "2024-03-04 12:05:00", "2024-03-05 12:01:00", true, true,
         true},
        {"2024-03-05 12:30:00", true, std::nullopt, "2024-03-01 12:01:00", true, true, true},
    };
    for (const auto& k : cases) {
        // A new target for each row, so that jobs made for earlier rows do not count in this one.
        BackupTarget t = make_target(c.id, ag.id);
        t.enabled = k.enabled;
        t.save();
        // The one time serves as both creation and delivery, which lets the table place a failure
        // before, at or after the delivery to the second.
        if (k.delivered) make_job(t.id, "backup", "done", at(*k.delivered), at(*k.delivered));
        if (k.failed) make_job(t.id, "backup", "error", at(*k.failed));
        auto j = t.judge(at(k.at));
        std::string what = std::string(k.at) + (k.delivered ? std::string(" ") + *k.delivered : "");
        EXPECT_EQ(j.slot, t.last_slot(at(k.at))) << what;
        EXPECT_EQ(j.last_success, k.delivered ? std::optional(at(*k.delivered)) : std::nullopt);
        EXPECT_EQ(j.due, k.due) << what;
        EXPECT_EQ(j.overdue, k.overdue) << what;
        // Takes the last success that judge() has just found. A failure stays open if it was
        // created later than that delivery, or if there was none; with equal times it is closed.
        EXPECT_EQ(t.open_failure(j.last_success).has_value(), k.open_failure) << what;
    }
}

TEST_F(Records, PasswordRule) {
    EXPECT_EQ(User::PASSWORD_MIN_CHARS, 8u);
    EXPECT_FALSE(User::password_long_enough("1234567"));
    EXPECT_TRUE(User::password_long_enough("12345678"));
    // Characters, not bytes: seven two-byte letters are still too short.
    EXPECT_FALSE(User::password_long_enough("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"));
    // Without an argument the sentence starts with "Password"; callers may put their own field
    // name there.
    EXPECT_EQ(User::password_rule_text(), "Password must be at least 8 characters.");
    EXPECT_EQ(User::password_rule_text("New password"),
              "New password must be at least 8 characters.");
}

// Saved queries: visibility decides the list, ownership (or administration) decides changes.
TEST_F(Records, SavedQueryVisibilityAndOwnership) {
    User ana = make_user("ana", "Ana K.");
    User budi = make_user("budi");
    User root = make_user("root");
    root.is_admin = true;
    root.save();
    auto save = [](const User& owner, const std::string& name, bool shared) {
        SavedQuery q;
        q.user_id = owner.id;
        q.name = name;
        q.sql = "select 1";
        q.shared = shared;
        q.save();
        return q;
    };
    SavedQuery ana_private = save(ana, "b private", false);
    save(ana, "a shared", true);
    save(budi, "c budi private", false);
    save(budi, "a shared", true);

    std::vector<std::pair<std::string, std::string>> seen;
    // The owner appears under the display name, so Ana's full name is used while budi, who has
    // none, shows his user name. Two users may each own a query called "a shared".
    for (const auto& l : SavedQuery::visible_to(ana.id)) seen.emplace_back(l.query.name, l.owner);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"a shared", "Ana K."}, {"a shared", "budi"}, {"b private", "Ana K."}}));
    EXPECT_EQ(SavedQuery::visible_to(root.id).size(), 2u) << "administrators see shared ones only";

    EXPECT_TRUE(ana_private.may_change(ana));
    EXPECT_FALSE(ana_private.may_change(budi));
    // Being an administrator widens who may change a query, not what visible_to() lists, so root
    // may change this private one without seeing it in the list.
    EXPECT_TRUE(ana_private.may_change(root));
}

// The history's page query: each filter alone and together, newest first, and the page edge.
TEST_F(Records, QueryLogPages) {
    User ana = make_user("ana", "Ana K.");
    User budi = make_user("budi");
    // Returns the new id. Ids rise with each insert, so the expected lists below can be written
    // newest first as b2, b1, a2, a1.
    auto log = [](const User& u, const std::string& conn, const std::string& kind,
                  const std::string& sql) {
        QueryLog l;
        l.user_id = u.id;
        l.connection_name = conn;
        l.kind = kind;
        l.status = "ok";
        l.sql = sql;
        l.save();
        return l.id;
    };
    // This text and "select axb" differ only in the character that a LIKE underscore would match,
    // which the wildcard case needs.
    std::int64_t a1 = log(ana, "pg", "read", "select a_b");
    std::int64_t a2 = log(ana, "my", "write", "update t set x = 1");
    std::int64_t b1 = log(budi, "pg", "read", "select axb");
    std::int64_t b2 = log(budi, "pg", "ddl", "create table t2 (x int)");

    struct Case {
        const char* what;
        QueryLog::Filter filter;
        std::vector<std::int64_t> ids;
        bool has_next;
    };
    // No user and empty texts mean that the field does not filter; those that are set must all
    // match.
    auto filter = [](std::optional<std::int64_t> user, std::string conn, std::string kind,
                     std::string text, std::int64_t page = 1, int size = 100) {
        QueryLog::Filter f;
        f.user_id = user;
        f.connection_name = std::move(conn);
        f.kind = std::move(kind);
        f.text = std::move(text);
        f.page = page;
        f.page_size = size;
        return f;
    };
    // Searching for "a_b" finds both selects because the underscore matches any one character.
    // With a page size of 3, the four rows split into three with a next page and one without. Page
    // 0 is read as page 1, and four rows on a page of four fill it exactly without promising
    // another.
    const std::vector<Case> cases = {
        {"all", filter(std::nullopt, "", "", ""), {b2, b1, a2, a1}, false},
        {"user", filter(ana.id, "", "", ""), {a2, a1}, false},
        {"connection", filter(std::nullopt, "pg", "", ""), {b2, b1, a1}, false},
        {"kind", filter(std::nullopt, "", "read", ""), {b1, a1}, false},
        {"text keeps its wildcards", filter(std::nullopt, "", "", "a_b"), {b1, a1}, false},
        {"together", filter(budi.id, "pg", "read", "select"), {b1}, false},
        {"first page", filter(std::nullopt, "", "", "", 1, 3), {b2, b1, a2}, true},
        {"last page", filter(std::nullopt, "", "", "", 2, 3), {a1}, false},
        {"page below one is the first",
         filter(std::nullopt, "", "", "", 0, 4),
         {b2, b1, a2, a1},
         false},
    };
    for (const auto& c : cases) {
        auto page = QueryLog::page(c.filter);
        std::vector<std::int64_t> ids;
        for (const auto& e : page.entries) ids.push_back(e.log.id);
        EXPECT_EQ(ids, c.ids) << c.what;
        EXPECT_EQ(page.has_next, c.has_next) << c.what;
    }
    auto first = QueryLog::page(filter(ana.id, "", "", ""));
    ASSERT_FALSE(first.entries.empty());
    EXPECT_EQ(first.entries[0].display_name(), "Ana K.");
    // Each name is listed once and in order, although "pg" was logged three times.
    EXPECT_EQ(QueryLog::connection_names(), (std::vector<std::string>{"my", "pg"}));
}

// An export's audit row: opened as a read, ended with its rows, a cut at the limit, or the reason.
TEST_F(Records, ExportAuditRow) {
    User u = make_user("ana");
    Connection c = make_conn("pg");
    // Reads the stored row as text, past the record class. The column names rows and database are
    // SQL keywords and therefore quoted.
    auto row = [&](std::int64_t id) {
        auto s = db().prepare(
            "SELECT kind, status, \"rows\", error, connection_name, sql, "
            "\"database\" FROM query_logs WHERE id = ?");
        s.bind(1, id);
        EXPECT_TRUE(s.step());
        return std::vector<std::string>{s.text(0), s.text(1), s.text(2), s.text(3),
                                        s.text(4), s.text(5), s.text(6)};
    };
    // The row is written when the export starts, with status ok and no row count yet, which reads
    // as empty text here. An export that is never closed stays recorded in that state.
    QueryLog l = QueryLog::open_export(u.id, c, "sales", "select 1", "csv");
    EXPECT_EQ(row(l.id), (std::vector<std::string>{"read", "ok", "", "export csv", "pg", "select 1",
                                                   "sales"}));
    struct Case {
        bool ok;
        std::int64_t rows;
        bool cut;
        const char* reason;
        const char* status;
        const char* note;
    };
    // A cut export still counts as ok and says so in its note. A failed one becomes an error with
    // the reason, yet keeps the number of rows written so far.
    const Case cases[] = {
        {true, 12, false, "", "ok", "export xlsx"},
        {true, 5, true, "", "ok", "export xlsx: only the first 5 rows (the export limit)"},
        {false, 3, false, "the server's disk is full.", "error",
         "export xlsx failed: the server's disk is full."},
    };
    for (const auto& k : cases) {
        QueryLog x = QueryLog::open_export(u.id, c, "sales", "select 1", "xlsx");
        // Works on the stored row by id; x in memory is not touched, so the result is read back
        // from the table.
        QueryLog::close_export(x.id, "xlsx", k.ok, k.rows, k.cut, 5, 40, k.reason);
        auto r = row(x.id);
        EXPECT_EQ(r[1], k.status);
        EXPECT_EQ(r[2], std::to_string(k.rows));
        EXPECT_EQ(r[3], k.note);
    }
}

TEST_F(Records, AppendLog) {
    Job j;
    j.append_log("Cancelled by user.");
    // regex_match has to cover the whole text, so this also proves the closing newline and that
    // nothing else was added.
    EXPECT_TRUE(std::regex_match(j.log, std::regex(R"(\[\d\d:\d\d:\d\d\] Cancelled by user\.\n)")))
        << j.log;
    j.append_log("second");
    EXPECT_TRUE(std::regex_match(
        j.log,
        std::regex(R"(\[\d\d:\d\d:\d\d\] Cancelled by user\.\n\[\d\d:\d\d:\d\d\] second\n)")));
    // The time is the local wall clock.
    core::CivilTime c = core::civil(now());
    // Skips the opening bracket and takes the two digits of the hour.
    EXPECT_EQ(std::stoi(j.log.substr(1, 2)), c.hour);
}

// Every column of a job survives an insert, a reload and an update unchanged: each field is
// bound to and read from its own column (distinct values, so a shifted column shows).
TEST_F(Records, JobColumnsRoundTrip) {
    // The linked records are saved first because the job's ids must point to existing rows.
    User u = make_user("sari");
    Connection c = make_conn("c");
    Agent ag = make_agent("pc");
    BackupTarget t = make_target(c.id, ag.id);
    Job j;
    j.kind = "restore";
    j.status = "running";
    j.connection_id = c.id;
    j.connection_name = "conn-name";
    j.database = "db-name";
    j.target_database = "target-db";
    j.restore_mode = "overwrite";
    j.source_label = "source-label";
    j.trigger = "agent";
    j.target_id = t.id;
    j.agent_id = ag.id;
    j.user_id = u.id;
    j.file_path = "/file/path";
    j.file_name = "file-name";
    j.file_size = 123456789;
    j.sha256 = "sha-value";
    j.progress_bytes = 987;
    j.message = "message-text";
    j.log = "log-text";
    j.created_at = at("2024-03-05 01:02:03");
    j.started_at = at("2024-03-05 04:05:06");
    j.finished_at = at("2024-03-05 07:08:09");
    j.delivered_at = at("2024-03-05 10:11:12");
    j.delivered_to = "delivered-to";
    j.save();
    // Compares field by field, so a failure names the column that went wrong.
    auto same = [](const Job& a, const Job& b) {
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.kind, b.kind);
        EXPECT_EQ(a.status, b.status);
        EXPECT_EQ(a.connection_id, b.connection_id);
        EXPECT_EQ(a.connection_name, b.connection_name);
        EXPECT_EQ(a.database, b.database);
        EXPECT_EQ(a.target_database, b.target_database);
        EXPECT_EQ(a.restore_mode, b.restore_mode);
        EXPECT_EQ(a.source_label, b.source_label);
        EXPECT_EQ(a.trigger, b.trigger);
        EXPECT_EQ(a.target_id, b.target_id);
        EXPECT_EQ(a.agent_id, b.agent_id);
        EXPECT_EQ(a.user_id, b.user_id);
        EXPECT_EQ(a.file_path, b.file_path);
        EXPECT_EQ(a.file_name, b.file_name);
        EXPECT_EQ(a.file_size, b.file_size);
        EXPECT_EQ(a.sha256, b.sha256);
        EXPECT_EQ(a.progress_bytes, b.progress_bytes);
        EXPECT_EQ(a.message, b.message);
        EXPECT_EQ(a.log, b.log);
        EXPECT_EQ(a.created_at, b.created_at);
        EXPECT_EQ(a.started_at, b.started_at);
        EXPECT_EQ(a.finished_at, b.finished_at);
        EXPECT_EQ(a.delivered_at, b.delivered_at);
        EXPECT_EQ(a.delivered_to, b.delivered_to);
    };
    same(*Job::find(j.id), j);
    // Reading back through the same class would not notice two columns swapped in both the write
    // and the read. Plain SQL with column names does.
    EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE file_name = 'file-name' AND sha256 = "
                     "'sha-value' AND \"trigger\" = 'agent' AND progress_bytes = 987"),
              1);

    j.status = "done";
    // Fields emptied after the first save must be written as NULL by the update, not skipped with
    // the old value left in place.
    j.target_database.reset();
    j.progress_bytes = 1000;
    j.delivered_to = "someone else";
    j.finished_at.reset();
    j.save();
    same(*Job::find(j.id), j);
    // Saving a record that already has an id updates its row; a second insert would make this 2.
    EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), 1);
}

TEST_F(Records, SavedQueryUpdateRefreshesUpdatedAt) {
    User u = make_user("u");
    SavedQuery q;
    q.user_id = u.id;
    q.name = "n";
    q.sql = "select 1";
    // The first save keeps the times it is given. The later save leaves created_at alone and sets
    // updated_at from the clock, ignoring the old value in the object.
    q.created_at = q.updated_at = at("2020-01-01 00:00:00");
    q.save();
    EXPECT_EQ(SavedQuery::find(q.id)->updated_at, at("2020-01-01 00:00:00"));
    q.sql = "select 2";
    q.save();
    auto back = SavedQuery::find(q.id);
    EXPECT_EQ(back->created_at, at("2020-01-01 00:00:00"));
    EXPECT_LE(std::abs(back->updated_at.wall - now().wall), 2);
    // Never set in this test, so saved queries are shared by default.
    EXPECT_TRUE(back->shared);
}

TEST_F(Records, ListOrders) {
    for (const char* name : {"beta", "Alpha", "alpha", "zed"}) make_user(name);
    User sys = make_user("system-x");
    sys.is_system = true;
    sys.save();
    std::vector<std::string> names;
    for (auto& u : User::all_ordered()) names.push_back(u.username);
    // The system account was added last and its name would sort between beta and zed; it comes
    // first because is_system outranks the name.
    EXPECT_EQ(names, (std::vector<std::string>{"system-x", "Alpha", "alpha", "beta", "zed"}));
    EXPECT_EQ(User::count(), 5);

    for (const char* name : {"b-conn", "a-conn"}) make_conn(name);
    EXPECT_EQ(Connection::all_by_name().front().name, "a-conn");

    make_job(std::nullopt, "backup", "done", at("2024-03-01 00:00:00"));
    // Inserted between two older jobs, so neither insertion order nor its reverse gives the
    // expected result; only created_at does. The limit of 2 drops the job of 1 March.
    Job newest = make_job(std::nullopt, "backup", "done", at("2024-03-03 00:00:00"));
    make_job(std::nullopt, "backup", "done", at("2024-03-02 00:00:00"));
    auto latest = Job::latest(2);
    ASSERT_EQ(latest.size(), 2u);
    EXPECT_EQ(latest[0].id, newest.id);
    EXPECT_EQ(latest[1].created_at, at("2024-03-02 00:00:00"));

    for (int i = 0; i < 3; ++i) {
        QueryLog q;
        q.user_id = sys.id;
        q.sql = "select " + std::to_string(i);
        q.kind = "read";
        q.status = "ok";
        q.created_at = at("2024-03-05 10:00:00");  // same second: newest id first
        q.save();
    }
    auto logs = QueryLog::latest_for_user(sys.id, 2);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].sql, "select 2");
    EXPECT_EQ(logs[1].sql, "select 1");
    // An id without a user gives an empty list, not an error.
    EXPECT_TRUE(QueryLog::latest_for_user(sys.id + 100, 5).empty());
}

TEST_F(Records, UnitOfWorkCommitsOrRollsBack) {
    {
        // Leaves the scope without commit(), so the destructor rolls back and the user saved
        // inside disappears.
        UnitOfWork uow;
        make_user("rolled-back");
    }
    EXPECT_FALSE(User::find_by_username("rolled-back"));
    {
        UnitOfWork outer;
        {
            UnitOfWork inner;  // joins the outer unit
            make_user("joined");
            inner.commit();  // the outer unit decides
        }
        // The inner unit has committed and ended, yet the transaction is still open: only the
        // outermost commit() makes the work permanent.
        EXPECT_TRUE(db().in_transaction());
        outer.commit();
    }
    EXPECT_FALSE(db().in_transaction());
    EXPECT_TRUE(User::find_by_username("joined"));
    // The unit's statements come from the statement cache; their failures read as exec's do.
    std::string via_exec, via_cache;
    int exec_code = 0, cache_code = 0;
    try {
        // SQLite refuses ROLLBACK when no transaction is open, which was checked just above. That
        // gives a harmless failure to send through both paths and compare.
        db().exec("ROLLBACK");
    } catch (const StoreError& e) {
        via_exec = e.what();
        exec_code = e.code();
    }
    try {
        db().run_cached("ROLLBACK");
    } catch (const StoreError& e) {
        via_cache = e.what();
        cache_code = e.code();
    }
    // Guards the comparison below: if neither call had thrown, two empty texts would also be
    // equal.
    EXPECT_FALSE(via_exec.empty());
    EXPECT_EQ(via_cache, via_exec);
    EXPECT_EQ(cache_code, exec_code);
    EXPECT_FALSE(db().in_transaction());
}

TEST_F(Records, SignInsAreFoundByTheirOwnToken) {
    User a = make_user("sign-a"), b = make_user("sign-b");
    std::string ta, tb;
    {
        UnitOfWork uow;
        // open() returns the plain token for the client, while the stored record holds its hash,
        // as the lookup loop checks.
        ta = UserSession::open(a.id, "127.0.0.1", "agent a");
        tb = UserSession::open(b.id, "127.0.0.1", "agent b");
        uow.commit();
    }
    // Alternating tokens on one thread: each finds its own record, never the one asked for
    // before it.
    for (int round = 0; round < 2; ++round) {
        // The second round repeats lookups already made, so a result or bound value left over from
        // the other token would show up as the wrong user.
        for (const auto& [token, uid] : {std::pair{ta, a.id}, std::pair{tb, b.id}}) {
            auto rec = UserSession::find_by_token(token);
            ASSERT_TRUE(rec);
            EXPECT_EQ(rec->user_id, uid);
            EXPECT_EQ(rec->token_hash, core::sha256_hex(token));
        }
    }
    // One extra character must miss, so a token is matched as a whole and not by its beginning.
    EXPECT_FALSE(UserSession::find_by_token(ta + "0"));
    EXPECT_FALSE(UserSession::find_by_token(""));
    // The two misses before this must not spoil the next lookup.
    EXPECT_TRUE(UserSession::find_by_token(tb));
    {
        UnitOfWork uow;
        // A sign-in is ended by its record id, not its token, so it is looked up first; the line
        // above has shown that it exists.
        UserSession::end(UserSession::find_by_token(tb)->id);
        uow.commit();
    }
    EXPECT_FALSE(UserSession::find_by_token(tb));
    // Ending one sign-in must leave the other user's in place.
    EXPECT_EQ(UserSession::find_by_token(ta)->user_id, a.id);
}

}  // namespace
}  // namespace quorvel::testing
