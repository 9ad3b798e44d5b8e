// Pieces shared by the batch runner and grid editing: the audit buffer, the whole-transaction
// rollback and the clock helpers. Not part of the module's interface.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "sqlsession/sqlsession.h"
#include "store/records.h"

namespace quorvel::sqlsession::detail {

// Audit records of one operation, kept in memory until the operation ends and then written in
// one unit of work on the calling thread's store connection.
class Audit {
  public:
    explicit Audit(const SqlSession& s);
    void add(std::string sql, std::string kind, std::string status,
             std::optional<std::int64_t> rows, std::optional<std::int64_t> duration_ms,
             std::optional<std::string> error);
    // Writes and commits every record added so far, then forgets them. When the store refuses
    // them because the session's connection record is gone, they are written without it. In
    // the same unit the store's record of the tab's held changes follows the session: present
    // while it holds changes, gone once it does not (see record_lost_held_changes).
    void flush();
    bool empty() const { return records_.empty(); }
    // Writes one record per statement, status "running", before the target is asked, so no
    // statement can run unrecorded; flush() then gives each its outcome, and removes the ones
    // that never ran (the batch stopped early). Throws SqlError AUDIT_REFUSED_MSG (or with the
    // store's reason) when the store cannot write; nothing has reached the target then.
    void reserve(const std::vector<std::string>& statements, const std::vector<std::string>& kinds);

  private:
    void sync_held();
    std::vector<std::pair<std::int64_t, std::string>> reserved_;  // (row id, sql), in order
    const SqlSession& session_;
    std::vector<store::QueryLog> records_;
    std::int64_t user_id_;
    std::int64_t connection_id_;
    std::string connection_name_;
    std::string database_;
};

// Rolls the session's connection back (failures ignored) and forgets the held changes.
void rollback_txn(SqlSession& s);

const core::Config& cfg();

inline std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Runs `f` and swallows anything it throws (for clean-up on paths that already fail).
template <typename F>
void quietly(F&& f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

}  // namespace quorvel::sqlsession::detail
