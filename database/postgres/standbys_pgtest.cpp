// Reads with standbys: where they go, what a standby that cannot serve costs
// (nothing but the way to the primary), the pin to the primary, and
// statements that leave nothing named on the server.
#include <gtest/gtest.h>

#include "database/postgres/postgres.hpp"
#include "library/logs/testing.hpp"
#include "library/metrics/db.hpp"
#include "library/metrics/metrics.hpp"
#include "tests/support/pg_fixture.hpp"

namespace postgres {
namespace {

TEST(StandbyLSN, Parse) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0/0", true, 0},
      {"16/B374D848", true, (uint64_t{0x16} << 32) | 0xB374D848},
      {"FFFFFFFF/FFFFFFFF", true, ~uint64_t{0}},
      {"a/b", true, (uint64_t{0xa} << 32) | 0xb},
      {"", false, 0},
      {"/1", false, 0},
      {"1/", false, 0},
      {"12", false, 0},
      {"1/G", false, 0},
      {"100000000/0", false, 0},
  };
  for (const auto& k : cases) {
    uint64_t v = 7;
    EXPECT_EQ(ParseLSN(k.text, v), k.ok) << k.text;
    if (k.ok) {
      EXPECT_EQ(v, k.value) << k.text;
    }
  }
}

// The read counter of one target, from a scrape.
int64_t reads(std::string_view target) {
  std::string text = metrics::Default().Scrape();
  std::string key = "knowledgebase_db_target_transactions_total{target=\"" + std::string(target) + "\",kind=\"read\"} ";
  auto at = text.find(key);
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size()));
}

class StandbysPgTest : public testsupport::PgTest {
 protected:
  struct opened {
    logs::Captured cap;
    std::shared_ptr<pgdirectDriver> drv;
    std::shared_ptr<DB> db;
  };
  // A database whose standbys are the given DSNs; the checks run only when
  // the test asks (CheckNow), so that it can set a standby's state itself.
  static opened open(std::vector<std::string> replicas, bool named = true,
                     std::optional<bool> replicaNamed = std::nullopt) {
    opened o{logs::NewCaptured(logs::Level(0)), nullptr, nullptr};
    auto cfg = testsupport::DBConfigFor(DSN());
    // A test environment that rules named statements out (a pooler) wins.
    cfg.NamedStatements = cfg.NamedStatements && named;
    cfg.ReplicaNamedStatements = replicaNamed;
    cfg.MaxOpen = 1;
    auto [drv, err] = newPgdirectDriver(cfg);
    EXPECT_FALSE(err);
    logs::Log& lg = o.cap.logs->Get("postgres:pgdirect");
    if (!replicas.empty()) {
      cfg.Replicas = std::move(replicas);
      drv->UseStandbys(std::make_shared<Standbys>(cfg, lg, false));
    }
    o.drv = drv;
    o.db = newDB(drv, cfg, lg);
    return o;
  }
  static ctx::Context bg() { return ctx::New(ctx::Context::Background()); }
  static errs::Error read(DB& d, const ctx::Context& c) {
    return d.Readf(c, [&](db::Tx& tx) -> errs::Error {
      int64_t v = 0;
      return tx.Get(c, v, "SELECT 1::bigint");
    });
  }
};

TEST_F(StandbysPgTest, TargetsThatCannotServeAreSkippedAndReadsNeverFail) {
  // Nothing listens on port 1; the test server itself is not in recovery.
  auto o = open({"host=127.0.0.1 port=1 dbname=none connect_timeout=2", DSN()});
  auto& targets = o.drv->standbys->Targets();
  o.drv->standbys->CheckNow();
  o.drv->standbys->CheckNow();
  for (auto& t : targets) EXPECT_FALSE(t->usable) << t->name;
  EXPECT_EQ(o.cap.writer->Grep("Standby standby2 skipped, reads go to the primary, reason=not in recovery").size(), 1u);
  // One line per change of state, not one per check.
  EXPECT_EQ(o.cap.writer->Grep("Standby standby1 skipped").size(), 1u);

  // Marked usable by hand, the unreachable one fails at its start: the read
  // runs on the primary instead, and the standby is skipped again.
  int64_t before = reads("primary");
  targets[0]->usable = true;
  for (int k = 0; k < 5; ++k) ASSERT_FALSE(read(*o.db, bg()));
  EXPECT_FALSE(targets[0]->usable);
  EXPECT_EQ(reads("primary") - before, 5);
}

