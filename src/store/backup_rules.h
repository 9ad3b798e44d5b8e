// The rules of the backup page and its administrator forms, kept apart from HTTP: which target
// names, restore sources, schedule times and folder lists are accepted, and the record changes
// that a manual backup, a restore request, a cancel, a browser download, the backup settings,
// an agent or a schedule make. Every operation works on the calling thread's store connection
// inside the caller's unit of work and never commits; the view commits and then hands new jobs
// to the job runner. A refused request throws Refused, whose message is the one to show.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/timeutil.h"
#include "store/records.h"

namespace quorvel::store::backup_rules {

// A request that changes nothing because a check failed. what() is the user's message; status
// is the HTTP status a JSON endpoint answers with (a form view flashes the message instead).
class Refused : public core::Error {
  public:
    explicit Refused(const std::string& message, int status = 400)
        : core::Error(message, core::code_for_status(status), status) {}
    const char* type_name() const noexcept override { return "Refused"; }
};

// ---- Pure checks ----

// 1 to 63 characters: an ASCII letter, digit or underscore, then letters, digits, _ or -.
bool valid_db_name(std::string_view name);
// The text after the last '/' or '\'.
std::string last_component(std::string_view path);
// The lower-cased accepted extension (".7z", ".dump", ".sql", ".backup") that `name` ends in,
// or nothing. A name whose only point is its first character has no extension.
std::optional<std::string> source_extension(std::string_view name);
// The name an upload is stored under: the upload time as %Y%m%d_%H%M%S, '_', and the cleaned
// file name cut to `limit` characters. `cleaned` is the uncut result of the file-name cleaner;
// a cut keeps `extension` (as it ends `cleaned`), so the restore still recognises the file.
std::string stored_upload_name(core::Timestamp at, const std::string& cleaned,
                               const std::string& extension, std::size_t limit = 120);
// The lines of the program-folders field: any line ending; blanks at both ends, then double
// quotes at both ends removed; empty lines dropped.
std::vector<std::string> parse_tool_dirs(std::string_view text);
// "HH:MM" with hours 00-23 and minutes 00-59, two digits each.
bool valid_time_of_day(std::string_view text);
// The form's whole number limited to 1..365; 7 when absent or not a whole number.
int keep_count_from(std::optional<std::string_view> text);

// ---- Jobs ----

// The `count` jobs with the highest ids, highest first.
std::vector<Job> newest_jobs(int count = 30);

// Builds and saves a queued manual backup of `database` (blanks trimmed) on the connection.
// Refused: "Select a connection and a database.", "Set the backup file password first
// (Settings section).".
Job create_manual_backup(std::optional<std::int64_t> connection_id, std::string_view database,
                         const User& user);

// The checked head of a restore request (checks 1 to 4).
struct RestoreTarget {
    Connection conn;
    std::string database;  // trimmed, valid
    std::string mode;      // "new" or "overwrite"
};
// `mode` absent means "new". Refused (400, or 403 for overwrite by a non-administrator) with
// the messages of the restore form.
RestoreTarget check_restore_target(std::optional<std::int64_t> connection_id,
                                   std::string_view target_database,
                                   const std::optional<std::string>& mode,
                                   std::string_view confirm_name, const User& user);
// Check 5.1/5.2 of an upload: the last path component of the sent file name and its accepted
// extension. Refused with the file messages.
std::pair<std::string, std::string> check_upload_name(std::string_view sent_name);
// Saves the queued restore of a stored upload.
Job create_upload_restore(const RestoreTarget& t, const std::string& file_name,
                          const std::filesystem::path& stored, std::int64_t size, const User& user);
// Checks 6.1/6.2 and saves the waiting restore with its pending UploadRequest (not started).
Job create_agent_restore(const RestoreTarget& t, std::optional<std::int64_t> agent_id,
                         std::string_view file, const User& user);

// What a cancel must do next once the rules below have run.
enum class CancelStep { done_here, ask_runner };
// Loads nothing: `job` is the freshly loaded record. Refused "Job has already finished." for a
// final job. A queued restore still waiting for its agent's file is cancelled here (status,
// message, finish time, its file requests set to error): done_here, and the caller forgets the
// job's password after the commit. Every other job: ask_runner.
CancelStep cancel(Job& job);

// The job's archive when it is a done backup whose file still exists; nothing otherwise.
std::optional<std::filesystem::path> downloadable_file(const Job& job);
// Records the first browser download ("downloaded by {user name} via browser"); a job that was
// delivered already keeps its delivery. True when this call recorded it.
bool record_download(Job& job, const User& user);

// ---- Settings ----

// Checks the administrator's own login password, the length (10 or more) and the retyped copy,
// then stores the password with set_backup_password. Refused with the settings messages.
void change_backup_password(const User& admin, std::string_view current,
                            const std::string& password, std::string_view password2);
// Stores the cleaned folder lines as `tool_dirs` and returns the ones that are not existing
// folders (stored all the same).
std::vector<std::string> save_tool_dirs(std::string_view text);

// ---- Agents ----

// Creates an agent named `name` (blanks trimmed, cut to 80) with a pairing code. Refused "Agent
// name is required, e.g. PC-Warehouse.".
Agent create_agent(std::string_view name);
// Revokes the agent's token and gives it a fresh pairing code, which it returns.
std::string renew_pair_code(Agent& agent);

// ---- Schedules ----

// The posted schedule form (absent fields are nullopt).
struct ScheduleForm {
    std::optional<std::string> connection_id, agent_id, database, time_of_day, keep_count, enabled;
};
// Fills and saves `target` (id 0 creates one). Refused "Connection, database, and agent are
// required." or "Backup time must be in HH:MM format, e.g. 12:00."; nothing is changed then.
void save_schedule(BackupTarget& target, const ScheduleForm& form);

// A schedule as the page shows it at `at`: due (never delivered, or last delivered before the
// last slot), the last delivery, and the message of the newest failed backup of the current slot.
struct ScheduleState {
    bool due = true;
    std::optional<core::Timestamp> last_success;
    std::optional<std::string> last_error;
};
ScheduleState schedule_state(const BackupTarget& target, core::Timestamp at);

}  // namespace quorvel::store::backup_rules
