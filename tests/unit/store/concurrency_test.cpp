// Many threads writing at once through their own store connections never see a busy error.
#include <thread>

#include "store/records.h"
#include "store_fixture.h"

namespace quorvel::testing {
namespace {

class Concurrency : public StoreTest {};

TEST_F(Concurrency, EightThreadsOfWriteUnitsNeverSeeBusy) {
    db().exec("INSERT INTO users (id, username, password_hash) VALUES (1, 'u', 'h')");
    // The counter must exist before the threads start, since each unit dereferences what get
    // returns.
    store::Setting::put("counter", "0");
    constexpr int kThreads = 8, kUnits = 300;
    std::atomic<int> failures{0};
    std::string first_error;
    std::mutex mu;
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread checks in and then waits for the other seven, so the writes begin
            // together and really overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kUnits; ++i) {
                // An exception that left the thread function would end the whole process, so it is
                // counted here.
                try {
                    // Read first, then write: the pattern that fails under a deferred BEGIN.
                    store::UnitOfWork uow;
                    // Read and write must share one unit: if two threads both read 5, both would
                    // store 6 and one step would be lost.
                    long n = std::stol(*store::Setting::get("counter"));
                    store::Setting::put("counter", std::to_string(n + 1));
                    store::QueryLog q;
                    q.user_id = 1;
                    q.sql = "thread " + std::to_string(t) + " unit " + std::to_string(i);
                    q.kind = "write";
                    q.status = "ok";
                    q.save();
                    uow.commit();
                } catch (const std::exception& e) {
                    // fetch_add returns the old value, so only the first failure stores its text.
                    if (failures.fetch_add(1) == 0) {
                        std::lock_guard<std::mutex> lock(mu);
                        first_error = e.what();
                    }
                }
            }
        });
    }
    // After the joins first_error can be read without the lock.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << first_error;
    // 8 * 300 = 2400, reached only if no update was lost.
    EXPECT_EQ(store::Setting::get("counter"), std::to_string(kThreads * kUnits));
    EXPECT_EQ(scalar("SELECT count(*) FROM query_logs"), kThreads * kUnits);
}

}  // namespace
}  // namespace quorvel::testing
