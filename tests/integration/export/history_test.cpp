// Saved queries and the query history page through the HTTP routes, on a temporary store. No
// target server is needed.
#include <regex>
#include <set>

#include "fixture.h"
#include "store/db.h"

using namespace exporttest;
namespace qs = quorvel::store;

namespace {

// Saved-query tests with two ordinary users and an administrator. Only ana has a full name, so the
// owner label can be checked both with one and without one.
class SavedQueries : public AppFixture {
  protected:
    void SetUp() override {
        // The base must run first: make_user needs the store that start() opens and migrates.
        AppFixture::SetUp();
        ana_ = make_user("ana", false, "Ana Lima");
        budi_ = make_user("budi", false);
        root_ = make_user("root", true);
    }
    // Creates or updates through the route, depending on whether the body has a usable "id".
    // Returns the id from the answer, or 0 when the answer has none, which is how callers check a
    // refused save.
    std::int64_t save(Session& s, const Json& body, int want_status = 200) {
        auto r = s.post_json("/sql/api/saved", body);
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, want_status) << body << " -> " << r->body;
        Json j = Json::parse(r->body);
        return j.value("id", std::int64_t{0});
    }
    Json list(Session& s) {
        auto r = s.get("/sql/api/saved");
        EXPECT_EQ(r->status, 200);
        Json j = Json::parse(r->body);
        EXPECT_EQ(j["ok"], true);
        return j["items"];
    }
    std::int64_t ana_ = 0, budi_ = 0, root_ = 0;
};

// History rows shown on a page: the ids in page order.
std::vector<std::int64_t> shown_ids(const std::string& html) {
    std::vector<std::int64_t> ids;
    // The custom delimiter is needed because the pattern itself contains a parenthesis followed by
    // a quote, which would end a plain raw string. Matches come in text order, so comparing the
    // ids also checks the sorting of the page.
    std::regex re(R"re(data-log-id="(\d+)")re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator();
         ++it)
        ids.push_back(std::stoll((*it)[1]));
    return ids;
}

// History tests with the same three roles; records are written straight to the store, so no SQL
// statement has to be run against a server.
class History : public AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        ana_ = make_user("ana", false);
        budi_ = make_user("budi", false);
        root_ = make_user("root", true);
    }
    // Leaves connection_id, rows, duration and error unset, so the connection is known by its name
    // alone. Later calls get higher ids, which the tests rely on when they expect newest first.
    std::int64_t add_log(std::int64_t user, const std::string& conn, const std::string& sql,
                         const std::string& kind = "read") {
        qs::UnitOfWork uow;
        qs::QueryLog l;
        l.user_id = user;
        l.connection_name = conn;
        l.database = "db";
        l.sql = sql;
        l.kind = kind;
        l.status = "ok";
        l.save();
        uow.commit();
        return l.id;
    }
    // `query` is either empty or starts with "?", and must already be percent-encoded, as in
    // "?q=50%25".
    std::string page(Session& s, const std::string& query) {
        auto r = s.get("/sql/riwayat" + query);
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        return r->body;
    }
    std::int64_t ana_ = 0, budi_ = 0, root_ = 0;
};

}  // namespace

