// End to end: the real `quorvel serve` process, the real `quorvel-agent` program and the
// throw-away PostgreSQL and MariaDB servers. The test plays the administrator through the store
// (agent with a pairing code, schedules, a restore from the agent's file) and checks what lands
// on both sides: the archives in the agent's folder with the digest of the job, the staging
// copies gone, "Saved on {agent}", the inventory, a cut download resumed with a range request,
// pruning to keep_count, the restore, and re-pairing revoking the old token.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/crypto.h"
#include "core/files.h"
#include "dbdrivers/driver.h"
#include "integration/dbdrivers/testenv.h"
#include "store/db.h"
#include "store/migrate.h"
#include "store/records.h"

// Runs the server and the agent as child processes against databases made for this test process,
// and checks the result through the store, the agent's folder and captured logs. The test and the
// server open the same SQLite file: a record committed by a test is work for the server, and
// finished jobs are read back from there. Each agent run is a short process that is waited for, so
// its exit code, output and files can be checked right afterwards. The stages of the long test
// build on each other's rows, files and pairing, so they cannot be reordered. A second test
// repeats pairing and one collection over TLS.
extern char** environ;

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// The test server's login, connected to the engine's always-present database.
std::optional<dbdrivers::ConnInfo> test_server(const std::string& which,
                                               const std::string& engine) {
    auto ci = dbdrivers::testenv::server(which, engine);
    if (!ci) return std::nullopt;
    // A PostgreSQL session always belongs to one database, so an existing one must be named; MySQL
    // accepts a login with none selected, hence the empty name.
    ci->default_db = engine == "postgresql" ? "postgres" : "";
    ci->name = "e2e " + engine;
    return ci;
}

// Runs a program with extra environment variables; stdout and stderr go to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& log) {
    // The child gets the inherited environment minus the names in `env`, then `env` itself.
    // Leaving the old entries out keeps each overridden name single; with duplicates, the value
    // the child sees would depend on lookup order.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // The text before the first '=' is the name, so "PATH=/bin" is looked up as "PATH".
        if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    // These arrays point into the strings of `argv` and `envs`, so they are filled only once
    // `envs` is complete: a later push_back could move its strings and leave dangling pointers.
    // posix_spawn finds the end of each array by its null pointer.
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the order added: descriptor 1 is opened on the log first, then 2 becomes
    // a duplicate of it, so both streams share one file position. O_APPEND keeps what the log
    // already holds, so callers that want a clean log must move or remove the old one.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, and `pid` is meaningful only
    // when that is 0. The program is taken as a path; PATH is not searched.
    int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Blocks until the child ends and reaps it. Death by a signal becomes 128 plus its number, as in a
