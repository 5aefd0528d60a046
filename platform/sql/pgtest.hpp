// For tests that need PostgreSQL: a fresh database per test program on the
// server named by QUOTARIUM_TEST_PG (a libpq connection string of a role that
// may create databases), dropped when the program ends.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::sql::pgtest {

inline std::string Server() {
  const char* s = std::getenv("QUOTARIUM_TEST_PG");
  if (!s || !*s) throw std::runtime_error("QUOTARIUM_TEST_PG is not set: run the tests through scripts/test");
  return s;
}

// "host:port" of the test server, for URL-form connection strings.
inline std::string HostPort() {
  std::string host = "127.0.0.1", port = "5432";
  PQconninfoOption* opts = PQconninfoParse(Server().c_str(), nullptr);
  for (auto* o = opts; o && o->keyword; ++o) {
    if (!o->val) continue;
    if (std::string(o->keyword) == "host") host = o->val;
    if (std::string(o->keyword) == "port") port = o->val;
  }
  PQconninfoFree(opts);
  return host + ":" + port;
}

// Runs one statement as the administrative role; throws on failure.
inline void Admin(const std::string& sql, const std::string& dbname = "postgres") {
  PGconn* c = PQconnectdb((Server() + " dbname=" + dbname).c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("pgtest: " + msg);
  }
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  std::string msg = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error("pgtest: " + sql + ": " + msg);
}

// The first column of the first row of a query, as text ("" when there is none).
inline std::string AdminValue(const std::string& sql, const std::string& dbname = "postgres") {
  PGconn* c = PQconnectdb((Server() + " dbname=" + dbname).c_str());
  PGresult* r = PQexec(c, sql.c_str());
  std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  PQfinish(c);
  return v;
}

struct Database {
  std::string name;
  Database() : name("quotarium_test_" + std::to_string(::getpid())) {
    Admin("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    Admin("CREATE DATABASE " + name);
  }
  ~Database() {
    try {
      Admin("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    } catch (...) {
    }
  }
  std::string ConnInfo() const { return Server() + " dbname=" + name; }
};

// The test program's own database, made on first use.
inline const Database& DB() {
  static Database db;
  return db;
}

// The text of every "*.up.sql" in `dir`, in the order of their names (the
// order a migrator applies them in), joined for one Exec.
inline std::string UpScripts(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().string().ends_with(".up.sql")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) {
    std::ifstream in(f);
    all.append(std::istreambuf_iterator<char>(in), {});
    all += "\n";
  }
  return all;
}

}  // namespace platform::sql::pgtest