TEST_F(SavedQueries, VisibilityAndOwnership) {
    Session ana = login(ana_), budi = login(budi_), root = login(root_);
    // The leading letters sort differently from the order of creation, so a list ordered by id
    // would fail below. This first body leaves out `shared` and the last one sends 0, covering the
    // default and a number used as false.
    auto a_shared = save(ana, {{"name", "b ana shared"}, {"sql", "select 1"}});
    auto a_private = save(ana, {{"name", "c ana private"}, {"sql", "select 2"}, {"shared", false}});
    auto b_shared = save(budi, {{"name", "a budi shared"}, {"sql", "select 3"}, {"shared", true}});
    auto b_private = save(budi, {{"name", "d budi private"}, {"sql", "select 4"}, {"shared", 0}});

    // Ana: her own two (mine), Budi's shared one (not mine), ordered by name.
    Json items = list(ana);
    // Stops the test on a wrong count, because the lines below index three items. Budi's private
    // query is the one left out.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]["id"], b_shared);
    EXPECT_EQ(items[0]["mine"], false);
    // Budi has no full name, so the username is shown; Ana's full name is used for hers.
    EXPECT_EQ(items[0]["owner"], "budi");
    EXPECT_EQ(items[1]["id"], a_shared);
    EXPECT_EQ(items[1]["owner"], "Ana Lima");
    EXPECT_EQ(items[1]["shared"], true);
    EXPECT_EQ(items[2]["id"], a_private);
    EXPECT_EQ(items[2]["mine"], true);
    EXPECT_EQ(items[2]["shared"], false);
    EXPECT_EQ(items[2]["sql"], "select 2");

    // Administrators see by the same rule; their rights are about changing, not listing.
    std::set<std::int64_t> root_sees;
    for (auto& i : list(root)) root_sees.insert(i["id"].get<std::int64_t>());
    EXPECT_EQ(root_sees, (std::set<std::int64_t>{a_shared, b_shared}));

    // Changing and deleting: owner or administrator; the owner never changes.
    struct Case {
        // One row per kind of right: Ana may see Budi's shared query but not change it, private
        // queries are closed to other ordinary users, and root may change one that its own list
        // does not show.
        Session* who;
        std::int64_t id;
        int status;
    } changes[] = {{&ana, b_shared, 403},
                   {&ana, b_private, 403},
                   {&budi, a_private, 403},
                   {&root, b_private, 200}};
    for (auto& c : changes) {
        auto r = c.who->post_json("/sql/api/saved",
                                  {{"id", c.id}, {"name", "changed"}, {"sql", "select 9"}});
        EXPECT_EQ(r->status, c.status) << c.id;
        if (c.status == 403) {
            EXPECT_EQ(Json::parse(r->body)["error"], "This query belongs to another user.");
        }
    }
    // Only root's save got through. Its body had no `shared`, so the private query turned shared:
    // an update applies the default again instead of keeping the stored value.
    auto edited = qs::SavedQuery::find(b_private);
    EXPECT_EQ(edited->user_id, budi_);
    EXPECT_EQ(edited->name, "changed");
    EXPECT_TRUE(edited->shared) << "saved without `shared`: the default is shared";
}

