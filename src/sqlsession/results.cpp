// The one JSON writer of the editor's typed results: the run result with its statement results,
// the transaction information and the summary entries.
//
// Members are written in the order of their names, as a JSON document of the same members would
// be dumped; the page and the tests read the answers by name, and byte-equal answers keep the
// earlier recordings and comparisons valid. The grid of a statement is already JSON text (written
// row by row while the rows were fetched) and is copied in as it stands.
#include <charconv>
#include <nlohmann/json.hpp>

#include "sqlsession/sqlsession.h"
#include "sqlsession/value_format.h"

namespace quorvel::sqlsession {

namespace {

// Writes the members of one object, each introduced by its name; the caller writes them in the
// order of their names.
class Members {
  public:
    explicit Members(std::string& out) : out_(out) { out_ += '{'; }
    Members(const Members&) = delete;
    std::string& operator[](std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;  // member names are plain ASCII words
        out_ += "\":";
        return out_;
    }
    void end() { out_ += '}'; }

  private:
    std::string& out_;
    bool first_ = true;
};

void put_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void put_bool(std::string& out, bool b) {
    out += b ? "true" : "false";
}

void put_optional_int(std::string& out, const std::optional<std::int64_t>& v) {
    if (v)
        put_int(out, *v);
    else
        out += "null";
}

void put_index_map(std::string& out, const std::map<std::string, int>& m) {
    out += '{';
    bool first = true;
    for (const auto& [name, index] : m) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
        out += ':';
        put_int(out, index);
    }
    out += '}';
}

void put_summary(std::string& out, const std::vector<SummaryEntry>& entries) {
    out += '[';
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        write_json(out, entries[i]);
    }
    out += ']';
}

void put_edit(std::string& out, const GridEdit& e) {
    Members m(out);
    put_index_map(m["cols"], e.cols);
    put_index_map(m["pk"], e.pk);
    append_json_string(m["schema"], e.schema);
    append_json_string(m["table"], e.table);
    m.end();
}

void put_result(std::string& out, const StatementResult& r) {
    const bool failed = r.error.has_value();
    const Grid* g = r.grid ? &*r.grid : nullptr;
    Members m(out);
    if (!failed && !g) put_optional_int(m["affected"], r.affected);
    if (failed || r.cancelled) put_bool(m["cancelled"], r.cancelled);
    if (g) {
        std::string& o = m["columns"];
        o += '[';
        for (size_t i = 0; i < g->columns.size(); ++i) {
            if (i) o += ',';
            append_json_string(o, g->columns[i]);
        }
        o += ']';
    }
    if (!failed && r.committed) put_bool(m["committed"], true);
    put_int(m["duration_ms"], r.duration_ms);
    if (g && g->edit.edit) put_edit(m["edit"], *g->edit.edit);
    if (g && !g->edit.edit && g->edit.note) append_json_string(m["edit_note"], *g->edit.note);
    if (failed) append_json_string(m["error"], *r.error);
    if (failed && r.error_at) {
        Members at(m["error_at"]);
        put_int(at["column"], r.error_at->column);
        put_int(at["line"], r.error_at->line);
        at.end();
    }
    if (r.implicit_commit) put_int(m["implicit_commit"], *r.implicit_commit);
    append_json_string(m["kind"], r.kind);
    if (!r.messages.empty()) {
        std::string& o = m["messages"];
        o += '[';
        for (size_t i = 0; i < r.messages.size(); ++i) {
            if (i) o += ',';
            append_json_string(o, r.messages[i]);
        }
        o += ']';
    }
    if (!failed && r.cancelled) append_json_string(m["note"], CANCEL_NOTE);
    if (failed) put_bool(m["rolled_back_pending"], r.rolled_back_pending);
    if (g) {
        put_int(m["row_count"], g->row_count);
        m["rows"] += g->rows_json.empty() ? "[]" : g->rows_json;
    }
    append_json_string(m["sql"], r.sql);
    if (g) put_bool(m["truncated"], g->truncated);
    m.end();
}

}  // namespace

void write_json(std::string& out, const SummaryEntry& e) {
    Members m(out);
    put_optional_int(m["affected"], e.affected);
    append_json_string(m["kind"], e.kind);
    append_json_string(m["sql"], e.sql);
    m.end();
}

void write_json(std::string& out, const RunResult& r, bool ok) {
    size_t grids = 0;
    for (const auto& res : r.results)
        if (res.grid) grids += res.grid->rows_json.size();
    out.reserve(out.size() + grids + 1024);
    Members m(out);
    put_bool(m["in_txn"], r.txn.in_txn);
    if (ok) put_bool(m["ok"], true);
    std::string& o = m["results"];
    o += '[';
    for (size_t i = 0; i < r.results.size(); ++i) {
        if (i) o += ',';
        put_result(o, r.results[i]);
    }
    o += ']';
    if (r.txn.in_txn) {
        put_int(m["txn_expires_in"], r.txn.expires_in);
        put_summary(m["txn_summary"], r.txn.summary);
    }
    m.end();
}

std::string to_json_text(const RunResult& r, bool ok) {
    std::string out;
    write_json(out, r, ok);
    return out;
}

Json to_json(const RunResult& r) {
    return Json::parse(to_json_text(r, false));
}

Json to_json(const SummaryEntry& e) {
    std::string out;
    write_json(out, e);
    return Json::parse(out);
}

Json to_json(const std::vector<SummaryEntry>& entries) {
    Json a = Json::array();
    for (const auto& e : entries) a.push_back(to_json(e));
    return a;
}

Json to_json(const TxnInfo& t) {
    if (!t.in_txn) return Json{{"in_txn", false}};
    return Json{
        {"in_txn", true}, {"txn_summary", to_json(t.summary)}, {"txn_expires_in", t.expires_in}};
}

}  // namespace quorvel::sqlsession
