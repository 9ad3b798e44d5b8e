// One column table per record. Each record's stored fields are listed once, as pairs of a column
// name and a member; the select list, the row reader, the insert and the update statements are
// all made from that one list, so a field can never be read from or bound to another field's
// column (a shifted bind used to store wrong data silently). Private to the store.
//
// A table's statements are built once, when the table is made; Db::prepare then reuses their
// compiled form, so a table costs no more per call than the hand-written statements it replaces.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/timeutil.h"
#include "store/db.h"

namespace quorvel::store::columns {

// Typed reads of column `i` into a member, one per member type the records use.
inline void read_value(const Stmt& s, int i, std::int64_t& v) {
    v = s.i64(i);
}
inline void read_value(const Stmt& s, int i, int& v) {
    v = s.i32(i);
}
inline void read_value(const Stmt& s, int i, bool& v) {
    v = s.boolean(i);
}
inline void read_value(const Stmt& s, int i, std::string& v) {
    v = s.text(i);
}
inline void read_value(const Stmt& s, int i, core::Timestamp& v) {
    v = s.ts(i);
}
inline void read_value(const Stmt& s, int i, std::optional<std::string>& v) {
    v = s.opt_text(i);
}
inline void read_value(const Stmt& s, int i, std::optional<std::int64_t>& v) {
    v = s.opt_i64(i);
}
inline void read_value(const Stmt& s, int i, std::optional<core::Timestamp>& v) {
    v = s.opt_ts(i);
}

// One stored field: its column name as written in SQL (quoted where it is a keyword) and how it
// is read from a result row and bound to a statement parameter.
template <typename R>
struct Column {
    const char* name;
    void (*read)(R&, const Stmt&, int);
    void (*bind)(const R&, Stmt&, int);
};

template <auto Member>
struct MemberOf;
template <typename R, typename T, T R::*Member>
struct MemberOf<Member> {
    using Record = R;
};

// The column `name` stored in member `Member` (for example field<&Job::status>("status")).
template <auto Member>
Column<typename MemberOf<Member>::Record> field(const char* name) {
    using R = typename MemberOf<Member>::Record;
    return {name, [](R& r, const Stmt& s, int i) { read_value(s, i, r.*Member); },
            [](const R& r, Stmt& s, int i) { s.bind(i, r.*Member); }};
}

// A record's table. With `generated_id`, the first column is the row id the store assigns:
// inserts leave it out and set the record's `id` from the new row, updates name the row by it.
template <typename R>
class Table {
  public:
    Table(std::string table, std::vector<Column<R>> cols, bool generated_id = true)
        : table_(std::move(table)), cols_(std::move(cols)), generated_id_(generated_id) {
        const size_t first = generated_id_ ? 1 : 0;
        std::string names, marks, sets;
        for (size_t i = 0; i < cols_.size(); ++i) {
            list_ += (i ? ", " : "") + std::string(cols_[i].name);
            if (i < first) continue;
            names += (i > first ? ", " : "") + std::string(cols_[i].name);
            marks += i > first ? ", ?" : "?";
            sets += (i > first ? ", " : "") + std::string(cols_[i].name) + " = ?";
        }
        select_ = "SELECT " + list_ + " FROM " + table_;
        insert_ = "INSERT INTO " + table_ + " (" + names + ") VALUES (" + marks + ")";
        replace_ = "INSERT OR REPLACE INTO " + table_ + " (" + names + ") VALUES (" + marks + ")";
        if (generated_id_) update_ = "UPDATE " + table_ + " SET " + sets + " WHERE id = ?";
    }

    // "SELECT <every column> FROM <table>", for a query to continue with WHERE / ORDER BY.
    const std::string& select() const { return select_; }
    // The column list with each name prefixed ("l." gives "l.id, l.user_id, ..."), for joins.
    std::string columns(const std::string& prefix) const {
        std::string out;
        for (size_t i = 0; i < cols_.size(); ++i) out += (i ? ", " : "") + prefix + cols_[i].name;
        return out;
    }
    size_t size() const { return cols_.size(); }

    // The record in the current row, whose first columns are this table's list in order.
    R read(const Stmt& s) const {
        R r;
        for (size_t i = 0; i < cols_.size(); ++i) cols_[i].read(r, s, static_cast<int>(i));
        return r;
    }
    std::vector<R> read_all(Stmt& s) const {
        std::vector<R> out;
        while (s.step()) out.push_back(read(s));
        return out;
    }

    // The row with this generated id, if there is one.
    std::optional<R> find(std::int64_t id) const {
        auto s = Db::current().prepare(select_ + " WHERE id = ?");
        s.bind(1, id);
        if (!s.step()) return std::nullopt;
        return read(s);
    }
    // Inserts a record not stored yet (id 0); otherwise writes every column of its row.
    void save(R& r) const {
        if (r.id == 0)
            insert(r);
        else
            update(r);
    }

    // Inserts every column (the generated id left out, then set on `r`).
    void insert(R& r) const {
        run_all(insert_, r, 0);
        if constexpr (requires { r.id; })
            if (generated_id_) r.id = Db::current().last_insert_id();
    }
    // Inserts, replacing the row with the same key (tables whose key is not generated).
    void replace(const R& r) const { run_all(replace_, r, 0); }
    // Writes every column of the row named by r.id.
    void update(const R& r) const {
        auto s = Db::current().prepare(update_);
        const int n = bind_columns(s, r);
        if constexpr (requires { r.id; }) s.bind(n + 1, r.id);
        s.run();
    }

  private:
    int bind_columns(Stmt& s, const R& r) const {
        int param = 0;
        for (size_t i = generated_id_ ? 1 : 0; i < cols_.size(); ++i) cols_[i].bind(r, s, ++param);
        return param;
    }
    void run_all(const std::string& sql, const R& r, int) const {
        auto s = Db::current().prepare(sql);
        bind_columns(s, r);
        s.run();
    }

    std::string table_;
    std::vector<Column<R>> cols_;
    bool generated_id_;
    std::string list_, select_, insert_, replace_, update_;
};

}  // namespace quorvel::store::columns