TEST_F(StandbysPgTest, ReadsGoToAUsableStandbyUnlessPinned) {
  // The test server stands in for a sound standby (its state set by hand).
  auto o = open({DSN()});
  auto& t = *o.drv->standbys->Targets()[0];
  t.usable = true;
  int64_t primary = reads("primary"), standby = reads("standby1");
  for (int k = 0; k < 3; ++k) ASSERT_FALSE(read(*o.db, bg()));
  EXPECT_EQ(reads("standby1") - standby, 3);
  EXPECT_EQ(reads("primary") - primary, 0);

  auto pinned = bg().WithValue(std::string(db::kReadPrimaryKey), "1");
  ASSERT_FALSE(read(*o.db, pinned));
  EXPECT_EQ(reads("primary") - primary, 1);

  // Writes never go to a standby.
  ASSERT_EQ(Database().Exec("CREATE TABLE IF NOT EXISTS w (v int)"), "");
  ASSERT_FALSE(o.db->Write(bg(), [&](db::Tx& tx) { return tx.Exec(bg(), "INSERT INTO w VALUES (1)").err; }));
  EXPECT_EQ(reads("standby1") - standby, 3);
  EXPECT_EQ(Database().Scalar("SELECT count(*) FROM w"), "1");
}

TEST_F(StandbysPgTest, UnnamedStatementsLeaveNothingPrepared) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named);
    // Named statements and a transaction pooler do not mix: that is the point.
    if (named && testsupport::ThroughPooler()) continue;
    auto o = open({}, named);
    std::string prepared;
    for (int k = 0; k < 3; ++k) {
      // One connection: every read sees the statements the earlier ones left
      // (the start's own, without parameters, aside).
      ASSERT_FALSE(o.db->Readf(bg(), [&](db::Tx& tx) -> errs::Error {
        int64_t n = 0;
        if (auto err = tx.Get(bg(), n, "SELECT count(*) FROM pg_prepared_statements WHERE cardinality(parameter_types) >= $1::int", 1)) {
          return err;
        }
        prepared = std::to_string(n);
        return {};
      }));
    }
    EXPECT_EQ(prepared, named ? "1" : "0");
  }
}

// The statements prepared on the connection a read ran on: a prepared
// statement counts itself; the start's own (BEGIN, the ping, ROLLBACK, COMMIT:
// no parameters) do not.
int64_t preparedOnReadConnection(DB& d, const ctx::Context& c) {
  int64_t n = -1;
  for (int k = 0; k < 2; ++k) {
    EXPECT_FALSE(d.Readf(c, [&](db::Tx& tx) -> errs::Error {
      return tx.Get(c, n, "SELECT count(*) FROM pg_prepared_statements WHERE cardinality(parameter_types) >= $1::int", 1);
    }));
  }
  return n;
}

TEST_F(StandbysPgTest, StandbysKeepTheirOwnStatementMode) {
  // Named statements on a standby: not through a transaction pooler.
  if (testsupport::ThroughPooler()) GTEST_SKIP() << "named statements behind a transaction pooler";
  // The primary unnamed (behind a pooler), the standby reached directly.
  auto o = open({DSN()}, false, true);
  o.drv->standbys->Targets()[0]->usable = true;
  EXPECT_EQ(preparedOnReadConnection(*o.db, bg()), 1);
  auto pinned = bg().WithValue(std::string(db::kReadPrimaryKey), "1");
  EXPECT_EQ(preparedOnReadConnection(*o.db, pinned), 0);

  // Not set: the standbys follow the primary's mode.
  auto same = open({DSN()}, false);
  same.drv->standbys->Targets()[0]->usable = true;
  EXPECT_EQ(preparedOnReadConnection(*same.db, bg()), 0);
}

}  // namespace
}  // namespace postgres
