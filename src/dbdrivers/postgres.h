// The PostgreSQL driver, on libpq. Connections fix the session's output settings when they open
// (DateStyle ISO, IntervalStyle postgres, bytea hex, UTF-8), so cells can be decoded exactly by
// their type OIDs. Use it through BaseDriver; the class is visible for driver_for and tests.
#pragma once
#include "dbdrivers/driver.h"

namespace quorvel::dbdrivers {

class PostgresDriver : public BaseDriver {
  public:
    explicit PostgresDriver(ConnInfo info) : BaseDriver(std::move(info)) {}

    const std::string& engine() const override;
    const std::vector<std::string>& system_databases() const override;
    const std::string& dump_ext() const override;

    std::unique_ptr<TargetConnection> connect(const DbChoice& db = {}) override;
    std::unique_ptr<TargetConnection> connect_autocommit(const DbChoice& db = {}) override;
    void apply_timeout(TargetConnection& conn, int seconds) override;
    void cancel(TargetConnection& conn) override;
    std::string render_grid_update(TargetConnection& conn, const TableMeta& meta,
                                   const NamedValues& set, const NamedValues& key) override;
    bool database_exists(const std::string& name) override;
    void create_database(const std::string& name) override;
    void drop_database(const std::string& name) override;
    std::unique_ptr<TargetCursor> stream_cursor(TargetConnection& conn) override;
    bool abandon_stream(TargetConnection& conn, TargetCursor& cursor) override;
    ProgramRequest dump_program() override;
    ProgramRequest restore_program() override;
    ChildCommand dump_command(const std::string& database, const std::string& out_path,
                              const ClientProgram& program) override;
    ChildCommand restore_command(const std::string& database, const std::string& in_path,
                                 bool keep_owner, const ClientProgram& program) override;
    int server_version_num() override;
    void swap_databases(const std::string& live, const std::string& incoming,
                        const std::string& keep_as) override;

    // The table-metadata statement for a server of that version number (the generated-column
    // term appears from 120000 on).
    static std::string table_meta_sql(int server_version);
    // The -d argument of pg_dump / pg_restore: a connection string holding only the database
    // name, so the name is never read as options or as a connection string of its own.
    static std::string dbname_arg(const std::string& database);

  protected:
    std::string databases_sql() const override;
    std::string tables_sql() const override;
    std::string columns_sql() const override;
    std::vector<Value> catalog_params(const std::string&) const override { return {}; }
    std::optional<TableMeta> read_table_meta(TargetConnection& conn,
                                             const std::string& table_text) override;
    Statement update_statement(const TableMeta& meta, const NamedValues& set,
                               const NamedValues& key) const override;
    Statement exists_statement(const TableMeta& meta, const NamedValues& key) const override;

  private:
    std::unique_ptr<TargetConnection> open(const DbChoice& db, bool autocommit);
    std::vector<std::string> common_args() const;
    std::map<std::string, std::string> child_env() const;
};

}  // namespace quorvel::dbdrivers
