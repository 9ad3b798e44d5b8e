// The contract between the program and target databases (the customers' PostgreSQL and
// MySQL/MariaDB servers). Every contact with a target goes through a driver made by
// `driver_for`: it opens connections, reads the catalog, describes one table for grid editing,
// updates one row by key, limits and cancels running statements, creates, drops and swaps
// databases, and builds the command lines of the engine's dump and restore programs.
//
// Connections are never pooled. Catalog and administrative calls open a short-lived connection
// of their own (`short_conn`) that is always rolled back and closed; editor sessions and exports
// own the connection `connect` gives them until they close it.
//
// Errors: `DriverError` only for a failed connection attempt, an unknown engine and a missing
// client program; everything a server or client library reports on an open connection is a
// `TargetError` carrying the engine's code (SQLSTATE or MySQL error number).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "dbdrivers/value.h"

namespace quorvel::store {
struct Connection;
}

namespace quorvel::dbdrivers {

// Connect time-out, in seconds, of every target connection and of the PostgreSQL child programs.
inline constexpr int CONNECT_TIMEOUT = 10;

// Row cap of `schema`.
inline constexpr size_t SCHEMA_MAX_TABLES = 5000;

// Target connections sign in with the login of their record and nothing else: never with
// credentials, service files or TLS keys of the account the server runs as. The client libraries
// and programs look for those in the environment (PGPASSWORD, PGSERVICE, MYSQL_PWD, ...) and in
// the home folder (~/.pgpass, ~/.postgresql/, ~/.my.cnf, ~/.mylogin.cnf).
//
// Removes every PG* variable and the MySQL client variables from this process's environment.
// Called once at program start, before any thread runs (the environment is not thread-safe).
void isolate_client_environment();
// An empty folder, made once per process (mode 0700), that stands for the home folder of the
// client libraries and programs; it holds one empty file "pgpass" given to libpq as its password
// file. The TLS file names libpq would look for do not exist in it.
const std::string& client_home();

// What a driver needs to know about one target server, copied from the connection record.
// `password` is the decrypted stored password (absent when none is stored).
struct ConnInfo {
    std::string engine;  // "postgresql" or "mysql"
    std::string host;
    int port = 0;
    std::string username;
    std::optional<std::string> password;
    std::string default_db;
    std::string name;  // the record's display name (messages only)
};

// The driver's view of a connection record, its password decrypted (throws what the record's
// decryption throws when the key is missing or wrong).
ConnInfo conn_info(const store::Connection& c);

// The driver layer's failure; what() is one line for the user.
class DriverError : public core::Error {
  public:
    explicit DriverError(const std::string& message)
        : core::Error(message, core::codes::driver_error, 400) {}
    const char* type_name() const noexcept override { return "DriverError"; }
};

// A statement failure on an open connection. `code` is the five-character SQLSTATE for
// PostgreSQL ("57014"), the decimal error number for MySQL ("1317"); empty when the library
// gave none. `number` is the MySQL error number (0 for PostgreSQL). what() is the message as the
// library gives it; show it through `error_text`. Not a refusal: a view that expects a statement
// to fail names this type; elsewhere it is an internal failure.
class TargetError : public core::Error {
  public:
    TargetError(std::string engine, std::string code, int number, const std::string& message)
        : core::Error(message, core::codes::target_error, 500),
          engine_(std::move(engine)),
          code_(std::move(code)),
          number_(number) {}
    const std::string& engine() const { return engine_; }
    const std::string& code() const { return code_; }
    int number() const { return number_; }
    // Where in the statement text the server placed the error: a 1-based character position,
    // 0 when the server gave none (PostgreSQL only).
    int position() const { return position_; }
    void set_position(int p) { position_ = p; }

    const char* type_name() const noexcept override { return "TargetError"; }

