// The engine-independent half of every driver: catalog reads on short connections, the schema
// tree, grid updates through the engine's statement hooks, and `driver_for`.
#include "dbdrivers/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "dbdrivers/mysql.h"
#include "dbdrivers/postgres.h"
#include "store/records.h"

// POSIX leaves the declaration of `environ` to the program.
extern char** environ;

namespace quorvel::dbdrivers {

ConnInfo conn_info(const store::Connection& c) {
    ConnInfo ci;
    ci.engine = c.engine;
    ci.host = c.host;
    ci.port = c.port;
    ci.username = c.username;
    ci.password = c.password();
    ci.default_db = c.default_db;
    ci.name = c.name;
    return ci;
}

// Removes the variables from which the PostgreSQL and MySQL client libraries and programs take
// defaults, so that settings inherited by this process cannot alter a connection. It changes the
// process environment, so it must not run while another thread reads or changes it.
void isolate_client_environment() {
    static const char* const mysql_names[] = {
        "MYSQL_PWD",    "MYSQL_HOST", "MYSQL_TCP_PORT", "MYSQL_UNIX_PORT", "MYSQL_TEST_LOGIN_FILE",
        "MARIADB_HOME", "MYSQL_HOME"};
    // Names are gathered first and removed afterwards, because unsetenv alters the very array this
    // loop walks.
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        std::string name = kv.substr(0, kv.find('='));
        if (name.rfind("PG", 0) == 0) names.push_back(name);
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
    for (const char* n : mysql_names) ::unsetenv(n);
}

// Creates the folder on the first call and gives the same path from then on. If creation throws,
// call_once does not count the call as done, so the next caller tries again.
const std::string& client_home() {
    static std::once_flag once;
    static std::string home;
    std::call_once(once, [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-client-XXXXXX";
        // mkdtemp replaces the X's inside `tmpl` itself and makes the folder accessible to its
        // owner only, so `tmpl` holds the real path afterwards.
        if (!::mkdtemp(tmpl.data()))
            throw DriverError("Cannot create a private client folder: " +
                              std::string(std::strerror(errno)));
        int fd = ::open((tmpl + "/pgpass").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0)
            throw DriverError("Cannot create an empty password file: " +
                              std::string(std::strerror(errno)));
        ::close(fd);
        // Set last, so the path is published only once both the folder and the empty password file
        // exist.
        home = tmpl;
    });
    return home;
}

// Fetches in batches of at most 256, so only one batch is held here at a time: 600 rows are asked
// for as 256, 256 and 88. A short batch does not end the loop, only an empty one does, so a result
// below `n` means that the rows ran out.
size_t TargetCursor::fetch_each(size_t n, const std::function<void(const Row&)>& each) {
    size_t done = 0;
    while (done < n) {
        auto part = fetch_many(std::min<size_t>(n - done, 256));
        if (part.empty()) break;
        for (const auto& row : part) each(row);
        done += part.size();
    }
    return done;
}

ShortConnection BaseDriver::short_conn(const DbChoice& db) {
    return ShortConnection(connect(db));
}

std::string BaseDriver::test() {
    auto conn = short_conn();
    auto cur = conn->cursor();
    cur->execute(version_sql());
    auto row = cur->fetch_one();
    cur->close();
    // An answer without a row or a column gives an empty text, not an error; failures to connect
    // or execute are not caught here.
    if (!row || row->empty()) return "";
    return (*row)[0].param_text();
}

std::vector<std::string> BaseDriver::list_databases() {
    auto conn = short_conn();
    auto cur = conn->cursor();
    cur->execute(databases_sql());
    const auto& hidden = system_databases();
    // Copied into a set so that each database name is looked up rather than compared with the
    // whole list.
    std::set<std::string> skip(hidden.begin(), hidden.end());
    std::vector<std::string> out;
    for (auto& row : cur->fetch_all()) {
        if (row.empty()) continue;
        std::string name = row[0].param_text();
        if (!skip.count(name)) out.push_back(name);
    }
    cur->close();
    return out;
}

// Runs two catalog queries on one connection, tables first and then columns, and joins them in
// memory through `index`, keyed by schema and table name.
std::vector<SchemaEntry> BaseDriver::schema(const std::string& database, size_t max_tables) {
    auto conn = short_conn(DbChoice(database));
    auto params = catalog_params(database);
    std::vector<SchemaEntry> entries;
    // Holds positions in `entries`, not pointers, since the vector may move its elements as it
    // grows.
    std::map<std::pair<std::string, std::string>, size_t> index;
    {
        auto cur = conn->cursor();
        if (params.empty()) {
            cur->execute(tables_sql());
        } else {
            cur->execute(tables_sql(), params);
        }
        for (auto& row : cur->fetch_all()) {
            // Tables past the limit never enter `index`, which is also what makes the column pass
            // below skip their columns.
            if (entries.size() >= max_tables) break;
            if (row.size() < 3) continue;
            SchemaEntry e{row[0].param_text(), row[1].param_text(), row[2].param_text(), {}};
            // Must come before the move, which may leave the names in `e` empty.
            index.emplace(std::make_pair(e.schema, e.name), entries.size());
            entries.push_back(std::move(e));
        }
        cur->close();
    }
    {
        auto cur = conn->cursor();
        if (params.empty()) {
            cur->execute(columns_sql());
        } else {
            cur->execute(columns_sql(), params);
        }
        // Rows are read one at a time: the columns of a 5000-table database are many.
        while (auto row = cur->fetch_one()) {
            if (row->size() < 5) continue;
            auto it = index.find({(*row)[0].param_text(), (*row)[1].param_text()});
            // The column belongs to a table that was not listed, for example one past
            // `max_tables`.
            if (it == index.end()) continue;
            entries[it->second].columns.push_back(
                {(*row)[2].param_text(), (*row)[3].param_text(), (*row)[4].param_text() == "YES"});
        }
        cur->close();
    }
    return entries;
}

std::optional<TableMeta> BaseDriver::table_meta(const std::string& database,
                                                const std::string& table_text) {
    auto conn = short_conn(DbChoice(database));
    // The connection is only lent to the reader; `conn` keeps it alive until the result is built.
    return read_table_meta(conn.get(), table_text);
}

GridUpdate BaseDriver::grid_update(TargetConnection& conn, const TableMeta& meta,
                                   const NamedValues& set, const NamedValues& key) {
    Statement st = update_statement(meta, set, key);
    GridUpdate res;
    // This text is only reported back in the result. What runs is `st`, with its values passed
    // separately as parameters.
    res.sql = render_grid_update(conn, meta, set, key);
    auto cur = conn.cursor();
    cur->execute(st.sql, st.params);
    // Read before the cursor is closed. The method itself neither commits nor rolls back; that is
    // left to the owner of `conn`.
    res.affected = cur->row_count();
    cur->close();
    return res;
}

bool BaseDriver::grid_row_exists(TargetConnection& conn, const TableMeta& meta,
                                 const NamedValues& key) {
    Statement st = exists_statement(meta, key);
    auto cur = conn.cursor();
    cur->execute(st.sql, st.params);
    // One fetched row is enough to answer, so the rest of the result is not read.
    bool found = cur->fetch_one().has_value();
    cur->close();
    return found;
}

int BaseDriver::server_version_num() {
    // This and the next two bodies stand for operations an engine does not offer. They throw
    // logic_error rather than DriverError, marking a mistake in the calling code and not a
    // database failure.
    throw std::logic_error("server_version_num is not available for " + engine());
}
std::unique_ptr<TargetConnection> BaseDriver::connect_autocommit(const DbChoice&) {
    throw std::logic_error("connect_autocommit is not available for " + engine());
}
void BaseDriver::swap_databases(const std::string&, const std::string&, const std::string&) {
    throw std::logic_error("swap_databases is not available for " + engine());
}

// The engine name must match exactly, including case; any other text, even an empty one, throws.
// No connection is opened in this function itself.
std::unique_ptr<BaseDriver> driver_for(const ConnInfo& info) {
    if (info.engine == "postgresql") return std::make_unique<PostgresDriver>(info);
    if (info.engine == "mysql") return std::make_unique<MysqlDriver>(info);
    throw DriverError("Unknown database type: " + info.engine);
}

}  // namespace quorvel::dbdrivers
