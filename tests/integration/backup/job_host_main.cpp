// A stand-in for a serving process in the restart tests: it points the store and the data
// folder where the test says, starts one job, and then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "backup/jobs.h"
#include "core/config.h"
#include "store/db.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s STORE DATA_DIR FERNET_KEY JOB_ID\n", argv[0]);
        return 2;
    }
    quorvel::core::Config cfg;
    cfg.FERNET_KEY = argv[3];
    cfg.SECRET_KEY = "test-secret-key";
    cfg.DATA_DIR = argv[2];
    cfg.MAX_PARALLEL_JOBS = 2;
    quorvel::core::set_app_config(cfg);
    quorvel::store::Db::set_path(argv[1]);
    quorvel::backup::start(std::stoll(argv[4]));
    for (;;) ::pause();
}