  private:
    std::string engine_;
    std::string code_;
    int number_;
    int position_ = 0;
};

// The message to show for any error: for a MySQL error "({number}) {message}", for everything
// else the message with surrounding white space removed. Thread-safe.
std::string error_text(const std::exception& e);

// Marker for "connect without selecting any database" (MySQL only).
struct NoDb {};
inline constexpr NoDb NO_DB{};

// The database argument of `connect` and `short_conn`: absent (the record's default), a name,
// or NO_DB. An empty name counts as absent.
class DbChoice {
  public:
    DbChoice() = default;
    DbChoice(NoDb) : no_db_(true) {}
    DbChoice(std::string name) : name_(std::move(name)) {}
    DbChoice(const char* name) : name_(name) {}
    bool is_no_db() const { return no_db_; }
    // The name when one was given and is not empty.
    std::optional<std::string> name() const {
        if (no_db_ || name_.empty()) return std::nullopt;
        return name_;
    }

  private:
    bool no_db_ = false;
    std::string name_;
};

// One column of a result set. `type_name` is the library's type name ("int4", "numeric",
// "VARCHAR"), `type_code` its type number (PostgreSQL type OID, MySQL field type), `kind` the
// kind that non-null cells of the column take (for arrays Kind::Array).
struct Column {
    std::string name;
    std::string type_name;
    uint32_t type_code = 0;
    Kind kind = Kind::Text;
};

class TargetConnection;

// A cursor runs one statement at a time on its connection and hands out its rows. A cursor is
// used by one thread at a time. Close cursors before their connection; one that outlives it
// fails cleanly (TargetError "connection already closed", code 08003 / 2006), though rows of a
// buffered result already received stay readable. Every method that talks to the server throws
// TargetError on failure.
class TargetCursor {
  public:
    virtual ~TargetCursor() = default;

    // Runs one statement. Without parameters the text goes to the server unchanged (percent
    // signs and question marks are no placeholders). With parameters, the placeholders are `%s`,
    // bound in order (PostgreSQL sends them apart from the text as numbered parameters; MySQL
    // writes each one in as an escaped literal; a literal percent sign is then written `%%`).
    // Streaming cursors take no parameters. Any result of a previous statement on this cursor
    // is discarded first. PostgreSQL refuses COPY through the client (0A000) and stays usable.
    virtual void execute(const std::string& sql) = 0;
    virtual void execute(const std::string& sql, const std::vector<Value>& params) = 0;

    // The result's columns; absent when the last statement returned no result set.
    virtual const std::optional<std::vector<Column>>& description() const = 0;

    // The next row, or nothing at the end (or when there is no result set).
    virtual std::optional<Row> fetch_one() = 0;
    // Up to n rows (fewer at the end; none past it).
    virtual std::vector<Row> fetch_many(size_t n) = 0;
    // Every remaining row.
    virtual std::vector<Row> fetch_all() = 0;
    // Hands up to n rows in order to `each`, which may keep nothing of the row past its call
    // (the cursor may decode the next row into it). Returns how many rows it handed over.
    // Cheaper than fetch_many for rows that are written out at once, and a streaming cursor
    // hands over the rows it has while later ones are still on their way.
    virtual size_t fetch_each(size_t n, const std::function<void(const Row&)>& each);

    // Rows the last statement affected or returned; -1 when the library does not know (a
    // streamed result before its end; after the end, the number of rows it gave).
    virtual int64_t row_count() const = 0;

    // Releases the result. Idempotent; never throws.
    virtual void close() noexcept = 0;

    // Tells the cursor that the caller means to fetch up to `rows` more rows of the current
    // result. A streaming cursor may then ask the server for its next portion (never past those
    // rows) while the caller handles the current one; an error in that portion is thrown by the
    // fetch that reaches it, and other statements on the connection wait for the portion first.
    // Cursors that read results whole ignore it. Not thread-safe (like the fetches).
    // Called before execute, it lets a streaming cursor send the statement and its first
    // portions (up to `rows`) at once, so that rows start coming back after one round trip.
    virtual void read_ahead(int64_t rows) { (void)rows; }
};

// An open connection in transaction mode (a transaction begins with the first statement and
// nothing is committed unless commit() is called), or in autocommit mode when made by
// `connect_autocommit`. Used by one thread at a time, except that the driver's `cancel` may be
// called from another thread while a statement runs. Destroying it closes it.
class TargetConnection {
  public:
    virtual ~TargetConnection() = default;

