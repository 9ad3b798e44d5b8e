// Schema migrations: numbered SQL files "migrations/NNNN_name.sql" (embedded), each applied once,
// in order, in a transaction of its own; applied versions are kept in `schema_migrations`.
#pragma once
#include <string>
#include <vector>

namespace quorvel::store {

// Versions ("0001_initial") not yet applied to the current thread's store, in order.
std::vector<std::string> pending_migrations();
// Applies every pending migration and returns the versions applied (empty when up to date).
// A store that already holds the tables of the first migration but no version table is adopted:
// the first migration is recorded as applied without running it. Throws StoreError on failure,
// leaving the failed migration unapplied.
std::vector<std::string> upgrade();

}  // namespace quorvel::store