// shell: SIGTERM (15) gives 143, which cannot be mistaken for the small exit codes the tests
// expect.
int wait_exit(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A file that cannot be read counts as empty, which lets start_server poll a log that does not
// exist yet.
std::string slurp(const fs::path& p) {
    return core::read_file(p).value_or("");
}

// A self-signed certificate for 127.0.0.1 (as its subject alternative name) and its key.
bool write_self_signed(const fs::path& cert_file, const fs::path& key_file) {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    X509* x = X509_new();
    if (!pkey || !x) return false;
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from a minute ago until a day from now (86400 seconds), so the certificate is already
    // in force when the first handshake follows.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // An issuer equal to the subject is what makes the certificate self-issued. The name is
    // copied, so the CN entry has to be added before this call.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate stands as both issuer and subject of the extension built next.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // A client that connects to a numeric address compares it with the IP entries here, not with
    // DNS names, so the "IP:" prefix matters.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    // The certificate takes its own copy of the extension, which is why ours is freed next.
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    // The signature covers the fields set above, so signing comes last; a change after it would
    // invalidate the certificate.
    bool ok = X509_sign(x, pkey, EVP_sha256()) > 0;
    FILE* c = std::fopen(cert_file.c_str(), "w");
    FILE* k = std::fopen(key_file.c_str(), "w");
    ok = ok && c && k && PEM_write_X509(c, x) &&
         PEM_write_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    if (c) std::fclose(c);
    if (k) std::fclose(k);
    X509_free(x);
    EVP_PKEY_free(pkey);
    return ok;
}

// Fixture that gives each test its own folder, keys, store and running server. The logins are
// empty when the environment names no test servers, `url_` is empty while no server address is
// known, and `server_pid_` is -1 while no server runs; the helpers rely on these values.
class AgentEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        pg_ = test_server("PG", "postgresql");
        my_ = test_server("MY", "mysql");
        // The skip returns from SetUp at once, before a folder or server exists. TearDown still
        // runs, so it has to check for missing logins and an empty `dir_`.
        if (!pg_ || !my_) GTEST_SKIP() << "QUORVEL_TEST_PG_* / QUORVEL_TEST_MY_* not set";
        // mkdtemp writes the final name over the X's, so it needs a writable array rather than a
        // string literal.
        char tmpl[] = "/tmp/quorvel-agent-e2e-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // start_server hands these same keys and folders to the child, so that both processes work
        // with one configuration.
        cfg_.SECRET_KEY = "e2e-secret-key-0123456789abcdef0123456789";
        cfg_.FERNET_KEY = core::fernet_new_key();
        cfg_.INSTANCE_DIR = dir_ / "instance";
        cfg_.DATA_DIR = dir_ / "data";
        core::set_app_config(cfg_);
        core::ensure_dir(cfg_.INSTANCE_DIR);
        // The path is set before the upgrade, which creates the schema there; the server is later
        // pointed at the same file.
        store::Db::set_path(dir_ / "quorvel.sqlite");
        store::upgrade();
        // The process id keeps parallel runs on shared servers apart: process 4711 uses
        // agent_e2e_4711. Ids get reused, so a leftover database of that name is dropped before
        // the new one is created.
        db_ = "agent_e2e_" + std::to_string(::getpid());
        for (auto* ci : {&*pg_, &*my_}) {
            auto drv = dbdrivers::driver_for(*ci);
            if (drv->database_exists(db_)) drv->drop_database(db_);
            drv->create_database(db_);
            auto conn = drv->connect(dbdrivers::DbChoice(db_));
            auto cur = conn->cursor();
            cur->execute("create table items (id int primary key, name varchar(40))");
            cur->execute("insert into items values (1, 'first'), (2, 'second')");
            // Without the commit, closing the connection would discard the inserted rows where the
            // engine has them in an open transaction.
            conn->commit();
            conn->close();
        }
        start_server();
    }

    void TearDown() override {
        // The server goes first, so that its sessions are closed before the drops: PostgreSQL
        // refuses to drop a database that is in use.
        stop_server();
        for (auto* ci : {pg_ ? &*pg_ : nullptr, my_ ? &*my_ : nullptr}) {
            if (!ci) continue;
            auto drv = dbdrivers::driver_for(*ci);
            // The "_back" database exists only if the restore stage was reached, hence the check
            // before the drop.
            for (const std::string& name : {db_, db_ + "_back"})
                if (drv->database_exists(name)) drv->drop_database(name);
        }
        // After a failure the folder stays on disk for study, and the first 4000 bytes of the
        // current server log are printed.
        if (!HasFailure() && !dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        } else if (!dir_.empty()) {
            std::cerr << "server log: " << (dir_ / "server.log") << "\n"
                      << slurp(dir_ / "server.log").substr(0, 4000);
        }
    }

    // Can be called again after the server is gone, as TearDown does when a test has stopped it:
    // the pid of -1 makes the second call do nothing. Waiting for the exit ensures the old process
    // has released its log and store before a successor starts. `url_` must be cleared because
    // start_server polls only while it is empty.
    void stop_server() {
        if (server_pid_ > 0) {
            ::kill(server_pid_, SIGTERM);
            wait_exit(server_pid_);
        }
        server_pid_ = -1;
        url_.clear();
    }

    void start_server(const std::vector<std::string>& extra = {}) {
        std::map<std::string, std::string> env{
            {"QUORVEL_SECRET_KEY", cfg_.SECRET_KEY},
            {"QUORVEL_FERNET_KEY", cfg_.FERNET_KEY},
            {"QUORVEL_DATABASE_URL", "sqlite:///" + (dir_ / "quorvel.sqlite").string()},
            {"QUORVEL_DATA_DIR", cfg_.DATA_DIR.string()},
            {"QUORVEL_INSTANCE_DIR", cfg_.INSTANCE_DIR.string()},
        };
        // Port 0 lets the system choose a free port, so parallel runs do not collide; the real
        // number is only known from the log.
        std::vector<std::string> argv{QUORVEL_BIN, "serve", "--host",    "127.0.0.1",
                                      "--port",    "0",     "--threads", "8"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // A fresh log per start, so the address read below is this server's.
        std::error_code ec;
        // spawn appends, so without the rename the search would find the previous server's address
        // first.
        if (fs::exists(dir_ / "server.log"))
            fs::rename(dir_ / "server.log", dir_ / "server-before.log", ec);
        server_pid_ = spawn(argv, env, dir_ / "server.log");
        ASSERT_GT(server_pid_, 0);
        static const std::regex re(R"(serving on (https?://127\.0\.0\.1:\d+)/)");
        // 200 tries with pauses of 50 ms allow about 10 seconds for the start.
        for (int i = 0; i < 200 && url_.empty(); ++i) {
            std::smatch m;
            std::string log = slurp(dir_ / "server.log");
            if (std::regex_search(log, m, re))
                url_ = m[1].str();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A fatal assertion leaves only this function, not the test that called it, so a caller
        // that restarts the server should check `url_` itself.
        ASSERT_FALSE(url_.empty()) << slurp(dir_ / "server.log");
    }

    // Runs quorvel-agent with the test's configuration file; returns its exit code.
    int agent(std::vector<std::string> args, std::string* output = nullptr) {
        // Callers pass only the subcommand and its options. The same configuration path each time
        // is what carries the pairing from one agent run to the next.
        args.insert(args.begin(),
                    {AGENT_BIN, "--config", (dir_ / "agent" / "agent.json").string()});
        fs::path log = dir_ / "agent-run.log";
        std::error_code ec;
        // Removed because spawn appends: `output` must hold this run's text only, or a message
        // from an earlier run could satisfy a later check.
        fs::remove(log, ec);
        pid_t pid = spawn(args, {}, log);
        int rc = wait_exit(pid);
        std::string out = slurp(log);
        agent_log_ += out;
        if (output) *output = out;
        return rc;
    }

    std::int64_t add_connection(const dbdrivers::ConnInfo& ci, const std::string& name) {
        store::UnitOfWork uow;
        store::Connection c;
        c.name = name;
        c.engine = ci.engine;
        c.host = ci.host;
        c.port = ci.port;
        c.username = ci.username;
        c.set_password(ci.password);
        c.default_db = ci.default_db;
        c.save();
        // The server is another process and sees the row only after the commit.
        uow.commit();
        return c.id;
    }

    std::int64_t add_schedule(std::int64_t agent, std::int64_t conn, int keep) {
        // A minute ago: due, within the on-time window.
        core::CivilTime c = core::civil(store::now().plus(-60));
        // Five characters and the terminating null: at 14:30:20 the schedule is set to "14:29".
        char hhmm[6];
        std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", c.hour, c.minute);
        store::UnitOfWork uow;
        store::BackupTarget t;
        t.connection_id = conn;
        t.agent_id = agent;
        t.database = db_;
        t.time_of_day = hhmm;
        t.keep_count = keep;
        t.save();
        uow.commit();
        return t.id;
    }

    std::string new_code(std::int64_t agent_id) {
        store::UnitOfWork uow;
        auto a = store::Agent::find(agent_id);
        // With no hash stored, the token the agent still holds has nothing to match, so it must
        // pair again with the returned code.
        a->token_hash.reset();
        std::string code = a->new_pair_code();
        a->save();
        uow.commit();
        return code;
    }

    // Backup jobs of the schedule, oldest first.
    std::vector<store::Job> jobs_of(std::int64_t target) {
        store::UnitOfWork uow(false);
        // Ids grow in order of creation; the long test relies on this when it takes index 0 for
        // the scheduled job and 1 for the manual one.
        auto s =
            store::Db::current().prepare("SELECT id FROM jobs WHERE target_id = ? ORDER BY id");
        s.bind(1, target);
        std::vector<store::Job> out;
        while (s.step()) out.push_back(*store::Job::find(s.i64(0)));
        return out;
    }

    // Polls up to 600 times at 200 ms, about two minutes, with a new unit of work each time to see
    // what the server has committed meanwhile. On a timeout it records a failure and still returns
    // the unfinished job, since fatal assertions are not possible in a function with a result; the
    // caller can then print the job's log.
    store::Job wait_finished(std::int64_t job_id) {
        for (int i = 0; i < 600; ++i) {
            store::UnitOfWork uow(false);
            auto j = store::Job::find(job_id);
            if (j && j->finished()) return *j;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ADD_FAILURE() << "job " << job_id << " did not finish";
        store::UnitOfWork uow(false);
        return *store::Job::find(job_id);
    }

    std::optional<dbdrivers::ConnInfo> pg_, my_;
    fs::path dir_;
    core::Config cfg_;
    std::string db_, url_, agent_log_;
    pid_t server_pid_ = -1;
};

TEST_F(AgentEndToEnd, SchedulesAreCollectedVerifiedPrunedAndReturnedForARestore) {
    store::set_backup_password("e2e archive password");
    const auto pg_conn = add_connection(*pg_, "pg-main");
    const auto my_conn = add_connection(*my_, "my-main");
    std::int64_t agent_id;
    std::string code;
    {
        store::UnitOfWork uow;
        store::Agent a;
        a.name = "PC-Warehouse";
        code = a.new_pair_code();
        a.save();
        uow.commit();
        agent_id = a.id;
    }
    const fs::path folder = dir_ / "archives";
    // The counts differ on purpose of the later stages: 1 makes the second PostgreSQL backup push
    // out the first, while 7 keeps the MariaDB archive available for the restore.
    const auto pg_target = add_schedule(agent_id, pg_conn, 1);
    const auto my_target = add_schedule(agent_id, my_conn, 7);

    // Pairing with the code as a person types it.
    std::string out;
    std::string typed = code;
    // Drops the fourth character and lower-cases the rest, so pairing passes only if a code in
    // this altered form is accepted.
    typed.erase(3, 1);
    for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_EQ(agent({"pair", "--server", url_, "--code", typed, "--folder", folder.string()}, &out),
              0)
        << out;
    EXPECT_NE(out.find("Paired as PC-Warehouse"), std::string::npos) << out;
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "agent" / "agent.json").c_str(), &st), 0);
    // The mask strips the file type bits; the configuration must be readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The pairing code must not be left behind in the saved configuration.
    EXPECT_EQ(slurp(dir_ / "agent" / "agent.json").find(code), std::string::npos);

    // One poll round collects both due schedules; the first download is cut and resumed.
    ASSERT_EQ(agent({"run", "--once", "--cut-download-after", "300"}, &out), 0) << out;
    EXPECT_NE(out.find("Resuming the download"), std::string::npos) << out;
    // 206 is HTTP's Partial Content, the answer to an honoured range request; a download restarted
    // from the beginning would be logged as 200.
    EXPECT_NE(slurp(dir_ / "server.log").find("/file 206"), std::string::npos);
    std::map<std::int64_t, fs::path> saved;
    // The agent's subfolder is the connection name, an underscore and the database, such as
    // pg-main_agent_e2e_4711.
    for (auto [target, sub] :
         {std::pair{pg_target, "pg-main_" + db_}, std::pair{my_target, "my-main_" + db_}}) {
        auto jobs = jobs_of(target);
        ASSERT_EQ(jobs.size(), 1u) << out;
        const store::Job& j = jobs[0];
        EXPECT_EQ(j.status, "done") << j.log;
        EXPECT_EQ(j.trigger, "schedule");
        EXPECT_EQ(j.message, "Saved on PC-Warehouse");
        ASSERT_TRUE(j.delivered_at);
        // These fields are optional and dereferenced below, so the test stops here if one is
        // unset.
        ASSERT_TRUE(j.file_name && j.sha256 && j.file_path);
        const fs::path file = folder / sub / *j.file_name;
        ASSERT_TRUE(fs::exists(file)) << file << "\n" << out;
        // Hashing the whole saved file also checks the seam of the resumed download: lost or
        // repeated bytes would change the digest.
        EXPECT_EQ(core::sha256_hex(slurp(file)), *j.sha256);
        EXPECT_FALSE(fs::exists(*j.file_path)) << "staging copy still there";
        EXPECT_EQ(*j.delivered_to, "PC-Warehouse: " + fs::absolute(file).string());
        saved[target] = file;
    }
    {
        store::UnitOfWork uow(false);
        auto a = store::Agent::find(agent_id);
        EXPECT_EQ(a->inventory.size(), 2u) << a->inventory.dump();
        // Fixed to the version the agent program reports, so it has to change together with that
        // program.
        EXPECT_EQ(a->version, "0.3.1");
        EXPECT_EQ(a->folder, fs::absolute(folder).string());
    }

    // A manual backup of the keep_count 1 schedule replaces the older archive, and leaves a file
    // the agent did not write alone.
    const fs::path foreign = folder / ("pg-main_" + db_) / "copied-by-hand.7z";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // agent starts. It has an archive's extension and lies in the pruned folder, yet must survive.
    std::ofstream(foreign) << "not the agent's";
    ASSERT_EQ(agent({"backup", std::to_string(pg_target)}, &out), 0) << out;
    auto pg_jobs = jobs_of(pg_target);
    ASSERT_EQ(pg_jobs.size(), 2u);
    EXPECT_EQ(pg_jobs[1].trigger, "agent_manual");
    const fs::path newest = folder / ("pg-main_" + db_) / *pg_jobs[1].file_name;
    EXPECT_TRUE(fs::exists(newest));
    // Two backups could get the same file name; the new archive then stands at the old path, and
    // expecting that path to be gone would contradict the check above.
    if (newest != saved[pg_target]) {
        EXPECT_FALSE(fs::exists(saved[pg_target]));
    }
    EXPECT_TRUE(fs::exists(foreign));
    std::string status_out;
    EXPECT_EQ(agent({"status"}, &status_out), 0);
    EXPECT_NE(status_out.find("PC-Warehouse"), std::string::npos);

    // Restore from the agent's copy of the MariaDB archive into a new database.
    std::string listed;
    {
        store::UnitOfWork uow(false);
        const store::Agent a = *store::Agent::find(agent_id);
        // rfind with position 0 tests for a prefix only. Inventory paths are relative to the
        // agent's folder, so the connection name comes first.
        for (auto& e : a.inventory)
            if (e["path"].get<std::string>().rfind("my-main_", 0) == 0) listed = e["path"];
    }
    ASSERT_FALSE(listed.empty());
    std::int64_t restore_id;
    {
        store::UnitOfWork uow;
        store::Job j;
        j.kind = "restore";
        j.trigger = "agent_file";
        j.agent_id = agent_id;
        j.connection_id = my_conn;
        j.connection_name = "my-main";
        j.database = db_ + "_back";
        j.target_database = db_ + "_back";
        j.restore_mode = "new";
        j.file_name = fs::path(listed).filename().string();
        j.source_label = "PC-Warehouse: " + listed;
        j.message = "Waiting for the file from the agent";
        j.save();
        // The request needs the id that saving the job has just assigned. Both rows share one
        // commit, so the server never sees the restore without the request that brings its file.
        store::UploadRequest r;
        r.agent_id = agent_id;
        r.file = listed;
        r.job_id = j.id;
        r.save();
        uow.commit();
        restore_id = j.id;
    }
    ASSERT_EQ(agent({"run", "--once"}, &out), 0) << out;
    // The agent's round ends once its part is done, while the restore runs in the server, so its
    // result has to be waited for.
    store::Job restored = wait_finished(restore_id);
    EXPECT_EQ(restored.status, "done") << restored.log;
    EXPECT_EQ(restored.message, "Database " + db_ + "_back created from backup.") << restored.log;
    {
        auto drv = dbdrivers::driver_for(*my_);
        auto conn = drv->connect(dbdrivers::DbChoice(db_ + "_back"));
        auto cur = conn->cursor();
        // This query fails if the restore did not bring the table back. The rollback below ends
        // the transaction it may have opened.
        cur->execute("select count(*) from items");
        auto row = cur->fetch_one();
        ASSERT_TRUE(row);
        conn->rollback();
        conn->close();
    }

    // A staged archive that does not match its job's digest is never kept or acknowledged, and a
    // requested file that is not in the folder is reported as such.
    std::int64_t bad_id, missing_id;
    {
        store::UnitOfWork uow;
        const fs::path staged = cfg_.DATA_DIR / "staging" / "damaged.7z";
        std::ofstream(staged) << "these are not the bytes the digest was made of";
        store::Job bad;
        bad.kind = "backup";
        bad.status = "done";
        bad.connection_id = pg_conn;
        bad.connection_name = "pg-main";
        bad.database = db_;
        bad.trigger = "schedule";
        bad.target_id = pg_target;
        bad.agent_id = agent_id;
        bad.file_path = staged.string();
        bad.file_name = "damaged.7z";
        // 64 hex digits have the form of a SHA-256 but do not belong to the bytes written above,
        // so the mismatch is found by comparing and not by a malformed value.
        bad.sha256 = std::string(64, 'a');
        // Finished, with a staged file but no delivery time, the row looks like a backup waiting
        // for its agent to collect it.
        bad.finished_at = store::now();
        bad.save();
        bad_id = bad.id;
        store::Job wait;
        wait.kind = "restore";
        wait.trigger = "agent_file";
        wait.agent_id = agent_id;
        wait.connection_id = my_conn;
        wait.connection_name = "my-main";
        wait.database = db_ + "_never";
        wait.file_name = "gone.7z";
        wait.save();
        missing_id = wait.id;
        store::UploadRequest r;
        r.agent_id = agent_id;
        // The folder exists from the earlier collection and only the file is absent, so this
        // reaches the "not found" answer itself.
        r.file = "my-main_" + db_ + "/gone.7z";
        r.job_id = wait.id;
        r.save();
        uow.commit();
    }
    // Exit code 0 although both items fail: a bad item is reported on its own and does not fail
    // the round.
    ASSERT_EQ(agent({"run", "--once"}, &out), 0) << out;
    EXPECT_NE(out.find("wrong SHA-256"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(folder / ("pg-main_" + db_) / "damaged.7z"));
    // A rejected download must leave neither the final name nor a partial file behind.
    EXPECT_FALSE(fs::exists(folder / ("pg-main_" + db_) / "damaged.7z.part"));
    {
        store::UnitOfWork uow(false);
        EXPECT_FALSE(store::Job::find(bad_id)->delivered_at);
        auto missing = store::Job::find(missing_id);
        // The job must end in an error, or it would wait forever for a file that cannot come.
        EXPECT_EQ(missing->status, "error");
        EXPECT_EQ(missing->message,
                  "Agent failed to send the file: File not found on the agent PC");
    }

    // A new code revokes the old token: the agent says it must be paired again and stops.
    const std::string second = new_code(agent_id);
    // Code 3 stands for a lost pairing, apart from the 2 expected below when the server cannot be
    // reached.
    ASSERT_EQ(agent({"run", "--once"}, &out), 3) << out;
    EXPECT_NE(out.find("Pair it again"), std::string::npos) << out;
    ASSERT_EQ(
        agent({"pair", "--server", url_, "--code", second, "--folder", folder.string()}, &out), 0)
        << out;
    EXPECT_EQ(agent({"run", "--once"}, &out), 0) << out;

    // Without a server the round fails with a logged network error, not a crash.
    stop_server();
    // The agent still knows the address from pairing, so it tries to connect and is refused.
    EXPECT_EQ(agent({"run", "--once"}, &out), 2) << out;
    EXPECT_NE(out.find("Poll failed"), std::string::npos) << out;
    EXPECT_NE(out.find("cannot connect to the server"), std::string::npos) << out;
    EXPECT_EQ(out.find("next try"), std::string::npos)
        << "a single round promises no retry: " << out;
}

