// The article read through the database layer: the prepared path
// (Read -> Get -> Rollback) against the same statement through the simple
// protocol. Needs KB_TEST_DSN; works in a fresh database of its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "database/postgres/postgres.hpp"
#include "tests/support/pg_fixture.hpp"

namespace {

// Target of both benchmarks. The third name in each Info is the column name used in the SELECT
// lists, so Status is filled from article_status.
struct articleRow {
  int64_t Id = 0;
  std::string Title;
  std::string Content;
  int64_t ProjectId = 0;
  std::string Status;
  fields::Timestamp CreatedAt;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Info{"Id", "", "id"}, self.Id);
    v(fields::Info{"Title", "", "title"}, self.Title);
    v(fields::Info{"Content", "", "content"}, self.Content);
    v(fields::Info{"ProjectId", "", "project_id"}, self.ProjectId);
    v(fields::Info{"Status", "", "article_status"}, self.Status);
    v(fields::Info{"CreatedAt", "", "created_at"}, self.CreatedAt);
  }
};

// Both statements must stay alike except for the id, a parameter here and a literal below;
// otherwise the two benchmarks no longer compare protocols.
constexpr const char* kRead =
    "SELECT id, title, content, project_id, article_status, created_at FROM articles "
    "WHERE id = $1 AND is_deleted = false";
constexpr const char* kReadLiteral =
    "SELECT id, title, content, project_id, article_status, created_at FROM articles "
    "WHERE id = 42 AND is_deleted = false";

struct env {
  // Declared before db so that it is destroyed after it: the database handle goes away before the
  // temporary database it is connected to.
  std::unique_ptr<testsupport::TempDatabase> database;
  db::DBPtr db;
};

env& shared() {
  // A function-local static is initialised once even when eight benchmark threads arrive together,
  // so they share one database and one handle.
  static env e = [] {
    env x;
    x.database = std::make_unique<testsupport::TempDatabase>("kb_bench");
    if (auto err = testsupport::ApplyMigrations(x.database->DSN())) {
      std::cerr << err.Message() << "\n";
      std::exit(1);
    }
    // The id must match the 42 in both reads. The content is 5 * 200 = 1000 characters long, and
    // is_deleted is left to its column default.
    auto err = x.database->Exec(
        "INSERT INTO articles (id, title, content, access_level, project_id, article_status) "
        "VALUES (42, 'How to reset a password', repeat('text ', 200), 0, 1, 'published')");
    if (!err.empty()) {
      std::cerr << err << "\n";
      std::exit(1);
    }
    auto cfg = testsupport::DBConfigFor(x.database->DSN());
    x.db = postgres::NewPgdirect(cfg, logs::NewCaptured(logs::ERROR).logs);
    return x;
  }();
  return e;
}

void BM_PreparedRead(benchmark::State& state) {
  auto& db = *shared().db;
  ctx::Context c;
  for (auto _ : state) {
    auto [tx, err] = db.Read(c);
    articleRow row;
    // The || chain stops at the first failure, so tx is not touched when Read itself failed.
    if (err || tx->Get(c, row, kRead, int64_t{42}) || tx->Rollback()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(row);
  }
}

void BM_SimpleProtocolRead(benchmark::State& state) {
  auto& db = *shared().db;
  ctx::Context c;
  for (auto _ : state) {
    auto [tx, err] = db.Read(c);
    if (err) state.SkipWithError("read failed");
    auto raw = tx->Delegate().value;
    auto [rs, qerr] = raw->ExecSimple(c, kReadLiteral);
    articleRow row;
    // The row plan is built anew in each iteration and so is part of the measured time.
    if (qerr || rs->Rows() != 1 || db::FillRow(*rs, 0, db::PlanFor<articleRow>(*rs), row) || tx->Rollback()) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(row);
  }
}

// Wall time is used because much of a read is spent waiting for the server, which CPU time would
// not count.
BENCHMARK(BM_PreparedRead)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_SimpleProtocolRead)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