TEST_F(SavedQueries, SavingRules) {
    Session ana = login(ana_), root = login(root_);
    // Blank text and null count as missing, for the name and for the SQL alike.
    EXPECT_EQ(save(ana, {{"name", "   "}, {"sql", "select 1"}}, 400), 0);
    EXPECT_EQ(save(ana, {{"name", "x"}, {"sql", " \n\t "}}, 400), 0);
    EXPECT_EQ(save(ana, {{"name", nullptr}, {"sql", "select 1"}}, 400), 0);
    auto r = ana.post_json("/sql/api/saved", Json::object());
    EXPECT_EQ(Json::parse(r->body)["error"], "Name and SQL are required.");
    // A body that is not JSON counts as an empty object.
    r = ana.http->Post("/sql/api/saved", ana.headers(), "name=x&sql=y",
                       "application/x-www-form-urlencoded");
    // The token was sent, so this 400 is about the missing name and SQL; a post without the token
    // is answered with 400 as well.
    EXPECT_EQ(r->status, 400);

    // Trimming has to come before the cut: 130 letters with two blanks on each side give 120
    // letters, whereas cutting first would leave 118. The SQL is trimmed just for the emptiness
    // check and stored with its blanks.
    std::string long_name(130, 'n');
    auto id = save(ana, {{"name", "  " + long_name + "  "}, {"sql", "  select 1  "}});
    auto q = qs::SavedQuery::find(id);
    EXPECT_EQ(q->name, std::string(120, 'n'));
    EXPECT_EQ(q->sql, "  select 1  ");
    EXPECT_TRUE(q->shared);
    // 120 characters, not bytes.
    std::string wide;
    // Each round adds one character of two UTF-8 bytes. The 125 characters are cut to 120, which
    // is 240 bytes; a cut at 120 bytes would leave 60 characters.
    for (int i = 0; i < 125; ++i) wide += "\xC3\xA9";
    id = save(ana, {{"name", wide}, {"sql", "select 1"}});
    EXPECT_EQ(qs::SavedQuery::find(id)->name.size(), 240u);

    // `shared` is read by truthiness, not as a strict boolean. Zero, null and empty strings,
    // arrays or objects mean private, while "no" is a non-empty string and [0] has one element, so
    // both mean shared. An explicit null differs from a missing key, which means shared.
    struct Truth {
        Json value;
        bool shared;
    } truths[] = {{false, false},
                  {nullptr, false},
                  {0, false},
                  {"", false},
                  {Json::array(), false},
                  {Json::object(), false},
                  {0.0, false},
                  {true, true},
                  {1, true},
                  {"no", true},
                  {Json::array({0}), true}};
    for (auto& t : truths) {
        auto sid = save(ana, {{"name", "t"}, {"sql", "select 1"}, {"shared", t.value}});
        EXPECT_EQ(qs::SavedQuery::find(sid)->shared, t.shared) << t.value;
    }

    // A stale id makes a new record; a falsy id is no id.
    auto gone = save(ana, {{"name", "old"}, {"sql", "select 1"}});
    save(ana, {{"name", "newer"}, {"sql", "select 1"}});  // so the store cannot reuse the id
    ASSERT_EQ(
        ana.post_json("/sql/api/saved/" + std::to_string(gone) + "/hapus", Json::object())->status,
        200);
    // The unknown id is not an error: the save answers 200 and inserts a record under an id of its
    // own.
    auto fresh = save(ana, {{"id", gone}, {"name", "again"}, {"sql", "select 1"}});
    EXPECT_NE(fresh, gone);
    EXPECT_TRUE(qs::SavedQuery::find(fresh));
    for (Json falsy : {Json(0), Json(false), Json(""), Json(nullptr)}) {
        auto n = save(ana, {{"id", falsy}, {"name", "n"}, {"sql", "select 1"}});
        // Ids grow with each insert, so a value above `fresh` proves that a new record was made
        // and no earlier one was overwritten.
        EXPECT_GT(n, fresh) << falsy;
    }
    // An administrator's save keeps the owner and answers the same id; `mine` stays false.
    auto a = save(ana, {{"name", "mine"}, {"sql", "select 1"}});
    // The id travels as a string here, and the existing record is still found.
    EXPECT_EQ(save(root, {{"id", std::to_string(a)}, {"name", "by root"}, {"sql", "select 2"}}), a);
    EXPECT_EQ(qs::SavedQuery::find(a)->user_id, ana_);
    // The query is shared by default, so it appears in root's list although root does not own it.
    for (auto& i : list(root))
        if (i["id"] == a) {
            EXPECT_EQ(i["mine"], false);
        }
}