// Restarts the fixture's server with TLS on the same store and folders, then checks that trust is
// refused by default, granted by --ca, and kept for later runs.
TEST_F(AgentEndToEnd, OverHttpsWithASelfSignedCertificateGivenByCa) {
    const fs::path cert = dir_ / "cert.pem", key = dir_ / "key.pem";
    ASSERT_TRUE(write_self_signed(cert, key));
    stop_server();
    start_server({"--tls-cert", cert.string(), "--tls-key", key.string()});
    // The address pattern also accepts plain http, so this makes sure the TLS options took effect,
    // and stops the test if the restart failed.
    ASSERT_EQ(url_.rfind("https://", 0), 0u) << url_;

    store::set_backup_password("e2e archive password");
    const auto pg_conn = add_connection(*pg_, "pg-main");
    std::int64_t agent_id;
    std::string code;
    {
        store::UnitOfWork uow;
        store::Agent a;
        a.name = "PC-Tls";
        code = a.new_pair_code();
        a.save();
        uow.commit();
        agent_id = a.id;
    }
    const auto target = add_schedule(agent_id, pg_conn, 7);
    const fs::path folder = dir_ / "archives";
    std::string out;
    // The certificate is not in the system store: without --ca the agent refuses the server.
    EXPECT_EQ(agent({"pair", "--server", url_, "--code", code, "--folder", folder.string()}, &out),
              2)
        << out;
    EXPECT_NE(out.find("certificate is not trusted"), std::string::npos) << out;
    // The same code as in the refused attempt must still work: the handshake failed before the
    // agent could send it, so it was not used up.
    ASSERT_EQ(agent({"pair", "--server", url_, "--code", code, "--folder", folder.string(), "--ca",
                     cert.string()},
                    &out),
              0)
        << out;
    // No --ca here, so the round succeeds only if pairing stored the certificate setting in the
    // agent's configuration.
    ASSERT_EQ(agent({"run", "--once"}, &out), 0) << out;
    auto jobs = jobs_of(target);
    ASSERT_EQ(jobs.size(), 1u) << out;
    EXPECT_EQ(jobs[0].message, "Saved on PC-Tls") << jobs[0].log;
    ASSERT_TRUE(jobs[0].file_name && jobs[0].sha256);
    const fs::path file = folder / ("pg-main_" + db_) / *jobs[0].file_name;
    EXPECT_EQ(core::sha256_hex(slurp(file)), *jobs[0].sha256);
}

}  // namespace
}  // namespace quorvel::testing
