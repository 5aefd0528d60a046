#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/sql/pgtest.hpp"
#include "platform/sql/sql.hpp"

namespace platform::sql {
namespace {

// A zone far from UTC, set before anything reads the process's zone.
const bool kZoneSet = ::setenv("TZ", "America/New_York", 1) == 0;

using namespace std::chrono_literals;
const context::Context bg = context::Background();

PoolOptions Sized(int maxConns, std::chrono::steady_clock::duration maxIdle = std::chrono::minutes(5)) {
  PoolOptions o;
  o.maxConns = maxConns;
  o.maxIdleTime = maxIdle;
  return o;
}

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

  // Destinations filled again keep nothing of their last value.
  ASSERT_FALSE(db.QueryRow(bg, "SELECT 'x'::text, 42::int8").Scan({&ns, &text}));
  EXPECT_TRUE(ns.Valid);
  EXPECT_EQ(ns.String, "x");
  EXPECT_EQ(text, "42");
  ASSERT_FALSE(db.QueryRow(bg, "SELECT NULL::text, ''::text").Scan({&ns, &text}));
  EXPECT_FALSE(ns.Valid);
  EXPECT_EQ(ns.String, "");
  EXPECT_EQ(text, "");

  auto nullErr = db.QueryRow(bg, "SELECT NULL::text AS api_key").Scan({&nulltext});
  EXPECT_EQ(nullErr.Message(),
            "sql: Scan error on column index 0, name \"api_key\": converting NULL to string is unsupported");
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
  EXPECT_EQ(dup.error().Message(),
            "ERROR: duplicate key value violates unique constraint \"t1_pkey\" (SQLSTATE 23505)");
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

TEST(Sql, PreparedStatementsSurviveTableChanges) {
  auto pool = *Pool::New(pgtest::DB().ConnInfo(), Sized(1));  // one session: every statement below reuses it
  DB db(pool);
  ASSERT_TRUE(db.Exec(bg, "CREATE TABLE prep (a int); INSERT INTO prep VALUES (1)").has_value());
  auto count = [&] {
    auto rows = db.Query(bg, "SELECT * FROM prep");
    EXPECT_TRUE(rows.has_value()) << rows.error().Message();
    return rows ? rows->Columns().size() : 0;
  };
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(count(), 1u);  // by name now
  ASSERT_TRUE(db.Exec(bg, "ALTER TABLE prep ADD COLUMN b int").has_value());
  EXPECT_EQ(count(), 2u);  // prepared anew, no error reaches the caller
  // A statement the server refuses at preparation fails as it would unprepared, and is not kept.
  for (int i = 0; i < 2; ++i) {
    auto bad = db.Query(bg, "SELECT nope FROM prep");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), "ERROR: column \"nope\" does not exist (SQLSTATE 42703)");
  }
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
  ASSERT_FALSE(
      db.QueryRow(bg, "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' AND state = 'active'")
          .Scan({&sleeping}));
  EXPECT_EQ(sleeping, 0);
}