TEST_F(SavedQueries, Deleting) {
    Session ana = login(ana_), budi = login(budi_), root = login(root_);
    auto a_private = save(ana, {{"name", "p"}, {"sql", "select 1"}, {"shared", false}});
    auto a_shared = save(ana, {{"name", "s"}, {"sql", "select 1"}});
    auto path = [](std::int64_t id) { return "/sql/api/saved/" + std::to_string(id) + "/hapus"; };
    // The rows run in order and build on each other: the refused attempts must leave both records
    // in place, Ana's second delete of the same id finds nothing, and root removes the shared one
    // last.
    struct Case {
        Session* who;
        std::string path;
        int status;
        std::string error;
    } cases[] = {
        {&budi, path(a_private), 403, "This query belongs to another user."},
        {&budi, path(a_shared), 403, "This query belongs to another user."},
        {&ana, path(999999), 404, "Not found."},
        {&ana, path(a_private), 200, ""},
        {&ana, path(a_private), 404, "Not found."},
        {&root, path(a_shared), 200, ""},
    };
    for (auto& c : cases) {
        auto r = c.who->post_json(c.path, Json::object());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.path;
        Json j = Json::parse(r->body);
        // An empty `error` marks a row that should succeed.
        if (c.error.empty()) {
            EXPECT_EQ(j["ok"], true);
        } else {
            EXPECT_EQ(j["error"], c.error);
        }
    }
    EXPECT_FALSE(qs::SavedQuery::find(a_shared));
    // Without the anti-forgery token the post is refused and nothing changes.
    auto keep = save(ana, {{"name", "k"}, {"sql", "select 1"}});
    // The session cookie is sent, so the missing token is the one thing that sets this post apart
    // from an accepted one.
    auto r = ana.http->Post(path(keep).c_str(), httplib::Headers{{"Cookie", ana.cookie}}, "",
                            "text/plain");
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(qs::SavedQuery::find(keep));
}

TEST_F(History, UserFilterAndVisibility) {
    // The two users' records are interleaved, so the expected lists check both the filter and the
    // newest-first order.
    auto a1 = add_log(ana_, "alpha", "select 1");
    auto b1 = add_log(budi_, "beta", "select 2");
    auto a2 = add_log(ana_, "alpha", "update t set x = 1", "write");
    Session ana = login(ana_), root = login(root_);
    // A user of 0 or a non-number means no filter. Connection names must match in full, so "alph"
    // finds nothing, and several filters narrow the result together.
    struct Case {
        Session* who;
        std::string query;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {&ana, "", {a2, a1}},
        {&ana, "?user=" + std::to_string(budi_), {a2, a1}},  // another user's id is ignored
        {&root, "", {a2, b1, a1}},
        {&root, "?user=" + std::to_string(budi_), {b1}},
        {&root, "?user=0", {a2, b1, a1}},
        {&root, "?user=abc", {a2, b1, a1}},
        {&root, "?connection=alpha", {a2, a1}},
        {&root, "?connection=alph", {}},
        {&root, "?kind=write", {a2}},
        {&root, "?q=%20SELECT%20", {b1, a1}},  // trimmed, case ignored
        {&root, "?kind=read&connection=beta&user=" + std::to_string(budi_), {b1}},
    };
    for (auto& c : cases) EXPECT_EQ(shown_ids(page(*c.who, c.query)), c.ids) << c.query;

    // The user list is for administrators only; the connection names come from the whole log.
    std::string mine = page(ana, "");
    EXPECT_EQ(mine.find("name=\"user\""), std::string::npos);
    // Ana has no record on beta, yet the name is offered to her.
    EXPECT_NE(mine.find("<option value=\"beta\""), std::string::npos);
    std::string all = page(root, "");
    EXPECT_NE(all.find("name=\"user\""), std::string::npos);
    EXPECT_NE(all.find(">budi</option>"), std::string::npos);
    auto ix = qs::Db::current().prepare(
        "SELECT count(*) FROM sqlite_master WHERE name = 'ix_query_logs_connection_name'");
    ASSERT_TRUE(ix.step());
    EXPECT_EQ(ix.i64(0), 1) << "the connection-name index comes with the store's migrations";
}

