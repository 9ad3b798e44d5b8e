// Target logins use the record's password and nothing else: the server account's PGPASSWORD,
// MYSQL_PWD, ~/.pgpass and ~/.my.cnf are planted with the right passwords of two fresh logins,
// and every way the program reaches a target (library connections, pg_dump, mysqldump) must
// still fail without a password of its own.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/process.h"
#include "dbdrivers/mysql.h"
#include "dbdrivers/postgres.h"
#include "testenv.h"
#include "tools/tools.h"

namespace qd = quorvel::dbdrivers;
namespace fs = std::filesystem;
using namespace quorvel::dbdrivers::testenv;

namespace {

// A home folder of the server account holding the given files, set as HOME for the test.
class PlantedHome {
  public:
    PlantedHome() {
        dir_ = fs::temp_directory_path() / ("qv_home_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const char* old = std::getenv("HOME");
        if (old) old_ = old;
        ::setenv("HOME", dir_.c_str(), 1);
    }
    ~PlantedHome() {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void plant(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name) << text;
        ::chmod((dir_ / name).c_str(), 0600);
    }

  private:
    fs::path dir_;
    std::optional<std::string> old_;
};

quorvel::core::RunResult run(const qd::ChildCommand& cmd) {
    quorvel::core::RunOptions ro;
    ro.argv = cmd.argv;
    ro.env = cmd.env;
    ro.capture_stderr = true;
    ro.timeout = std::chrono::seconds(60);
    return quorvel::core::run(ro);
}

TEST(ClientEnvironment, ServerAccountCredentialsAreNeverUsed) {
    QV_REQUIRE_SERVER(pg, "PG", "postgresql");
    QV_REQUIRE_SERVER(my, "MY", "mysql");
    const std::string pw = "planted-Pw-71";
    qd::PostgresDriver pg_admin(pg);
    qd::MysqlDriver my_admin(my);
    {
        auto c = pg_admin.connect(qd::DbChoice());
        exec(*c, "drop role if exists qv_envuser");
        exec(*c, "create role qv_envuser login password '" + pw + "'");
        c->commit();
        auto m = my_admin.connect(qd::DbChoice(qd::NO_DB));
        exec(*m, "drop user if exists 'qv_envuser'@'%'");
        exec(*m, "create user 'qv_envuser'@'%' identified by '" + pw + "'");
        exec(*m, "grant all privileges on *.* to 'qv_envuser'@'%'");
    }
    PlantedHome home;
    home.plant(".pgpass", "*:*:*:qv_envuser:" + pw + "\n");
    home.plant(".my.cnf", "[client]\nuser=qv_envuser\npassword=" + pw + "\n");
    ::setenv("PGPASSWORD", pw.c_str(), 1);
    ::setenv("PGUSER", "qv_envuser", 1);
    ::setenv("MYSQL_PWD", pw.c_str(), 1);

    qd::isolate_client_environment();  // what the program does at start
    EXPECT_EQ(std::getenv("PGPASSWORD"), nullptr);
    EXPECT_EQ(std::getenv("PGUSER"), nullptr);
    EXPECT_EQ(std::getenv("MYSQL_PWD"), nullptr);

    qd::ConnInfo pg_user = pg, my_user = my;
    pg_user.username = my_user.username = "qv_envuser";
    pg_user.password = my_user.password = std::nullopt;
    EXPECT_THROW(qd::PostgresDriver(pg_user).test(), qd::DriverError) << "~/.pgpass was read";
    EXPECT_THROW(qd::MysqlDriver(my_user).test(), qd::DriverError);

    quorvel::tools::ToolConfig tools;
    tools.pg_bin_dir = "/usr/lib/postgresql/15/bin";
    fs::path out = fs::temp_directory_path() / ("qv_envdump_" + std::to_string(::getpid()));
    // The version probe of dump_command needs a login, so the command is made with the password
    // and then given the environment of a record without one.
    qd::ConnInfo pg_probe = pg_user;
    pg_probe.password = pw;
    qd::PostgresDriver pg_probe_driver(pg_probe);
    auto pg_cmd = quorvel::tools::dump_command(pg_probe_driver, "postgres", out.string(), tools);
    pg_cmd.env["PGPASSWORD"] = "";
    auto r = run(pg_cmd);
    EXPECT_NE(r.exit_code, 0) << "pg_dump signed in with ~/.pgpass";
    EXPECT_EQ(pg_cmd.env.at("HOME"), qd::client_home());
    qd::MysqlDriver my_driver(my_user);
    auto my_cmd = quorvel::tools::dump_command(my_driver, "mysql", out.string(), {});
    r = run(my_cmd);
    if (my_cmd.option_file) fs::remove(*my_cmd.option_file);
    EXPECT_NE(r.exit_code, 0) << "mysqldump signed in with ~/.my.cnf";

    // With the record's own password everything works as before.
    pg_user.password = my_user.password = pw;
    EXPECT_NO_THROW(qd::PostgresDriver(pg_user).test());
    EXPECT_NO_THROW(qd::MysqlDriver(my_user).test());
    qd::PostgresDriver pg_driver(pg_user);
    r = run(quorvel::tools::dump_command(pg_driver, "postgres", out.string(), tools));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    fs::remove(out);

    struct stat st {};
    ASSERT_EQ(::stat(qd::client_home().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(fs::file_size(qd::client_home() + "/pgpass"), 0u);
    {
        auto c = pg_admin.connect(qd::DbChoice());
        exec(*c, "drop role if exists qv_envuser");
        c->commit();
        auto m = my_admin.connect(qd::DbChoice(qd::NO_DB));
        exec(*m, "drop user if exists 'qv_envuser'@'%'");
    }
}

}  // namespace
