#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/sql/pgtest.hpp"
#include "platform/sql/sql.hpp"

namespace platform::sql {
namespace {

using namespace std::chrono_literals;
const context::Context bg = context::Background();

std::shared_ptr<Pool> NewPool() { return *Pool::New(pgtest::DB().ConnInfo()); }

TEST(Sql, ParametersAndColumnsRoundTrip) {
  DB db(NewPool());
  auto t = *chrono::ParseRFC3339("2025-03-01T10:15:30.123456Z");
  std::string text, nulltext;
  int64_t n;
  double d;
  bool b;
  chrono::Time when;
  NullString ns;
  Value raw;
  auto scan = db.QueryRow(bg, "SELECT $1::text, $2::int8, $3::float8, $4::bool, $5::timestamptz, $6::text, $7::bytea",
                          {"o'neil; --", int64_t{-42}, 0.1, true, t, nullptr, Bytes{std::string("\x00\xff", 2)}})
                  .Scan({&text, &n, &d, &b, &when, &ns, &raw});
  ASSERT_FALSE(scan) << scan.Message();
  EXPECT_EQ(text, "o'neil; --");
  EXPECT_EQ(n, -42);
  EXPECT_EQ(d, 0.1);
  EXPECT_TRUE(b);
  EXPECT_TRUE(when.Equal(t)) << chrono::FormatRFC3339(when, true);
  EXPECT_FALSE(ns.Valid);
  EXPECT_EQ(std::get<Bytes>(raw).data, std::string("\x00\xff", 2));

  auto nullErr = db.QueryRow(bg, "SELECT NULL::text AS api_key").Scan({&nulltext});
  EXPECT_EQ(nullErr.Message(), "sql: Scan error on column index 0, name \"api_key\": converting NULL to string is unsupported");
  EXPECT_EQ(db.QueryRow(bg, "SELECT 1 WHERE false").Scan({&n}), ErrNoRows());
}

TEST(Sql, ExecTagsScriptsAndServerErrors) {
  DB db(NewPool());
  ASSERT_TRUE(db.Exec(bg, "CREATE TABLE t1 (id int primary key); INSERT INTO t1 VALUES (1), (2)").has_value());
  auto upd = db.Exec(bg, "UPDATE t1 SET id = id + 10 WHERE id > $1", {0});
  ASSERT_TRUE(upd.has_value());
  EXPECT_EQ(upd->CommandTag(), "UPDATE 2");
  EXPECT_EQ(upd->RowsAffected(), 2);
  EXPECT_EQ(Result("CREATE TABLE").RowsAffected(), 0);
  auto dup = db.Exec(bg, "INSERT INTO t1 VALUES ($1)", {11});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "ERROR: duplicate key value violates unique constraint \"t1_pkey\" (SQLSTATE 23505)");
  auto rows = db.Query(bg, "SELECT id FROM t1 ORDER BY id");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->Columns(), std::vector<std::string>{"id"});
  std::vector<int64_t> ids;
  while (rows->Next()) {
    int64_t id;
    ASSERT_FALSE(rows->Scan({&id}));
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{11, 12}));
}

TEST(Sql, TransactionsCommitOrRollBack) {
  DB db(NewPool());
  ASSERT_TRUE(db.Exec(bg, "CREATE TABLE t2 (v text)").has_value());
  {
    auto tx = db.BeginTx(bg);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(bg, "INSERT INTO t2 VALUES ($1)", {"kept"}).has_value());
    EXPECT_FALSE(tx->Commit());
    EXPECT_FALSE(tx->Rollback());  // after the commit: nothing to do
  }
  {
    auto tx = db.BeginTx(bg);
    ASSERT_TRUE(tx->Exec(bg, "INSERT INTO t2 VALUES ($1)", {"dropped"}).has_value());
    EXPECT_FALSE(tx->Rollback());
  }
  {
    auto tx = db.BeginTx(bg);
    ASSERT_TRUE(tx->Exec(bg, "INSERT INTO t2 VALUES ($1)", {"abandoned"}).has_value());
  }  // destroyed without commit: rolled back
  int64_t n;
  ASSERT_FALSE(db.QueryRow(bg, "SELECT count(*) FROM t2").Scan({&n}));
  EXPECT_EQ(n, 1);
}

TEST(Sql, CancelledContextStopsTheStatementOnTheServer) {
  DB db(NewPool());
  auto [ctx, cancel] = context::WithTimeout(bg, 200ms);
  auto start = std::chrono::steady_clock::now();
  auto res = db.Exec(ctx, "SELECT pg_sleep(30)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "context deadline exceeded");
  // Nothing is left running on the server, and the connection is usable again.
  int64_t sleeping = -1;
  ASSERT_FALSE(db.QueryRow(bg, "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' AND state = 'active'")
                   .Scan({&sleeping}));
  EXPECT_EQ(sleeping, 0);
}

TEST(Sql, PoolReusesConnectionsAcrossThreadsAndClosesAfterReturns) {
  auto pool = *Pool::New(pgtest::DB().ConnInfo(), {.maxConns = 2});
  DB db(pool);
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        if (db.Exec(bg, "SELECT pg_sleep(0.01)").has_value()) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 30);
  int64_t backends = 0;
  ASSERT_FALSE(db.QueryRow(bg, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()")
                   .Scan({&backends}));
  EXPECT_LE(backends, 2);

  // A connection killed on the server is dropped, and the next call gets a fresh one.
  int64_t pid;
  ASSERT_FALSE(db.QueryRow(bg, "SELECT pg_backend_pid()").Scan({&pid}));
  pgtest::Admin("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 3; ++i) db.Exec(bg, "SELECT 1");
  EXPECT_TRUE(db.Exec(bg, "SELECT 1").has_value());

  auto tx = db.BeginTx(bg);
  ASSERT_TRUE(tx.has_value());
  std::thread closer([&] { pool->Close(); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(tx->Commit());  // Close waited for this connection
  closer.join();
  EXPECT_EQ(db.Exec(bg, "SELECT 1").error(), ErrConnDone());
}

}  // namespace
}  // namespace platform::sql