    // A plain cursor whose results are read whole into memory. The connection owns no cursor:
    // the caller closes it before closing the connection.
    virtual std::unique_ptr<TargetCursor> cursor() = 0;

    // Throw TargetError on failure.
    virtual void commit() = 0;
    virtual void rollback() = 0;
    // Rolls back without waiting for the server's answer where the driver can (the answer is
    // read before the connection's next statement); failures are not reported. For ending a
    // transaction whose outcome nobody waits for.
    virtual void rollback_nowait() noexcept {
        try {
            rollback();
        } catch (...) {
        }
    }

    // Closes the connection; idempotent, never throws. Statements after it throw TargetError.
    virtual void close() noexcept = 0;
    virtual bool closed() const = 0;

    // "postgresql" or "mysql".
    virtual const std::string& engine() const = 0;

    // PostgreSQL: the server version number libpq reports (major * 10000 + minor); MySQL: the
    // server's version as mysql_get_server_version gives it.
    virtual int server_version() const = 0;

    // Whether the server reports an open transaction on this connection after the last
    // statement (MySQL: the status flag of its last answer, which also tells when the server
    // committed on its own); nothing when the driver cannot tell. Never talks to the server.
    virtual std::optional<bool> transaction_open() const { return std::nullopt; }

    // The server's messages since the last call, oldest first, one line each ("NOTICE: ...",
    // "Warning 1265: ..."): PostgreSQL notices as they arrive, MySQL warnings of the last
    // statement (read with SHOW WARNINGS when it reported any). At most MESSAGE_LIMIT are kept.
    // Call it only between statements. Failures are not reported.
    virtual std::vector<std::string> take_messages() { return {}; }

    // Switches autocommit on or off for the following statements, for statements the server
    // refuses inside a transaction block. Only with no transaction open. Throws TargetError.
    virtual void set_autocommit(bool on) = 0;

    // Whether a backslash escapes the next character inside a plain quoted string on this
    // connection, as the server last reported it: PostgreSQL while standard_conforming_strings is
    // off, MySQL unless sql_mode holds NO_BACKSLASH_ESCAPES. The client library updates what it
    // reports as answers arrive, so only the connection's current user may ask.
    virtual bool backslash_escapes() const { return engine() == "mysql"; }
};

// Most server messages kept per statement.
inline constexpr size_t MESSAGE_LIMIT = 200;

// Scope that holds one short-lived connection: on leaving it rolls back (ignoring failures) and
// closes the connection, whether the body ended normally or by an exception, which passes on
// unchanged. Movable, not copyable.
class ShortConnection {
  public:
    explicit ShortConnection(std::unique_ptr<TargetConnection> conn) : conn_(std::move(conn)) {}
    ShortConnection(ShortConnection&&) = default;
    ShortConnection& operator=(ShortConnection&&) = delete;
    ~ShortConnection();
    TargetConnection& operator*() const { return *conn_; }
    TargetConnection* operator->() const { return conn_.get(); }
    TargetConnection& get() const { return *conn_; }

  private:
    std::unique_ptr<TargetConnection> conn_;
};

// One table or view of the schema tree.
struct SchemaColumn {
    std::string name;
    std::string type;
    bool nullable = false;
};
struct SchemaEntry {
    std::string schema;  // for MySQL the database
    std::string name;
    std::string type;  // "view" or "table"
    std::vector<SchemaColumn> columns;
};

// Description of one ordinary table for grid editing.
struct TableColumn {
    std::string name;
    std::string type;  // declared type ("character varying(50)", "int unsigned")
    bool editable = false;
};
struct TableMeta {
    std::string schema;  // as the catalog spells it
    std::string name;
    std::vector<std::string> pk;       // primary-key columns in column-position order
    std::vector<TableColumn> columns;  // every column in column-position order

