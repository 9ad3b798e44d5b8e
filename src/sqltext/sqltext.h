// SQL text analysis for the editor: cutting a script into statements, giving each statement a
// kind, the warnings a user must confirm, the streaming test, a one-line short form, and the
// recognition of a plain single-table SELECT whose cells can be edited.
//
// Every function that reads SQL takes the Dialect it is written for, because PostgreSQL and MySQL
// cut the same text differently: in PostgreSQL `#` is an operator, block comments nest, a
// backslash is an ordinary character in '…' (unless standard_conforming_strings is off) and in
// U&'…', and $tag$ quotes text; in MySQL `#` and `-- ` start comments, a backslash escapes in
// '…' and "…" (unless NO_BACKSLASH_ESCAPES is on), `…` quotes names, /*! … */ holds statement
// text, and the mysql client's DELIMITER lines change the statement terminator.
//
// Every function here is a pure function of its arguments: no state, no I/O, no exceptions of its
// own (only std::bad_alloc can escape). All of them are safe to call from any number of threads at
// once. Text is UTF-8; invalid byte sequences are tolerated (each stray byte counts as one
// character) and never make a function read outside its input.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sqltext {

// Statement kinds, as stored in audit records and shown to users.
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kWrite = "write";
inline constexpr std::string_view kDdl = "ddl";
inline constexpr std::string_view kTxn = "txn";
inline constexpr std::string_view kOther = "other";

// Engine keys. Any other key is lexed by PostgreSQL's (standard SQL) rules and treated as an
// engine without MySQL's implicit commits and without PostgreSQL's case folding.
inline constexpr std::string_view kPostgresql = "postgresql";
inline constexpr std::string_view kMysql = "mysql";

enum class Engine : unsigned char { postgresql, mysql, other };

// The lexical rules a text is read with: the engine and the one session setting that changes
// where a string ends. A Dialect converts implicitly from an engine key, which gives that
// engine's default setting; a session that knows what the server reports passes it explicitly.
struct Dialect {
    Engine engine = Engine::postgresql;
    // Whether a backslash escapes the next character in plain '…' strings (and MySQL's "…"):
    // PostgreSQL only while standard_conforming_strings is off; MySQL unless sql_mode holds
    // NO_BACKSLASH_ESCAPES. PostgreSQL's E'…' always, and its U&'…', B'…', X'…' never, escape.
    bool backslash_escapes = false;

    Dialect() = default;
    Dialect(std::string_view engine_key);  // NOLINT: implicit on purpose
    Dialect(const std::string& engine_key) : Dialect(std::string_view(engine_key)) {}
    Dialect(const char* engine_key) : Dialect(std::string_view(engine_key)) {}

    static Dialect postgresql(bool standard_conforming_strings = true) {
        Dialect d;
        d.backslash_escapes = !standard_conforming_strings;
        return d;
    }
    static Dialect mysql(bool no_backslash_escapes = false) {
        Dialect d;
        d.engine = Engine::mysql;
        d.backslash_escapes = !no_backslash_escapes;
        return d;
    }

    bool is_mysql() const { return engine == Engine::mysql; }
    // kPostgresql, kMysql, or "other".
    std::string_view key() const;
    bool operator==(const Dialect&) const = default;
};

enum class TokenKind {
    whitespace,   // blanks, tabs, line ends and other Unicode white space
    comment,      // -- … and /* … */ (nested in PostgreSQL); MySQL: # …, "-- " …
    punctuation,  // ( ) , ; . [ ]
    keyword,      // a bare word of the keyword list; see Token::dml
    name,         // other words, quoted names, function names, qualifiers, $1 parameters
    literal,      // strings (also E'', N'', B'', X'', U&''), numbers, dollar-quoted text
    op,           // operators such as = <> :: || and any other character
    marker,       // MySQL: the /*!40101 (or /*M!100100) opening and the */ closing of an
                  // executable comment, whose inside is statement text
};

// One token of a statement. `text` points into the string given to tokenize(), so it is valid
// only as long as that string lives. `depth` counts the parentheses open around the token; an
// opening and its closing parenthesis carry the depth outside them. `dml` is set only on keyword
// tokens SELECT, INSERT, UPDATE, DELETE, UPSERT, REPLACE and MERGE.
struct Token {
    TokenKind kind = TokenKind::whitespace;
    bool dml = false;
    int depth = 0;
    std::string_view text;
};