TEST_F(History, PagesAndWildcards) {
    std::vector<std::int64_t> ids;
    // Every tenth record, 25 of 250, contains "50"; the other 225 have "5 0" with a blank between.
    // No number added to those 225 contains "50" itself, so the two searches below have exact
    // counts.
    for (int i = 0; i < 250; ++i)
        ids.push_back(add_log(
            ana_, "c" + std::to_string(i % 3),
            i % 10 == 0 ? "select 50 + " + std::to_string(i) : "select 5 0 x" + std::to_string(i)));
    Session ana = login(ana_);
    // `ids` is in ascending order, so this counts back from its end: newest(200, 50) runs from
    // ids[49] down to ids[0].
    auto newest = [&](size_t skip, size_t n) {
        std::vector<std::int64_t> out;
        for (size_t k = 0; k < n; ++k) out.push_back(ids[ids.size() - 1 - skip - k]);
        return out;
    };
    // Zero, negative and non-numeric pages all fall back to the first page.
    for (std::string p : {"", "?page=0", "?page=-3", "?page=abc", "?page=1"}) {
        std::string html = page(ana, p);
        EXPECT_EQ(shown_ids(html), newest(0, 100)) << p;
        EXPECT_NE(html.find("Page 1."), std::string::npos) << p;
        EXPECT_NE(html.find("rel=\"next\""), std::string::npos) << p;
    }
    std::string third = page(ana, "?page=3");
    // With 100 records a page, 250 leave 50 for the third, which therefore has no next link. A
    // page past the end is an empty page, not an error.
    EXPECT_EQ(shown_ids(third), newest(200, 50));
    EXPECT_EQ(third.find("rel=\"next\""), std::string::npos);
    EXPECT_EQ(shown_ids(page(ana, "?page=4")).size(), 0u);

    // `%` keeps its wildcard meaning: "50%" finds every text holding 50; `_` matches one character.
    std::string hits = page(ana, "?q=50%25");
    EXPECT_EQ(shown_ids(hits).size(), 25u);
    // "5_0" matches the 225 records with a blank between the digits but not "50 +", so the third
    // page holds 225 - 200 = 25.
    EXPECT_EQ(shown_ids(page(ana, "?q=5_0&page=3")).size(), 25u);

    // Page links keep the filters.
    std::string filtered = page(ana, "?connection=&q=select&page=1&kind=read");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(filtered, m, std::regex(R"re(href="([^"]*)" rel="next")re")));
    // &amp; is decoded last, so that an escaped "&amp;#61;" would end up as the text "&#61;" and
    // not be decoded twice.
    std::string next =
        std::regex_replace(std::regex_replace(std::string(m[1]), std::regex("&#61;"), "="),
                           std::regex("&amp;"), "&");  // as a browser reads the attribute
    for (std::string part : {"connection=&", "q=select", "kind=read", "page=2"})
        EXPECT_NE(next.find(part), std::string::npos) << next;
    // The old page number must be replaced, not joined by a second one.
    EXPECT_EQ(next.find("page=1"), std::string::npos) << next;
}

TEST_F(History, RecordDetailsAreShownAsText) {
    std::string long_sql = "select '<b>bold</b>' as x, " + std::string(300, 'y');
    // Built by hand because add_log sets neither an error status nor rows, duration and error
    // text. The commit comes before the request, so the server can read the record.
    qs::UnitOfWork uow;
    qs::QueryLog l;
    l.user_id = ana_;
    l.connection_name = "prod <main>";
    l.database = "sales";
    l.sql = long_sql;
    l.kind = "read";
    l.status = "error";
    l.rows = 12;
    l.duration_ms = 34;
    l.error = "relation \"<t>\" does not exist";
    l.save();
    uow.commit();
    Session ana = login(ana_);
    std::string html = page(ana, "");
    EXPECT_EQ(html.find("<b>bold</b>"), std::string::npos) << "statement text must be escaped";
    EXPECT_NE(html.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
    // The 300 letters must appear unbroken, so a shortened statement would fail.
    EXPECT_NE(html.find(std::string(300, 'y')), std::string::npos)
        << "the full statement is on the page";
    EXPECT_NE(html.find("prod &lt;main&gt; / sales"), std::string::npos);
    EXPECT_NE(html.find("relation &quot;&lt;t&gt;&quot; does not exist"), std::string::npos);
    // The angle brackets tie the match to the whole text of an element, so a 12 inside a longer
    // number does not count.
    EXPECT_NE(html.find(">12<"), std::string::npos);
    EXPECT_NE(html.find("34 ms"), std::string::npos);
    EXPECT_NE(html.find(">error<"), std::string::npos);
}
