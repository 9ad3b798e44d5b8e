// How a statement meets the tab's held transaction on its engine: MySQL commits the open
// transaction on its own before (and after) DDL and a few administrative statements, and
// PostgreSQL refuses some maintenance statements inside a transaction block. The batch check
// uses this to warn or refuse before anything runs; the batch runner uses it to run such
// PostgreSQL statements outside a transaction and to ask a MySQL connection afterwards whether
// its transaction survived.
#include <algorithm>
#include <cctype>

#include "sqlsession/sqlsession.h"
#include "sqltext/sqltext.h"

namespace quorvel::sqlsession {

namespace {

using sqltext::TokenKind;

// The first `n` bare words of the statement, upper-cased (quoted names and literals end the
// list: they never start one of the statements looked for here).
std::vector<std::string> leading_words(const std::string& sql, const sqltext::Dialect& dialect,
                                       size_t n) {
    std::vector<std::string> out;
    // The first words stand near the start: a long statement (a big INSERT) is not lexed whole.
    const std::string_view head = std::string_view(sql).substr(0, 4096);
    for (const auto& t : sqltext::tokenize(head, dialect)) {
        if (t.kind == TokenKind::whitespace || t.kind == TokenKind::comment) continue;
        if (t.kind != TokenKind::keyword && t.kind != TokenKind::name) break;
        if (t.text.empty() || t.text[0] == '"' || t.text[0] == '`') break;
        std::string w(t.text);
        for (auto& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back(std::move(w));
        if (out.size() >= n) break;
    }
    return out;
}

bool has_word(const std::vector<std::string>& words, const char* w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

TxnEffect mysql_effect(const std::vector<std::string>& w) {
    if (w.empty()) return TxnEffect::none;
    const std::string& a = w[0];
    const std::string b = w.size() > 1 ? w[1] : "";
    if (a == "CREATE" || a == "DROP")
        return b == "TEMPORARY" ? TxnEffect::none : TxnEffect::implicit_commit;
    if (a == "ALTER" || a == "RENAME" || a == "TRUNCATE" || a == "GRANT" || a == "REVOKE" ||
        a == "FLUSH" || a == "RESET" || a == "INSTALL" || a == "UNINSTALL" || a == "OPTIMIZE" ||
        a == "REPAIR" || a == "ANALYZE" || a == "CACHE")
        return TxnEffect::implicit_commit;
    if ((a == "LOCK" || a == "UNLOCK") && (b == "TABLES" || b == "TABLE"))
        return TxnEffect::implicit_commit;
    if (a == "CHECK" && b == "TABLE") return TxnEffect::implicit_commit;
    if (a == "LOAD" && b == "INDEX") return TxnEffect::implicit_commit;
    if (a == "SET" && b == "PASSWORD") return TxnEffect::implicit_commit;
    if ((a == "START" || a == "STOP") && (b == "SLAVE" || b == "REPLICA"))
        return TxnEffect::implicit_commit;
    if (a == "CHANGE" && (b == "MASTER" || b == "REPLICATION")) return TxnEffect::implicit_commit;
    return TxnEffect::none;
}

TxnEffect postgres_effect(const std::vector<std::string>& w) {
    if (w.empty()) return TxnEffect::none;
    const std::string& a = w[0];
    const std::string b = w.size() > 1 ? w[1] : "";
    if (a == "VACUUM") return TxnEffect::no_transaction;
    if (a == "CREATE" || a == "DROP") {
        if (b == "DATABASE" || b == "TABLESPACE") return TxnEffect::no_transaction;
        if (b == "SUBSCRIPTION" && a == "CREATE") return TxnEffect::no_transaction;
        if ((b == "INDEX" || (b == "UNIQUE" && w.size() > 2 && w[2] == "INDEX")) &&
            has_word(w, "CONCURRENTLY"))
            return TxnEffect::no_transaction;
    }
    if (a == "REINDEX") {
        if (has_word(w, "CONCURRENTLY") || b == "DATABASE" || b == "SYSTEM")
            return TxnEffect::no_transaction;
    }
    if (a == "ALTER" && b == "SYSTEM") return TxnEffect::no_transaction;
    if (a == "CLUSTER" && w.size() == 1) return TxnEffect::no_transaction;
    if (a == "DISCARD" && b == "ALL") return TxnEffect::no_transaction;
    return TxnEffect::none;
}

// "VACUUM", "CREATE INDEX CONCURRENTLY", "DROP DATABASE": the words that name the statement.
std::string statement_name(const std::vector<std::string>& w) {
    std::string out;
    for (size_t i = 0; i < w.size() && i < 3; ++i) {
        if (i == 2 && w[i] != "CONCURRENTLY" && w[i] != "INDEX") break;
        if (i == 1 && (w[0] == "VACUUM" || w[0] == "CLUSTER")) break;
        if (!out.empty()) out += ' ';
        out += w[i];
    }
    return out;
}

}  // namespace

TxnEffect txn_effect(const std::string& statement, const std::string& engine) {
    auto words = leading_words(statement, engine, 6);
    if (engine == sqltext::kMysql) return mysql_effect(words);
    if (engine == sqltext::kPostgresql) return postgres_effect(words);
    return TxnEffect::none;
}

std::string implicit_commit_cause(const std::string& statement, const std::string& kind) {
    if (kind == sqltext::kDdl) return "DDL";
    auto words = leading_words(statement, sqltext::Dialect::mysql(), 2);
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out.empty() ? "the statement" : out;
}

std::string held_refusal(const std::string& statement) {
    return "Commit or roll back first: " +
           statement_name(leading_words(statement, sqltext::Dialect::postgresql(), 6)) +
           " cannot run inside a transaction.";
}

std::vector<Warning> check_held(const SqlSession* s, std::int64_t connection_id,
                                const std::string& database,
                                const std::vector<std::string>& statements,
                                const std::vector<std::string>& kinds, const std::string& engine) {
    std::vector<Warning> out;
    // A session on another connection or database is replaced (or the switch refused): what it
    // holds does not meet these statements.
    bool same = s && s->connection_id == connection_id && s->database == database;
    size_t held = same ? s->summary().size() : 0;
    for (size_t i = 0; i < statements.size(); ++i) {
        const std::string& st = statements[i];
        const std::string kind = i < kinds.size() ? kinds[i] : sqltext::classify(st, engine);
        TxnEffect eff = txn_effect(st, engine);
        if (eff == TxnEffect::no_transaction && held > 0) throw SqlError(held_refusal(st));
        if (eff == TxnEffect::implicit_commit) {
            if (held > 0) {
                out.push_back(
                    Warning{sqltext::short_form(st, 120),
                            "MySQL commits the " + std::to_string(held) + " held change" +
                                (held == 1 ? "" : "s") +
                                " of this tab before running this statement: they can no longer be "
                                "rolled back."});
            }
            held = 0;  // the statement itself is committed at once as well
            continue;
        }
        if (eff == TxnEffect::no_transaction) continue;  // runs outside, holds nothing
        if (kind != sqltext::kRead) ++held;
    }
    return out;
}

}  // namespace quorvel::sqlsession
