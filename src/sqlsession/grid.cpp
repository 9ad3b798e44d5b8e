// Result-grid editing: deciding whether the rows of a plain single-table SELECT can be edited
// (and which result column is which table column), and saving cell edits as one UPDATE per row
// by primary key inside the tab's held transaction, all or nothing per request.
//
// An edit touches exactly the row the page showed or nothing: the row is selected by equality on
// the whole primary key of a fresh table description, and an UPDATE that reports no row or more
// than one row is undone through the savepoint before the request fails.
#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_map>

#include "core/text.h"
#include "sqlsession/internal.h"
#include "sqltext/sqltext.h"

namespace quorvel::sqlsession {

using dbdrivers::NamedValues;
using dbdrivers::TableMeta;
using dbdrivers::Value;
using detail::Audit;
using detail::quietly;
using Clock = std::chrono::steady_clock;

namespace {

// Decides which cells of a query result can be edited and applies such edits to the table.
// editable_info matches the result's columns to the table's and yields positions for the key and
// the editable columns, a note saying why not, or neither. apply_edits takes the changes as key
// and new values, checks them all against fresh metadata, then takes the session lock and runs one
// UPDATE per change behind a single savepoint. The edits stay uncommitted in the session's
// transaction, and audit entries are collected on the way and flushed after the lock is released.
double monotonic() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string join(const std::vector<std::string>& v, const char* sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

// Metadata through the session's cache (lock holder only). Failed lookups are not cached.
std::optional<TableMeta> meta_cached(SqlSession& s, const std::string& table_text) {
    double now = monotonic();
    auto it = s.meta_cache.find(table_text);
    // An empty answer (no such table) is cached like a found one for META_TTL_SEC; only a lookup
    // that throws leaves the cache as it was.
    if (it != s.meta_cache.end() && now - it->second.first < META_TTL_SEC) return it->second.second;
    auto meta = s.driver->table_meta(s.database, table_text);
    s.meta_cache[table_text] = {now, meta};
    return meta;
}

// Quotes inside text are doubled, so O'Neil becomes 'O''Neil'. Objects and arrays are written as
// quoted JSON, with invalid UTF-8 replaced instead of throwing.
std::string literal_for_log(const Json& v) {
    if (v.is_null()) return "NULL";
    if (v.is_boolean()) return v.get<bool>() ? "TRUE" : "FALSE";
    if (v.is_number()) return v.dump();
    std::string t = v.is_string() ? v.get<std::string>()
                                  : v.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out = "'";
    for (char c : t) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// The change's description for the audit, used when the driver built no statement.
std::string describe(const std::string& qualified, const Json& change) {
    std::vector<std::string> cols, conds;
    if (change.contains("set") && change["set"].is_object())
        for (auto it = change["set"].begin(); it != change["set"].end(); ++it)
            cols.push_back(it.key());
    if (change.contains("pk") && change["pk"].is_object())
        for (auto it = change["pk"].begin(); it != change["pk"].end(); ++it)
            conds.push_back(it.key() + " = " + literal_for_log(it.value()));
    return "UPDATE " + qualified + " SET " + join(cols, ", ") + " WHERE " + join(conds, " AND ");
}

NamedValues named(const Json& obj) {
    NamedValues out;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        out.emplace_back(it.key(), Value::from_json(it.value()));
    return out;
}

// The failure of one change, carrying the audit text the driver built (when it got that far).
struct ChangeFailed {
    std::string message;
};

}  // namespace

// Each part is quoted by itself, so a dot inside a schema or table name stays part of that name.
std::string quote_for(const std::string& engine, const std::string& schema,
                      const std::string& table) {
    if (engine == sqltext::kMysql)
        return dbdrivers::quote_my_ident(schema, false) + "." +
               dbdrivers::quote_my_ident(table, false);
    return dbdrivers::quote_pg_ident(schema) + "." + dbdrivers::quote_pg_ident(table);
}

// The caller must hold the session lock, because the metadata cache is used here. An empty
// EditInfo means the question does not arise (no simple SELECT, or the lookup failed); a note is
// given when the user can be told a reason.
EditInfo editable_info(SqlSession& s, const std::string& sql,
                       const std::vector<std::string>& columns) {
    auto conn = s.raw();
    auto sel = sqltext::simple_select(sql, conn ? dialect_of(*conn) : sqltext::Dialect(s.engine));
    if (!sel) return {};
    auto note = [](std::string text) {
        EditInfo e;
        e.note = std::move(text);
        return e;
    };
    std::optional<TableMeta> meta;
    try {
        meta = meta_cached(s, sel->table);
    } catch (...) {
        return {};
    }
    if (!meta) return note("Read-only: not a table (view or unknown).");
    if (meta->pk.empty()) return note("Read-only: table " + meta->name + " has no primary key.");

    const bool my = s.engine == sqltext::kMysql;
    // MySQL column names ignore case, so a result column ID matches the table's id there; on
    // PostgreSQL the names must be equal as written.
    auto fold = [&](const std::string& n) { return my ? lower(n) : n; };
    std::unordered_map<std::string, std::string> table_cols;
    for (const auto& c : meta->columns) table_cols.emplace(fold(c.name), c.name);
    std::set<std::string> plain;
    for (const auto& p : sel->plain) plain.insert(fold(p));
    std::unordered_map<std::string, int> occurs;
    for (const auto& c : columns) ++occurs[fold(c)];

    std::unordered_map<std::string, int> shown;  // table column -> result index
    std::vector<std::pair<std::string, int>> shown_order;
    for (size_t i = 0; i < columns.size(); ++i) {
        std::string f = fold(columns[i]);
        // A name that occurs twice, as in SELECT id, a, a, cannot be tied to one cell, so it is
        // left out. If it is a key column, the result becomes read-only.
        if (occurs[f] != 1) continue;
        auto it = table_cols.find(f);
        if (it == table_cols.end()) continue;
        // The name alone is no proof: in SELECT id, upper(name) AS name the second column is
        // called like a table column but holds a computed value. Without a star, the name must
        // also be among those the parser found plain.
        if (!sel->star && !plain.count(f)) continue;
        shown[it->second] = static_cast<int>(i);
        shown_order.emplace_back(it->second, static_cast<int>(i));
    }
    std::vector<std::string> missing;
    for (const auto& k : meta->pk)
        if (!shown.count(k)) missing.push_back(k);
    // A result without any of the table's columns (count(*), expressions only) has no cells
    // of the table to edit: no note that would suggest otherwise.
    if (shown.empty()) return {};
    if (!missing.empty())
        return note("Read-only: include the primary key column(s) " + join(missing, ", ") +
                    " to edit.");
    EditInfo e;
    GridEdit& g = e.edit.emplace();
    g.schema = meta->schema;
    g.table = meta->name;
    // No key column is missing at this point, so each lookup finds a real index. For a result of
    // name, id with key id, pk maps id to 1 and cols maps name to 0.
    for (const auto& k : meta->pk) g.pk[k] = shown[k];
    for (const auto& [name, idx] : shown_order) {
        const auto* c = meta->column(name);
        // Key positions are kept even for key columns that are not editable, since they are needed
        // to find the row; cols takes only what may be written.
        if (c && c->editable) g.cols[name] = idx;
    }
    return e;
}

Json apply_edits(SqlSession& s, const std::string& schema, const std::string& table,
                 const Json& changes) {
    const std::string qualified = schema + "." + table;
    // The table as it is now, not as a cached lookup remembers it.
    auto meta = s.driver->table_meta(s.database, quote_for(s.engine, schema, table));
    // The lookup may resolve to a table under another schema or spelling; an exact match is
    // required so that edits cannot land in a different table.
    if (!meta || meta->schema != schema || meta->name != table)
        throw SqlError("Table " + qualified + " was not found.");
    if (meta->pk.empty()) throw SqlError("Table " + qualified + " has no primary key.");
    const std::set<std::string> pk_set(meta->pk.begin(), meta->pk.end());
    const Json empty = Json::object();
    // All changes are checked before the first UPDATE, so a bad last one is refused without
    // anything to undo.
    for (const auto& ch : changes) {
        const Json& pk = ch.is_object() && ch.contains("pk") ? ch["pk"] : empty;
        std::set<std::string> names;
        if (pk.is_object())
            for (auto it = pk.begin(); it != pk.end(); ++it) names.insert(it.key());
        // The names must equal the key exactly. With a key of (a, b), a change giving only a could
        // match several rows. The key is not empty here, so a change that is not an object is
        // refused too.
        if (!pk.is_object() || names != pk_set)
            throw SqlError("Primary key values are incomplete.");
        const Json& set = ch.contains("set") ? ch["set"] : empty;
        std::vector<std::string> refused;
        if (set.is_object()) {
            for (auto it = set.begin(); it != set.end(); ++it) {
                const auto* c = meta->column(it.key());
                if (!c || !c->editable) refused.push_back(it.key());
            }
        }
        // Sorted so that the message does not depend on the order in which the columns were sent.
        std::sort(refused.begin(), refused.end());
        if (!refused.empty()) throw SqlError("Column cannot be edited: " + join(refused, ", "));
        if (!set.is_object() || set.empty()) throw SqlError("Nothing to change.");
    }

    // A busy session is refused at once instead of making the request wait behind a running query.
    std::unique_lock<std::mutex> lk(s.lock, std::try_to_lock);
    if (!lk.owns_lock()) throw SqlError(BUSY_MSG);
    if (s.closed()) throw SqlError("This tab's session was closed. Run the query again.");
    Audit audit(s);
    s.running = true;
    s.touch();
    // Read before the savepoint, which may itself open a transaction. It decides on failure
    // whether there is earlier work to preserve or only a transaction begun for these edits.
    const bool held_before = s.in_txn();
    auto finish = [&] {
        s.running = false;
        s.touch();
        lk.unlock();
    };
    std::vector<std::string> applied_sql;
    try {
        auto conn = s.raw();
        {
            auto cur = conn->cursor();
            // One savepoint covers the whole request, so undoing to it removes all its edits but
            // keeps what the transaction held before.
            cur->execute(std::string("SAVEPOINT ") + GRID_SAVEPOINT);
            cur->close();
        }
        std::optional<std::string> failure;
        for (const auto& ch : changes) {
            const auto start = Clock::now();
            NamedValues set = named(ch["set"]);
            NamedValues key = named(ch["pk"]);
            std::optional<std::string> built;
            try {
                // The text is rendered before the statement runs, so the audit has it even if the
                // update throws. If rendering itself throws, built stays empty and describe
                // supplies the text.
                built = s.driver->render_grid_update(*conn, *meta, set, key);
                auto up = s.driver->grid_update(*conn, *meta, set, key);
                built = up.sql;
                // Zero affected rows is not yet a failure: MySQL can report zero when the new
                // values equal the stored ones. Only a row that is really gone ends the request.
                if (up.affected == 0 && !s.driver->grid_row_exists(*conn, *meta, key))
                    throw ChangeFailed{
                        "The row no longer exists (deleted or its key changed). Run the query "
                        "again."};
                if (up.affected > 1)
                    throw ChangeFailed{std::to_string(up.affected) +
                                       " rows matched the primary key; nothing was changed."};
                audit.add("/* grid edit */ " + up.sql, "write", "ok", up.affected,
                          detail::elapsed_ms(start), std::nullopt);
                applied_sql.push_back(up.sql);
            } catch (const ChangeFailed& f) {
                failure = f.message;
            } catch (const std::exception& e) {
                failure = core::valid_utf8(dbdrivers::error_text(e));
            }
            if (failure) {
                audit.add("/* grid edit */ " + (built ? *built : describe(qualified, ch)), "write",
                          "error", std::nullopt, detail::elapsed_ms(start), *failure);
                // The first failure stops the loop. If the second of three changes fails, the
                // first is undone below and the third is never sent.
                break;
            }
        }
        if (failure) {
            bool to_savepoint = true;
            try {
                auto cur = conn->cursor();
                // On PostgreSQL a failed statement blocks the transaction until it is rolled back;
                // going back to the savepoint makes it usable again.
                cur->execute(std::string("ROLLBACK TO SAVEPOINT ") + GRID_SAVEPOINT);
                cur->close();
            } catch (...) {
                to_savepoint = false;
            }
            if (to_savepoint && !applied_sql.empty()) {
                audit.add("ROLLBACK of " + std::to_string(applied_sql.size()) +
                              " grid edit(s) (a later edit failed)",
                          "txn", "rollback", std::nullopt, std::nullopt, std::nullopt);
            }
            // The savepoint can be gone, for example after a MySQL deadlock that rolled back
            // everything, or the connection may be lost. Then the whole transaction is ended, and
            // the loss of earlier work is audited if there was any.
            if (!to_savepoint) {
                detail::rollback_txn(s);
                if (held_before)
                    audit.add("ROLLBACK (automatic, due to error)", "txn", "rollback", std::nullopt,
                              std::nullopt, std::nullopt);
            } else if (!held_before) {
                // The savepoint worked, but the transaction existed only for these edits, so it is
                // ended too and the tab is not left holding an empty one.
                detail::rollback_txn(s);
            }
            // Passes through the outer catch below, which unlocks the session and flushes the
            // audit before the error leaves.
            throw SqlError(*failure);
        }
        {
            auto cur = conn->cursor();
            // This does not commit: the edits become an ordinary part of the open transaction and
            // wait for its commit or rollback.
            cur->execute(std::string("RELEASE SAVEPOINT ") + GRID_SAVEPOINT);
            cur->close();
        }
        // Added only after the release, so edits that were undone never show up in the
        // transaction's summary.
        for (const auto& q : applied_sql)
            s.add_summary(SummaryEntry{sqltext::short_form(q, 120), 1, "write"});
    } catch (...) {
        finish();
        // A failing flush is swallowed here so that it cannot replace the error the user needs to
        // see.
        quietly([&] { audit.flush(); });
        throw;
    }
    finish();
    audit.flush();
    Json out = to_json(txn_info(s));
    // Equals the number of changes sent, as one failed change would have ended the request with an
    // exception.
    out["applied"] = static_cast<std::int64_t>(applied_sql.size());
    return out;
}

}  // namespace quorvel::sqlsession
