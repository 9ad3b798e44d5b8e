// The root address and the dashboard: the overview every signed-in user lands on (connections,
// agents, the daily backup schedules with their state, the newest jobs and the user's own latest
// statements). It only reads the store.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup/job_view.h"
#include "core/text.h"
#include "core/timeutil.h"
#include "store/db.h"
#include "store/records.h"
#include "views/auth_rules.h"
#include "views/views.h"

namespace quorvel::views {

namespace {

using web::Json;

// An absent time stays JSON null instead of empty text, which the templates would count as true.
Json ts_or_null(const std::optional<core::Timestamp>& t) {
    return t ? Json(core::format_timestamp(*t)) : Json(nullptr);
}

// A short one-line preview of a statement for the overview table.
std::string preview(const std::string& sql, size_t limit = 140) {
    std::string out;
    // Remembers a run of blanks without writing it; the space is added only when a visible
    // character follows. Leading and trailing blanks therefore vanish, and "  SELECT\n\t1 "
    // becomes "SELECT 1". Blanks inside quoted literals collapse too, so the result is for display
    // and not for running.
    bool blank = false;
    for (char c : sql) {
        bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (space) {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    // The limit counts bytes of the collapsed text, not characters. With 140, a text of exactly
    // 140 bytes stays whole; a longer one is cut and the ellipsis comes on top of the limit.
    if (out.size() > limit) {
        out = core::utf8_cut_bytes(out, limit) + "\u2026";
    }
    return out;
}

// Turns the status value into the name of a flag, so a template section can test it without
// comparing texts: "done" would give {"status_done": true}. Flags for other statuses are absent,
// not false.
Json status_flags(const std::string& status) {
    Json f = Json::object();
    f["status_" + status] = true;
    return f;
}

}  // namespace

namespace auth {

// Builds one entry per schedule, ordered by time of day, with each judged against `at`.
// Connections and agents are read once into maps up front, so the loops below look names up by id
// instead of querying for each schedule.
Json schedule_entries(core::Timestamp at) {
    std::map<std::int64_t, store::Connection> conn_by_id;
    for (const auto& c : store::Connection::all_by_name()) conn_by_id.emplace(c.id, c);
    std::map<std::int64_t, std::string> agent_names;
    for (const auto& a : store::Agent::all_by_name()) agent_names[a.id] = a.name;

    auto schedules = store::BackupTarget::all();
    // Stable, so schedules sharing a time of day keep the order the store returned them in.
    std::stable_sort(schedules.begin(), schedules.end(),
                     [](const auto& a, const auto& b) { return a.time_of_day < b.time_of_day; });
    // First every judgement and open failure, then the names those failures refer to, read once.
    std::vector<store::BackupTarget::Judgement> judged;
    // Runs parallel to `schedules` and `judged`: an empty entry is pushed when there is no open
    // failure, so index i means the same schedule in all three. `failed` holds only the failures
    // present and serves just the name lookup.
    std::vector<std::optional<store::Job>> fails;
    std::vector<store::Job> failed;
    for (const auto& t : schedules) {
        judged.push_back(t.judge(at));
        // The judgement has to be pushed first, because judged.back() must be this schedule's own
        // when its last success is handed on.
        fails.push_back(t.open_failure(judged.back().last_success));
        if (fails.back()) failed.push_back(*fails.back());
    }
    const auto names = backup::JobNames::for_jobs(failed);
    Json targets = Json::array();
    for (size_t i = 0; i < schedules.size(); ++i) {
        const auto& t = schedules[i];
        const std::optional<core::Timestamp>& last = judged[i].last_success;
        const std::optional<store::Job>& fail = fails[i];
        Json tj{{"id", t.id},
                {"connection_id", t.connection_id},
                {"database", t.database},
                {"agent_id", t.agent_id},
                {"time_of_day", t.time_of_day},
                {"keep_count", t.keep_count},
                {"enabled", t.enabled},
                {"created_at", core::format_timestamp(t.created_at)}};
        auto c = conn_by_id.find(t.connection_id);
        // A schedule whose connection is not found is still listed, with a null name and without
        // the environment keys.
        tj["connection_name"] = c != conn_by_id.end() ? Json(c->second.name) : Json(nullptr);
        if (c != conn_by_id.end()) {
            tj["environment"] = c->second.environment;
            tj["env_label"] = c->second.env_label();
            // The environment becomes part of the key, so "produksi" gives "env_produksi": true.
            tj["env_" + c->second.environment] = true;
        }
        auto a = agent_names.find(t.agent_id);
        tj["agent_name"] = a != agent_names.end() ? Json(a->second) : Json(nullptr);

        // Stays null without an open failure; dashboard_view counts failures by testing for
        // exactly that null.
        Json fj = nullptr;
        if (fail) {
            fj = backup::job_json(*fail, names);
            fj.erase("log");
        }
        targets.push_back(Json{
            {"t", tj}, {"last", ts_or_null(last)}, {"overdue", judged[i].overdue}, {"fail", fj}});
    }
    return targets;
}

}  // namespace auth

namespace {

void root_view(web::Ctx& ctx) {
    ctx.redirect(ctx.user ? "/dashboard" : "/login");
}

void dashboard_view(web::Ctx& ctx) {
    // Opened before the first query, so the lists and counts below agree with each other. Nothing
    // is written, hence no commit.
    store::UnitOfWork uow(false);  // one consistent read of the store

    Json conns = Json::array();
    for (const auto& c : store::Connection::all_by_name()) {
        Json j = c.to_public();
        j["env_" + c.environment] = true;
        j["note"] = c.note;
        j["has_default_db"] = !c.default_db.empty();
        conns.push_back(std::move(j));
    }

    Json agents = Json::array();
    int agents_online = 0;
    for (const auto& a : store::Agent::all_by_name()) {
        if (a.is_online()) ++agents_online;
        agents.push_back(Json{{"id", a.id},
                              {"name", a.name},
                              {"hostname", a.hostname},
                              {"version", a.version},
                              {"has_hostname", !a.hostname.empty()},
                              {"is_online", a.is_online()},
                              {"is_paired", a.is_paired()},
                              {"last_seen_at", ts_or_null(a.last_seen_at)}});
    }

    // Every schedule is judged against the same moment.
    Json targets = auth::schedule_entries(store::now());
    // The two counts are independent: a schedule that is overdue and also has an open failure adds
    // one to each.
    int overdue_count = 0, failed_count = 0;
    for (const auto& e : targets) {
        if (e["overdue"].get<bool>()) ++overdue_count;
        if (!e["fail"].is_null()) ++failed_count;
    }

    Json jobs = Json::array();
    const auto latest = store::Job::latest(8);
    // Names are resolved for the whole batch at once, before the loop turns each job into JSON.
    const auto names = backup::JobNames::for_jobs(latest);
    for (const auto& j : latest) {
        Json d = backup::job_json(j, names);
        d.erase("log");  // can be long; the backup page shows it
        // Merges the flag into the job's own fields, leaving the plain status text in place beside
        // it.
        d.update(status_flags(j.status));
        d["kind_restore"] = j.kind == "restore";
        d["has_message"] = !j.message.empty();
        jobs.push_back(std::move(d));
    }

    Json my_logs = Json::array();
    for (const auto& q : store::QueryLog::latest_for_user(ctx.user->id, 8)) {
        // The optional fields are tested for presence, not value: a statement that reported 0 rows
        // shows 0, while one with no row count shows null.
        Json l{{"id", q.id},
               {"connection_name", q.connection_name},
               {"database", q.database},
               {"has_database", !q.database.empty()},
               {"sql", q.sql},
               {"sql_preview", preview(q.sql)},
               {"kind", q.kind},
               {"status", q.status},
               {"rows", q.rows ? Json(*q.rows) : Json(nullptr)},
               {"duration_ms", q.duration_ms ? Json(*q.duration_ms) : Json(nullptr)},
               {"error", q.error ? Json(*q.error) : Json(nullptr)},
               {"created_at", core::format_timestamp(q.created_at)}};
        l["kind_" + q.kind] = true;
        l["status_" + q.status] = true;
        my_logs.push_back(std::move(l));
    }

    auto pw = store::Setting::get("backup_password_enc");
    // A missing setting and an empty one both count as not set. Only this yes or no reaches the
    // page, not the stored value.
    bool password_set = pw && !pw->empty();

    ctx.render("dashboard.html", Json{{"title", "Dashboard"},
                                      {"nav", "dashboard"},
                                      {"conns", conns},
                                      {"agents", agents},
                                      {"targets", targets},
                                      {"jobs", jobs},
                                      {"my_logs", my_logs},
                                      {"password_set", password_set},
                                      // Counts and emptiness for the page; a number is never a
                                      // section condition in the templates.
                                      {"has_conns", !conns.empty()},
                                      {"has_agents", !agents.empty()},
                                      {"has_targets", !targets.empty()},
                                      {"has_jobs", !jobs.empty()},
                                      {"has_my_logs", !my_logs.empty()},
                                      {"conn_count", conns.size()},
                                      {"agent_count", agents.size()},
                                      {"agents_online", agents_online},
                                      {"target_count", targets.size()},
                                      {"overdue_count", overdue_count},
                                      {"has_overdue", overdue_count > 0},
                                      {"failed_count", failed_count},
                                      {"has_failed", failed_count > 0}});
}

}  // namespace

void register_main(web::App& app) {
    // Open to visitors without a session because root_view itself chooses between the dashboard
    // and the login page.
    app.get("/", web::Guard::none, root_view);
    // The login guard is a precondition of dashboard_view, which uses ctx.user->id without
    // checking that a user is present.
    app.get("/dashboard", web::Guard::login, dashboard_view);
}

}  // namespace quorvel::views