    // The column of that exact name, or null.
    const TableColumn* column(const std::string& name) const;
};

// Result of grid_update: the affected-row count and the statement with its values written in.
struct GridUpdate {
    int64_t affected = 0;
    std::string sql;
};

// A child program to start: argv (program path first), environment = the process's own
// environment with `env` set on top, and the temporary option file holding the password that
// the caller must delete once the program has ended (MySQL only).
struct ChildCommand {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::optional<std::string> option_file;
};

// A client program that a dump or restore command line starts, as the driver asks for it. The
// driver does not search the disk: the caller has the tools layer find a copy
// (tools::find_program) and passes the ClientProgram back, so the drivers stay below `tools`.
struct ProgramRequest {
    enum class Family { postgresql, mysql };
    Family family = Family::postgresql;
    // PostgreSQL: exactly one name. MySQL: names in order of preference; the first one that has
    // any copy is taken.
    std::vector<std::string> names;
    // PostgreSQL: the server's major version; the oldest copy at least that new is chosen, the
    // newest copy when there is none (or when this is absent).
    std::optional<int> server_major;
    // Long options (without their dashes) to ask the found copy's --help about.
    std::vector<std::string> ask_options;
};

// The copy found for a ProgramRequest.
struct ClientProgram {
    std::string path;
    // Those of the request's ask_options that the copy lists in its --help.
    std::vector<std::string> options;
    bool knows(const std::string& option) const {
        for (const auto& o : options)
            if (o == option) return true;
        return false;
    }
};

// The contract every engine's driver fulfils. A driver holds only the copied ConnInfo; drivers
// share nothing, so any thread may make and use one. Operations that open their own connection
// close it before returning, on every path.
class BaseDriver {
  public:
    explicit BaseDriver(ConnInfo info) : info_(std::move(info)) {}
    virtual ~BaseDriver() = default;
    BaseDriver(const BaseDriver&) = delete;
    BaseDriver& operator=(const BaseDriver&) = delete;

    const ConnInfo& info() const { return info_; }
    virtual const std::string& engine() const = 0;
    // Database names that list_databases leaves out.
    virtual const std::vector<std::string>& system_databases() const = 0;
    // File-name ending of a dump made by dump_command (".dump", ".sql").
    virtual const std::string& dump_ext() const = 0;

    // Opens a connection in transaction mode, owned by the caller. Throws DriverError with the
    // library's message when the attempt fails (no connection remains).
    virtual std::unique_ptr<TargetConnection> connect(const DbChoice& db = {}) = 0;

    // A short-lived connection scope (see ShortConnection). Throws DriverError like connect.
    ShortConnection short_conn(const DbChoice& db = {});

    // Sets the per-statement time limit of the connection for the rest of its life and commits.
    // Throws TargetError.
    virtual void apply_timeout(TargetConnection& conn, int seconds) = 0;

    // Asks the server to stop the statement running on `conn`; meant to be called from another
    // thread while that statement runs (the caller keeps the connection object alive meanwhile).
    // Returns once the request was sent; the statement then fails on its own thread with the
    // engine's cancel code (57014 / 1317). Does nothing for a closed connection. MySQL: opens a
    // second connection for KILL QUERY; DriverError when it cannot be opened, TargetError when
    // the kill fails.
    virtual void cancel(TargetConnection& conn) = 0;

    // Server version text ("select version()") on a short connection to the default database.
    std::string test();

    // Database names in the server's order without system_databases(); short connection to the
    // default database.
    std::vector<std::string> list_databases();

    // Tables and views of `database` with their columns, at most `max_tables` entries.
    std::vector<SchemaEntry> schema(const std::string& database,
                                    size_t max_tables = SCHEMA_MAX_TABLES);

    // Describes the ordinary table named by `table_text` (as a user writes it, optionally
    // schema-qualified and quoted) in `database`; nothing for a view, a materialised view or a
    // name that matches no table. Short connection.
    std::optional<TableMeta> table_meta(const std::string& database, const std::string& table_text);