// The editable shape of a plain single-table SELECT (see simple_select).
struct SimpleSelect {
    std::string table;            // the table reference exactly as written after FROM
    bool star = false;            // the select list holds * or a qualified star such as t.*
    std::set<std::string> plain;  // plainly listed columns, unquoted for the engine
};

// Cuts `sql` into statements at every top-level semicolon (outside literals, quoted names,
// comments, parentheses and, in a statement beginning with CREATE, outside BEGIN … END bodies).
// Each statement is returned as written, trimmed of surrounding white space, with its
// terminating semicolon and inner comments (a line comment on the same line right after the
// semicolon stays with it; other comments between statements start the next one). Statements
// made only of comments and semicolons are left out. Empty input gives an empty list.
// MySQL, as the mysql client reads a script: a DELIMITER line where a statement would begin
// (`DELIMITER //`) makes the word after it the terminator until `DELIMITER ;`, and the line
// itself is no statement. While such a terminator holds, a statement ends at it wherever it
// stands outside literals, names and comments, and it is not part of the statement's text (the
// server would not understand it); the client's \g and \G end a statement the same way. A line
// where a statement would begin that starts with "--" not followed by a blank (----, --x) is the
// client's comment and is left out of the statement.
std::vector<std::string> split(std::string_view sql, const Dialect& dialect);

// Returns `sql` with every comment removed. A comment that stood between two non-blank
// characters leaves one blank, so words never run together; literals, names and MySQL's
// executable comments (markers included) are untouched.
std::string remove_comments(std::string_view sql, const Dialect& dialect);

// Cuts `sql` into tokens in text order; concatenating their texts gives `sql` back. The views
// point into `sql` (see Token). Never fails: unterminated literals, names and comments run to
// the end of the text.
std::vector<Token> tokenize(std::string_view sql, const Dialect& dialect);

// The upper-cased text of the first token that is not white space, a comment, a marker or an
// opening parenthesis, or empty text when there is none. Only ASCII letters are upper-cased.
std::string first_word(const std::vector<Token>& tokens);

// True when an unparenthesised keyword token `upper_word` (given in upper case, e.g. "INTO" or
// "WHERE") occurs among `tokens`.
bool top_level_has(const std::vector<Token>& tokens, std::string_view upper_word);

// The kind of the first statement of `statement`: one of kRead, kWrite, kDdl, kTxn, kOther.
// Callers pass statements produced by split(); other text is handled too (empty text is kOther).
std::string classify(std::string_view statement, const Dialect& dialect);

// True when the first statement's first word is SELECT, WITH, VALUES or TABLE, i.e. when its
// result may be read through a streaming cursor.
bool streamable(std::string_view statement, const Dialect& dialect);

// The warnings the user must confirm before the first statement of `statement` runs on the
// dialect's engine, in their fixed order; empty when there is nothing to confirm.
std::vector<std::string> warnings_for(std::string_view statement, const Dialect& dialect);

// A one-line form of `text`: every run of white space (Unicode included) becomes one blank, the
// ends are trimmed, and a result longer than `limit` characters is cut to limit - 1 characters
// followed by "…". The result never holds more than `limit` characters and never ends inside a
// character. (Named short_form because `short` is a C++ keyword.)
std::string short_form(std::string_view text, std::size_t limit = 120);

// Recognises a plain single-table SELECT (no join, set operation, grouping, DISTINCT, WITH …) and
// returns its table, whether it selects * and its plainly listed columns for the dialect's engine;
// nullopt for anything else.
std::optional<SimpleSelect> simple_select(std::string_view statement, const Dialect& dialect);

// Cuts a select list into its items at commas outside quotes and parentheses; each item is
// trimmed, and the last one is always present (possibly empty). Views point into `select_list`.
std::vector<std::string_view> select_items(std::string_view select_list);

// The column name the database reports for identifier `ident` as written: "…" and `…` lose their
// quotes and their doubled quote characters; an unquoted name is lower-cased (ASCII letters only,
// as PostgreSQL folds them) for kPostgresql and kept as written otherwise.
std::string unquote(std::string_view ident, std::string_view engine);

}  // namespace quorvel::sqltext
