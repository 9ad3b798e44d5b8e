// The MySQL/MariaDB driver, on MariaDB Connector/C. One code path serves both server families:
// where their statements differ (the statement time limit) the MySQL form is tried first. Use it
// through BaseDriver; the class is visible for driver_for and tests.
#pragma once
#include "dbdrivers/driver.h"

namespace quorvel::dbdrivers {

class MysqlDriver : public BaseDriver {
  public:
    explicit MysqlDriver(ConnInfo info) : BaseDriver(std::move(info)) {}

    const std::string& engine() const override;
    const std::vector<std::string>& system_databases() const override;
    const std::string& dump_ext() const override;

    std::unique_ptr<TargetConnection> connect(const DbChoice& db = {}) override;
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

    // Writes the option file holding the login (exclusively created, mode 0600, in the temporary
    // folder, named quorvel_my_*.cnf) and returns its path; the caller deletes it. Throws
    // DriverError when it cannot be written.
    std::string write_option_file() const;
    // The text of that file.
    std::string option_file_text() const;

    // Splits a table text ("db.t", "`a``b`", "db . `t`") into its parts, unquoted.
    static std::vector<std::string> split_table_text(const std::string& text);
    // The fifteen data types that are never editable.
    static bool never_editable(const std::string& data_type);

  protected:
    std::string databases_sql() const override { return "show databases"; }
    std::string tables_sql() const override;
    std::string columns_sql() const override;
    std::vector<Value> catalog_params(const std::string& database) const override {
        return {Value::of_text(database)};
    }
    std::optional<TableMeta> read_table_meta(TargetConnection& conn,
                                             const std::string& table_text) override;
    Statement update_statement(const TableMeta& meta, const NamedValues& set,
                               const NamedValues& key) const override;
    Statement exists_statement(const TableMeta& meta, const NamedValues& key) const override;
};

// Client-side interpolation of `%s` parameters as escaped literals ("%%" becomes "%"), exactly
// the text the server receives. Needs the connection for its character set. Throws TargetError
// when the counts differ.
std::string mysql_interpolate(TargetConnection& conn, const std::string& sql,
                              const std::vector<Value>& params);

// Whether the MySQL cursor reads its current result through the binary protocol (a streamed
// read of many rows runs as a prepared statement when every column can be decoded exactly as
// the text protocol's cell). False for any other cursor. For tests and benchmarks.
bool mysql_binary_result(const TargetCursor& cursor);

}  // namespace quorvel::dbdrivers