    // Runs, on `conn` (inside its transaction), one UPDATE of meta's table that sets `set` and
    // selects the row by equality on `key`; both are ordered. Returns the affected-row count and
    // the statement text with the values written in as literals (for the audit log).
    // Throws TargetError.
    GridUpdate grid_update(TargetConnection& conn, const TableMeta& meta, const NamedValues& set,
                           const NamedValues& key);
    // The statement grid_update would run, rendered for the log, without running it.
    virtual std::string render_grid_update(TargetConnection& conn, const TableMeta& meta,
                                           const NamedValues& set, const NamedValues& key) = 0;
    // True when the row selected by `key` exists (on `conn`, inside its transaction).
    bool grid_row_exists(TargetConnection& conn, const TableMeta& meta, const NamedValues& key);

    virtual bool database_exists(const std::string& name) = 0;
    // Throw TargetError (e.g. the database already exists / cannot be dropped).
    virtual void create_database(const std::string& name) = 0;
    // Nothing happens when it does not exist.
    virtual void drop_database(const std::string& name) = 0;

    // A cursor whose rows come from the server in portions as they are fetched (for SELECT,
    // WITH, TABLE and VALUES statements). PostgreSQL: a named server-side cursor in the current
    // transaction; MySQL: an unbuffered result, during which the connection runs nothing else.
    virtual std::unique_ptr<TargetCursor> stream_cursor(TargetConnection& conn) = 0;
    // Stops reading a streamed result before its end and closes the cursor. Returns true when
    // the connection had to be closed to do so (MySQL; the caller reconnects), false when it
    // stays usable (PostgreSQL). Never reads the remaining rows.
    virtual bool abandon_stream(TargetConnection& conn, TargetCursor& cursor) = 0;

    // The programs the dump and restore command lines start. PostgreSQL's dump request connects
    // briefly to learn the server's major version (DriverError when that fails).
    virtual ProgramRequest dump_program() = 0;
    virtual ProgramRequest restore_program() = 0;
    // Command lines of the engine's dump and restore programs around the found `program` (see
    // tools::dump_command, which finds it); they start nothing.
    virtual ChildCommand dump_command(const std::string& database, const std::string& out_path,
                                      const ClientProgram& program) = 0;
    virtual ChildCommand restore_command(const std::string& database, const std::string& in_path,
                                         bool keep_owner, const ClientProgram& program) = 0;

    // PostgreSQL only (the MySQL driver throws std::logic_error): the server version number
    // (major * 10000 + minor) from a short connection to `postgres`; an autocommit connection;
    // the rename swap of an overwrite restore (ends other clients of both databases first).
    virtual int server_version_num();
    virtual std::unique_ptr<TargetConnection> connect_autocommit(const DbChoice& db = {});
    virtual void swap_databases(const std::string& live, const std::string& incoming,
                                const std::string& keep_as);

  protected:
    // Engine hooks of the base operations.
    virtual std::string version_sql() const { return "select version()"; }
    virtual std::string databases_sql() const = 0;
    virtual std::string tables_sql() const = 0;
    virtual std::string columns_sql() const = 0;
    virtual std::vector<Value> catalog_params(const std::string& database) const = 0;
    virtual std::optional<TableMeta> read_table_meta(TargetConnection& conn,
                                                     const std::string& table_text) = 0;
    struct Statement {
        std::string sql;
        std::vector<Value> params;
    };
    virtual Statement update_statement(const TableMeta& meta, const NamedValues& set,
                                       const NamedValues& key) const = 0;
    virtual Statement exists_statement(const TableMeta& meta, const NamedValues& key) const = 0;

    ConnInfo info_;
};

// A new driver for the record's engine ("postgresql" or "mysql"); DriverError
// "Unknown database type: {engine}" for any other. The caller owns it.
std::unique_ptr<BaseDriver> driver_for(const ConnInfo& info);

// Identifier quoting: PostgreSQL in double quotes, MySQL in backquotes, inner quote characters
// doubled. `for_params` (MySQL) also doubles every percent sign, for statements with parameters.
std::string quote_pg_ident(const std::string& name);
std::string quote_my_ident(const std::string& name, bool for_params);

}  // namespace quorvel::dbdrivers
