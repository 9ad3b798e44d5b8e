// A fresh store file per test, brought up to date by the migrations.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "core/config.h"
#include "store/db.h"
#include "store/migrate.h"

namespace quorvel::testing {

// Gives each test its own store in a new temporary folder. SetUp installs the config before it
// sets the path and migrates; TearDown clears the path before deleting the folder. Subclasses
// steer SetUp by overriding migrate and fernet_key.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        // The process id separates test processes running side by side, the counter separates
        // tests within one.
        dir_ = std::filesystem::temp_directory_path() /
               ("quorvel_store_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
        core::Config cfg;  // embedded migrations, no key unless a test sets one
        cfg.FERNET_KEY = fernet_key();
        core::set_app_config(cfg);
        store::Db::set_path(dir_ / "quorvel.sqlite");
        if (migrate()) store::upgrade();
    }
    void TearDown() override {
        store::Db::set_path({});
        std::error_code ec;
        // With the error_code overload a failed removal does not throw.
        std::filesystem::remove_all(dir_, ec);
    }
    virtual bool migrate() const { return true; }
    virtual std::string fernet_key() const { return ""; }
    store::Db& db() { return store::Db::current(); }
    std::int64_t scalar(const std::string& sql) {
        auto s = db().prepare(sql);
        EXPECT_TRUE(s.step()) << sql;
        return s.i64(0);
    }

    std::filesystem::path dir_;
};

}  // namespace quorvel::testing
