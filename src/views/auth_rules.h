// Rules of the sign-in, account and overview views that need no HTTP request: the failed-sign-in
// table, the `next` redirect test, the user-name pattern, the text helpers the account views
// share, and the dashboard's judgement of the backup schedules. Private to the views; the unit
// tests use it directly.
#pragma once
#include <cstddef>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/timeutil.h"

namespace quorvel::views::auth {

// Failed sign-in attempts per key ("<remote address>|<lower-cased user name>"), kept in process
// memory. Times are monotonic seconds supplied by the caller, so tests can drive the clock.
// Every operation takes the table's one mutex; the object is shared by all worker threads.
class FailureTable {
  public:
    static constexpr std::size_t MAX_FAILS = 5;
    static constexpr double WINDOW_SEC = 300;

    // Drops the key's times older than WINDOW_SEC before `now`, then says whether MAX_FAILS or
    // more remain. A blocked attempt is not recorded.
    bool blocked(const std::string& key, double now);
    // The sign-in's one step before a password is examined: under the mutex, prunes as
    // blocked() does, refuses (false, nothing recorded) when MAX_FAILS or more remain, and
    // otherwise records the attempt at `now` as a failure right away, so attempts still being
    // checked count against the limit and a burst of parallel guesses gets no more than
    // MAX_FAILS checks. A successful sign-in then clears the key.
    bool try_begin(const std::string& key, double now);
    // Records one failed attempt at `now`. Also purges keys whose newest failure has left the
    // window once the table holds many keys, so that a flood of names cannot grow it for ever.
    void record(const std::string& key, double now);
    // Forgets the key (after a successful sign-in).
    void clear(const std::string& key);
    // Failures of the key still stored (pruned or not); for tests and diagnostics.
    std::size_t stored(const std::string& key) const;
    std::size_t keys() const;

  private:
    static constexpr std::size_t kPurgeAbove = 10000;
    void add_locked(const std::string& key, double now);  // mu_ held
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::deque<double>> fails_;
};

// The process's one table, used by the sign-in view.
FailureTable& failure_table();

// "<remote>|<lower-cased name>". Lower-casing is ASCII plus the two-byte Latin letters, so
// "Admin" and "admin" share an entry while the stored name stays exact.
std::string failure_key(const std::string& remote, const std::string& username);

// True when a redirect to `next` stays on this site: it begins with "/" and neither with "//"
// nor with "/\" (which browsers read as "//"); control characters are refused as well.
bool safe_next(std::string_view next);

// The whole name matches [A-Za-z0-9_.-]{3,40}.
bool valid_setup_username(std::string_view name);

// The dashboard's schedule entries, one per backup schedule ordered by time of day, each judged
// against the one moment `at`: {"t": schedule, "last": last delivery or null, "overdue": bool,
// "fail": the latest failed backup job newer than the last delivery, or null}. Reads the calling
// thread's store; throws store::StoreError when it cannot.
nlohmann::json schedule_entries(core::Timestamp at);

}  // namespace quorvel::views::auth