TEST(Sql, PoolReusesConnectionsAcrossThreadsAndClosesAfterReturns) {
  auto pool = *Pool::New(pgtest::DB().ConnInfo(), Sized(2));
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
  ASSERT_FALSE(
      db.QueryRow(bg, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()").Scan({&backends}));
  EXPECT_LE(backends, 2);

  auto tx = db.BeginTx(bg);
  ASSERT_TRUE(tx.has_value());
  std::thread closer([&] { pool->Close(); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(tx->Commit());  // Close waited for this connection
  closer.join();
  EXPECT_EQ(db.Exec(bg, "SELECT 1").error(), ErrConnDone());
}

TEST(Sql, IdleConnectionsEndedByTheServerAreReplacedUnnoticed) {
  auto pool = *Pool::New(pgtest::DB().ConnInfo(), Sized(4));
  DB db(pool);
  auto fill = [&] {  // four connections in use at once, then idle in the pool
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)db.Exec(bg, "SELECT pg_sleep(0.05)"); });
    for (auto& t : threads) t.join();
  };
  fill();
  // As after a server restart: every idle connection's backend is gone.
  pgtest::Admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + pgtest::DB().name + "'");
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 6; ++i) {
    auto res = db.Exec(bg, "SELECT 1");
    EXPECT_TRUE(res.has_value()) << res.error().Message();
  }

  // The server closes sessions idle for a second; the pool notices before use.
  pgtest::Admin("ALTER DATABASE " + pgtest::DB().name + " SET idle_session_timeout = '1s'");
  auto timed = *Pool::New(pgtest::DB().ConnInfo(), Sized(4));
  DB tdb(timed);
  ASSERT_TRUE(tdb.Exec(bg, "SELECT 1").has_value());
  std::this_thread::sleep_for(2s);
  auto after = tdb.Exec(bg, "SELECT 1");
  pgtest::Admin("ALTER DATABASE " + pgtest::DB().name + " RESET idle_session_timeout");
  EXPECT_TRUE(after.has_value()) << after.error().Message();

  // An idle connection past its lifetime is closed rather than reused.
  auto shortLived = *Pool::New(pgtest::DB().ConnInfo(), Sized(1, 50ms));
  DB sdb(shortLived);
  int64_t first = 0, second = 0;
  ASSERT_FALSE(sdb.QueryRow(bg, "SELECT pg_backend_pid()").Scan({&first}));
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(sdb.QueryRow(bg, "SELECT pg_backend_pid()").Scan({&second}));
  EXPECT_NE(first, second);
}

TEST(Sql, TimesAreWrittenInUTCAndReadInTheLocalZone) {
  ASSERT_TRUE(kZoneSet);
  DB db(NewPool());
  ASSERT_TRUE(db.Exec(bg, "CREATE TABLE times (plain timestamp, zoned timestamptz)").has_value());
  auto t = (*chrono::ParseRFC3339("2025-03-01T10:15:30Z")).Local();
  ASSERT_TRUE(db.Exec(bg, "INSERT INTO times VALUES ($1, $2)", {t, t}).has_value());
  std::string plainText;
  chrono::Time plain, zoned;
  ASSERT_FALSE(db.QueryRow(bg, "SELECT plain::text, plain, zoned FROM times").Scan({&plainText, &plain, &zoned}));
  EXPECT_EQ(plainText, "2025-03-01 10:15:30");
  EXPECT_TRUE(plain.Equal(t));
  EXPECT_TRUE(zoned.Equal(t));
  EXPECT_EQ(chrono::FormatRFC3339(plain, false), "2025-03-01T05:15:30-05:00");
  EXPECT_EQ(chrono::FormatRFC3339(zoned, false), "2025-03-01T05:15:30-05:00");
}

TEST(Sql, ServerNoticesStayOffStandardError) {
  DB db(NewPool());
  ::testing::internal::CaptureStderr();
  auto res = db.Exec(bg, "DO $$ BEGIN RAISE NOTICE 'hello from the server'; END $$");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(err, "");
}

TEST(Sql, RedactFindsSecretsInAnyEncoding) {
  const std::vector<std::string> secrets = {"p@ss:w/rd"};
  struct Case {
    std::string in, want;
  } cases[] = {
      {"raw p@ss:w/rd end", "raw xxxxx end"},           {"url u:p%40ss%3Aw%2Frd@h", "url u:xxxxx@h"},
      {"lower u:p%40ss%3aw%2frd@h", "lower u:xxxxx@h"}, {"mixed p%40ss:w%2Frd and p@ss:w/rd", "mixed xxxxx and xxxxx"},
      {"nothing here %zz %4", "nothing here %zz %4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Redact(c.in, secrets), c.want);
  }
}

}  // namespace
}  // namespace platform::sql
