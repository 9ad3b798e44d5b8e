// The JSON shape of a job (see job_view.h).
#include "backup/job_view.h"

#include "core/timeutil.h"

namespace quorvel::backup {

using Json = nlohmann::json;

// First scans the jobs for which kinds of id occur, then loads just those tables. A list where
// jobs carry an agent id but no user id leaves `users` empty, and an empty list reads nothing.
JobNames JobNames::for_jobs(const std::vector<store::Job>& jobs) {
    JobNames names;
    bool any_user = false, any_agent = false;
    for (const auto& j : jobs) {
        any_user = any_user || j.user_id.has_value();
        any_agent = any_agent || j.agent_id.has_value();
    }
    // The user and agent tables are small next to the job list, so each is read whole, once.
    if (any_user)
        for (const auto& u : store::User::all_ordered()) names.users[u.id] = u.display_name();
    if (any_agent)
        for (const auto& a : store::Agent::all_by_name()) names.agents[a.id] = a.name;
    return names;
}

// `names` should come from a list that included this job: an id missing from its maps gives null,
// not an error.
Json job_json(const store::Job& job, const JobNames& names) {
    auto ts = [](const std::optional<core::Timestamp>& t) -> Json {
        return t ? Json(core::format_timestamp(*t)) : Json(nullptr);
    };
    // Tests whether a value is present, not what it is, so a file size of 0 stays 0 and an empty
    // string stays a string; an unset field becomes null.
    auto opt = [](const auto& v) -> Json { return v ? Json(*v) : Json(nullptr); };
    // Uses find because the map is const and operator[] would insert a blank name for an unknown
    // id.
    auto name = [](const std::map<std::int64_t, std::string>& table,
                   const std::optional<std::int64_t>& id) -> Json {
        if (!id) return nullptr;
        auto it = table.find(*id);
        return it == table.end() ? Json(nullptr) : Json(it->second);
    };
    // Each inner pair starts with a string, which makes nlohmann::json build an object rather than
    // an array. Readers depend on these keys, and unset fields keep their key with a null value.
    return Json{{"id", job.id},
                {"kind", job.kind},
                {"status", job.status},
                {"status_label", job.status_label()},
                {"connection_name", job.connection_name},
                {"database", job.database},
                {"target_database", opt(job.target_database)},
                {"restore_mode", opt(job.restore_mode)},
                {"source_label", opt(job.source_label)},
                {"trigger", job.trigger},
                {"file_name", opt(job.file_name)},
                {"file_size", opt(job.file_size)},
                {"sha256", opt(job.sha256)},
                {"progress_bytes", job.progress_bytes},
                {"message", job.message},
                {"log", job.log},
                {"created_at", core::format_timestamp(job.created_at)},
                {"started_at", ts(job.started_at)},
                {"finished_at", ts(job.finished_at)},
                {"delivered_at", ts(job.delivered_at)},
                {"delivered_to", opt(job.delivered_to)},
                {"finished", job.finished()},
                {"user", name(names.users, job.user_id)},
                {"agent", name(names.agents, job.agent_id)}};
}

}  // namespace quorvel::backup
