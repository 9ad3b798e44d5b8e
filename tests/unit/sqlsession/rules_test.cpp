// Which statements meet a held transaction specially on each engine, and what the batch check
// makes of them against what a tab holds.
#include <gtest/gtest.h>

#include "sqlsession/sqlsession.h"

namespace quorvel::sqlsession {
namespace {

TEST(TxnEffect, StatementsByEngine) {
    struct Case {
        const char* sql;
        const char* engine;
        TxnEffect want;
    };
    const Case cases[] = {
        {"CREATE TABLE t (id int)", "mysql", TxnEffect::implicit_commit},
        {"/* note */ alter table t add c int", "mysql", TxnEffect::implicit_commit},
        {"drop view v", "mysql", TxnEffect::implicit_commit},
        {"truncate t", "mysql", TxnEffect::implicit_commit},
        {"RENAME TABLE a TO b", "mysql", TxnEffect::implicit_commit},
        {"grant select on db.* to u", "mysql", TxnEffect::implicit_commit},
        {"lock tables t write", "mysql", TxnEffect::implicit_commit},
        {"analyze table t", "mysql", TxnEffect::implicit_commit},
        {"create temporary table tmp (id int)", "mysql", TxnEffect::none},
        {"drop temporary table tmp", "mysql", TxnEffect::none},
        {"update t set a = 1", "mysql", TxnEffect::none},
        {"set @x = 1", "mysql", TxnEffect::none},
        {"select * from `create`", "mysql", TxnEffect::none},
        {"vacuum", "postgresql", TxnEffect::no_transaction},
        {"VACUUM (VERBOSE, ANALYZE) items", "postgresql", TxnEffect::no_transaction},
        {"create index concurrently i on t (a)", "postgresql", TxnEffect::no_transaction},
        {"create unique index concurrently i on t (a)", "postgresql", TxnEffect::no_transaction},
        {"drop index concurrently i", "postgresql", TxnEffect::no_transaction},
        {"reindex table concurrently t", "postgresql", TxnEffect::no_transaction},
        {"reindex database d", "postgresql", TxnEffect::no_transaction},
        {"create database d", "postgresql", TxnEffect::no_transaction},
        {"drop database if exists d", "postgresql", TxnEffect::no_transaction},
        {"alter system set work_mem = '8MB'", "postgresql", TxnEffect::no_transaction},
        {"create tablespace ts location '/x'", "postgresql", TxnEffect::no_transaction},
        {"create index i on t (a)", "postgresql", TxnEffect::none},
        {"reindex table t", "postgresql", TxnEffect::none},
        {"create table t (id int)", "postgresql", TxnEffect::none},
        {"vacuum", "mysql", TxnEffect::none},
        {"create table t (id int)", "other", TxnEffect::none},
    };
    for (const auto& c : cases) EXPECT_EQ(txn_effect(c.sql, c.engine), c.want) << c.sql;
}

TEST(CheckHeld, WarnsOrRefusesOnlyWhileChangesWouldBeHeld) {
    // Nothing held, DDL alone: nothing to confirm.
    EXPECT_TRUE(check_held(nullptr, 1, "d", {"create table t (id int)"}, {"ddl"}, "mysql").empty());
    // A write earlier in the same batch is held when the DDL comes: one warning, naming it.
    auto w = check_held(nullptr, 1, "d", {"update t set a = 1", "create table u (id int)"},
                        {"write", "ddl"}, "mysql");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].sql, "create table u (id int)");
    EXPECT_NE(w[0].warning.find("MySQL commits the 1 held change of this tab"), std::string::npos);
    // After the implicit commit nothing is held: a second DDL is not warned about again.
    w = check_held(nullptr, 1, "d",
                   {"update t set a = 1", "create table u (id int)", "drop table u"},
                   {"write", "ddl", "ddl"}, "mysql");
    EXPECT_EQ(w.size(), 1u);
    // PostgreSQL: VACUUM alone runs; after a write of the batch it is refused before anything runs.
    EXPECT_TRUE(check_held(nullptr, 1, "d", {"vacuum t"}, {"other"}, "postgresql").empty());
    try {
        check_held(nullptr, 1, "d", {"delete from t", "vacuum t"}, {"write", "other"},
                   "postgresql");
        ADD_FAILURE() << "not refused";
    } catch (const SqlError& e) {
        EXPECT_STREQ(e.what(),
                     "Commit or roll back first: VACUUM cannot run inside a transaction.");
    }
    try {
        check_held(nullptr, 1, "d",
                   {"insert into t values (1)", "create index concurrently i on t (a)"},
                   {"write", "ddl"}, "postgresql");
        ADD_FAILURE() << "not refused";
    } catch (const SqlError& e) {
        EXPECT_STREQ(e.what(),
                     "Commit or roll back first: CREATE INDEX CONCURRENTLY cannot run inside a "
                     "transaction.");
    }
}

}  // namespace
}  // namespace quorvel::sqlsession
