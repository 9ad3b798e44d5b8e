// How a job is shown: the one JSON shape of a job record for the backup page, the dashboard and
// an agent's job poll. Display shaping lives here, above the store, so the record itself stays a
// plain value; the names a job refers to (its user, its agent) are read once for a whole list of
// jobs instead of two queries per job.
#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/records.h"

namespace quorvel::backup {

// Display names of the users and agents some jobs refer to. Reads the calling thread's store
// (two queries when any job names a user or an agent, none otherwise); throws StoreError.
struct JobNames {
    std::map<std::int64_t, std::string> users;   // user id -> display name
    std::map<std::int64_t, std::string> agents;  // agent id -> name
    static JobNames for_jobs(const std::vector<store::Job>& jobs);
};

// The job as the pages and agents read it: its fields (never the server-side file path), times
// as "YYYY-MM-DD HH:MM:SS" or null, the status label, whether it has finished, and "user" and
// "agent" as display names or null (also null when the record they named is gone).
nlohmann::json job_json(const store::Job& job, const JobNames& names);

}  // namespace quorvel::backup
