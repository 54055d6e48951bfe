#pragma once
// The shared PostgreSQL test fixture. Tests never name a server: they read
// the connection string of the test server from KB_TEST_DSN and work in a
// database of their own, created fresh and dropped at the end.
//
//   class ArticlesPgTest : public testsupport::PgTest {};
//   TEST_F(ArticlesPgTest, Insert) {
//     ASSERT_FALSE(testsupport::ApplyMigrations(DSN()));   // once per group is enough
//     auto db = NewDB();                                    // a pgdirect DB on the group's database
//     ...
//   }
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "database/db/db.hpp"
#include "library/errs/errs.hpp"
#include "library/logs/testing.hpp"  // the captured loggers the tests of this fixture use

namespace testsupport {

// The test server's connection string; empty when KB_TEST_DSN is unset.
std::string ServerDSN();

// dsn with its database replaced by dbname (key/value or URI form).
std::string WithDatabase(const std::string& dsn, const std::string& dbname);

// A fresh database on the test server (CREATE DATABASE); dropped, with any
// connections still open to it, when destroyed.
class TempDatabase {
 public:
  explicit TempDatabase(std::string_view prefix = "kb_test");
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& DSN() const { return dsn_; }
  // Runs SQL (one or more statements, no parameters) on a connection of its
  // own; the error text, empty on success.
  std::string Exec(std::string_view sql) const;
  // The first column of the first row of a query, as text ("" for none).
  std::string Scalar(std::string_view sql) const;
  // Sets a server parameter for every new session of this database (RESET
  // when value is empty) and ends the sessions open now, a pooler's idle ones
  // included, so that none goes on without it. Unlike "options=-c ..." in the
  // connection string, which PgBouncer refuses, this passes a pooler. The
  // error text, empty on success.
  std::string SetForSessions(std::string_view name, std::string_view value) const;

 private:
  std::string name_;
  std::string dsn_;
};

// The project's migration directory (migrations/ of the source tree).
std::string MigrationsPath();

// Applies the project's migrations to the database at dsn.
errs::Error ApplyMigrations(const std::string& dsn);

// The database configuration for a pgdirect DB on dsn, with the defaults.
config::DBConfig DBConfigFor(const std::string& dsn);

// True when KB_TEST_DSN leads to a transaction pooler (KB_TEST_POOLER set, as
// scripts/test --pgbouncer does): server sessions then change between
// transactions, and a test about one backend's life has nothing to observe.
bool ThroughPooler();

// The fault a call raises, as an error; else what the call returns (null
// when it returns nothing).
template <class F>
errs::Error FaultOf(F&& f) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const errs::Fault& ft) {
    return ft.HoldsError() ? ft.Err() : errs::New(ft.Text());
  }
}

// Whether pred holds within timeout, looking every few milliseconds.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::steady_clock::duration timeout = std::chrono::seconds(10));

// A fixture with one fresh database per test group (suite); every test of
// the group is skipped when KB_TEST_DSN is unset.
class PgTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;
  // The group's database.
  static TempDatabase& Database();
  static const std::string& DSN() { return Database().DSN(); }
  // A pgdirect DB on the group's database; logs default to a quiet registry.
  static db::DBPtr NewDB(const config::DBConfig& config, std::shared_ptr<logs::Logs> logs = nullptr);
  static db::DBPtr NewDB() { return NewDB(DBConfigFor(DSN())); }
};

// A PgTest whose group database holds the project's schema; each test starts
// with empty domain tables and fresh id sequences.
class SchemaPgTest : public PgTest {
 public:
  static void SetUpTestSuite();

 protected:
  void SetUp() override;
};

}  // namespace testsupport
