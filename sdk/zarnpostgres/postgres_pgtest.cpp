/*
 * Tests the zarnpostgres connector: how options build a connection URL with percent-encoded
 * credentials, how the DSN masks the password, how command tags become row counts, and how New
 * connects and pings. Failures are checked for never carrying the password in raw, encoded or
 * case-folded form. Every test but the first needs the server that pgtest provides, reached
 * through its host, port and database. The last test also checks that the query executor uses a
 * transaction attached to a context.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sql/pgtest.hpp"
#include "sdk/zarnpostgres/postgres.hpp"

namespace zarnpostgres {
namespace {

const platform::context::Context bg = platform::context::Background();
namespace pgtest = platform::sql::pgtest;

// Options for the pgtest server with TLS switched off; each test picks its own role.
std::vector<Option> TestOptions(const std::string& user, const std::string& password) {
  return {WithHost(pgtest::HostPort()), WithAuth(user, password), WithDB(pgtest::DB().name), WithSSLMode("disable")};
}

TEST(URL, FormsAndMasking) {
  pgURL u;
  // Options are plain functions applied to the URL in order, and an empty SSL mode adds no query
  // string. The expected text shows which password characters are escaped and that '$' is kept.
  for (auto& o : std::vector<Option>{WithHost("db:5432"), WithAuth("app", "p@ss:w/rd?!$"), WithDB("quotarium"),
                                     WithSSLMode("")}) {
    o(u);
  }
  EXPECT_EQ(u.String(), "postgres://app:p%40ss%3Aw%2Frd%3F%21$@db:5432/quotarium");
  WithSSLMode("require")(u);
  EXPECT_EQ(u.String(), "postgres://app:p%40ss%3Aw%2Frd%3F%21$@db:5432/quotarium?sslmode=require");
  Postgres pg(u, nullptr);
  EXPECT_EQ(pg.DSN(), "postgres://app:xxxxx@db:5432/quotarium?sslmode=require");
  pg.Close();  // no pool: nothing happens
  // Counts come from the last field of the tag, so "INSERT 0 1" gives 1; a tag with no number,
  // such as "CREATE TABLE", gives 0.
  EXPECT_EQ(commandTagResult("UPDATE 3").RowsAffected().first, 3);
  EXPECT_EQ(commandTagResult("INSERT 0 1").RowsAffected().first, 1);
  EXPECT_EQ(commandTagResult("UPDATE 0").RowsAffected().first, 0);
  EXPECT_EQ(commandTagResult("CREATE TABLE").RowsAffected().first, 0);
  EXPECT_EQ(commandTagResult("X").LastInsertId().first, 0);
}

TEST(New, PasswordWithSpecialCharactersReachesTheServer) {
  const std::string password = "p@ss:word/with?odd#chars";
  pgtest::Admin("DROP ROLE IF EXISTS zarn_pw_user");
  // The SQL literal must match the password variable above, or the login below fails.
  pgtest::Admin("CREATE ROLE zarn_pw_user LOGIN PASSWORD 'p@ss:word/with?odd#chars'");
  auto pg = New(bg, TestOptions("zarn_pw_user", password));
  ASSERT_TRUE(pg.has_value()) << pg.error().Message();
  EXPECT_THAT((*pg)->DSN(), ::testing::HasSubstr("zarn_pw_user:xxxxx@"));
  EXPECT_EQ((*pg)->DSN().find("p@ss"), std::string::npos);
  std::string who;
  ASSERT_FALSE((*pg)->StdDB()->QueryRow(bg, "SELECT current_user").Scan({&who}));
  EXPECT_EQ(who, "zarn_pw_user");
  (*pg)->Close();

  // A wrong password fails at the ping that New runs, and the message must not echo it.
  auto wrong = New(bg, TestOptions("zarn_pw_user", "nope"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().Message(), ::testing::StartsWith("pg.Ping: pg.underlying.Ping: "));
  EXPECT_EQ(wrong.error().Message().find("nope"), std::string::npos);
}

TEST(New, UnreachableServerFailsThePing) {
  auto pg = New(bg, {WithHost("127.0.0.1:1"), WithAuth("u", "secret"), WithDB("d")});
  ASSERT_FALSE(pg.has_value());
  EXPECT_THAT(pg.error().Message(), ::testing::StartsWith("pg.Ping: pg.underlying.Ping: "));
  EXPECT_EQ(pg.error().Message().find("secret"), std::string::npos);
}

TEST(New, FailuresNeverShowThePassword) {
  const std::string passwords[] = {"p@ss:w/rd?#[]", "50%off & more=+;$", "ünï©ødé pass", "a'b\"c\\d"};
  const std::string hosts[] = {"[::1", "127.0.0.1:notaport", "127.0.0.1:1", "bad host/x", ""};
  for (const auto& password : passwords) {
    pgURL u;
    WithAuth("u", password)(u);
    // The encoded password is the text between "u:" and the last '@' of the URL; a lowercase copy
    // catches escapes printed in the other hex case.
    std::string encoded = u.String();
    encoded = encoded.substr(encoded.find("u:") + 2);
    encoded = encoded.substr(0, encoded.rfind('@'));
    std::string lower = encoded;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& host : hosts) {
      SCOPED_TRACE(password + " @ " + host);
      auto pg = New(bg, {WithHost(host), WithAuth("u", password), WithDB("d"), WithSSLMode("disable")});
      ASSERT_FALSE(pg.has_value());
      std::string msg = pg.error().Message();
      EXPECT_EQ(msg.find(password), std::string::npos) << msg;
      EXPECT_EQ(msg.find(encoded), std::string::npos) << msg;
      std::string lowerMsg = msg;
      for (auto& c : lowerMsg) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(lowerMsg.find(lower), std::string::npos) << msg;
    }
  }
  // A malformed IPv6 host fails in ParseConfig, before any ping, and the message quotes the URL
  // with the password masked.
  auto parse = New(bg, {WithHost("[::1"), WithAuth("u", "secret"), WithDB("d")});
  ASSERT_FALSE(parse.has_value());
  EXPECT_THAT(parse.error().Message(), ::testing::StartsWith("sql.ParseConfig: "));
  EXPECT_THAT(parse.error().Message(), ::testing::HasSubstr("postgres://u:xxxxx@[::1/d"));
}

TEST(Executor, RunsInTheTransactionCarriedByTheContext) {
  auto pg = New(bg, {WithHost(pgtest::HostPort()), WithAuth("postgres", ""), WithDB(pgtest::DB().name)});
  ASSERT_TRUE(pg.has_value()) << pg.error().Message();
  auto exec = (*pg)->QueryExecutor();
  ASSERT_TRUE(exec->ExecContext(bg, "CREATE TABLE IF NOT EXISTS ex (v int)").has_value());
  auto tx = std::make_shared<platform::sql::Tx>(*(*pg)->StdDB()->BeginTx(bg));
  auto txCtx = WithTx(bg, tx);
  // Run under txCtx, the insert joins the transaction; the rollback below removes both rows, so
  // the count read on bg is 0.
  auto res = exec->ExecContext(txCtx, "INSERT INTO ex VALUES ($1), ($2)", {1, 2});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->RowsAffected().first, 2);
  EXPECT_FALSE(tx->Rollback());
  auto rows = exec->QueryContext(bg, "SELECT count(*) AS n FROM ex");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->Columns(), std::vector<std::string>{"n"});
  ASSERT_TRUE(rows->Next());
  int64_t n = -1;
  EXPECT_FALSE(rows->Scan({&n}));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(rows->Close());
  // A misspelt keyword gets a server syntax error, reported under the executor's Exec prefix.
  auto bad = exec->ExecContext(bg, "SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("pg.underlying.Exec: ERROR: syntax error"));
  (*pg)->Close();
}

}  // namespace
}  // namespace zarnpostgres
