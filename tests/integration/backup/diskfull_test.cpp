// A disk that fills while a job writes, imitated with a file-size limit (RLIMIT_FSIZE, with
// SIGXFSZ ignored so that writes fail with EFBIG): the job ends `error` with the program's or
// the reader's reason, its partial files go, and the next job works.
#include <sys/resource.h>

#include "fixture.h"

namespace quorvel::backup::test {
namespace {

class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit l = saved_;
        l.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit saved_{};
    sighandler_t old_handler_;
};

TEST_P(BackupTest, DiskFullDuringDumpAndExtraction) {
    // About 3 MB of table data, dumped and archived before the limit is set.
    std::string db = env.make_db("create table big (id int primary key, s varchar(200))");
    env.exec(db, env.pg() ? "insert into big select g, md5(g::text) || md5((g + 1)::text) || "
                            "md5((g + 2)::text) from generate_series(1, 120000) g"
                          : "insert into big select seq, concat(md5(seq), md5(seq + 1), "
                            "md5(seq + 2)) from seq_1_to_120000");
    fs::path archive = env.backup_of(db);
    std::int64_t backup_id = 0, restore_id = 0;
    std::string target = env.new_db();
    {
        FileSizeLimit limit(1 << 20);
        auto j = env.finish(env.backup_job(db));
        backup_id = j.id;
        EXPECT_EQ(j.status, "error");
        EXPECT_NE(j.message.find(env.pg() ? "pg_dump failed (code 1)" : "failed (code"),
                  std::string::npos)
            << j.message;
        auto r = env.finish(env.restore_job(archive, target, "new"));
        restore_id = r.id;
        EXPECT_EQ(r.status, "error");
        EXPECT_EQ(r.message.rfind("Failed to extract .7z file: I/O error", 0), 0u) << r.message;
        EXPECT_FALSE(env.exists(target));
    }
    for (auto id : {backup_id, restore_id}) {
        EXPECT_FALSE(fs::exists(env.cfg.DATA_DIR / "work" / ("job" + std::to_string(id))));
    }
    for (const auto& e : fs::directory_iterator(env.cfg.DATA_DIR / "staging")) {
        EXPECT_EQ(e.path(), archive) << "left behind: " << e.path();
    }
    // The engine goes on working once there is room again.
    auto again = env.finish(env.restore_job(archive, target, "new"));
    EXPECT_EQ(again.status, "done") << again.log;
    EXPECT_EQ(env.scalar(target, "select count(*) from big"), "120000");
}

}  // namespace
}  // namespace quorvel::backup::test
