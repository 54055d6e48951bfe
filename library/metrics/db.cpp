/*
 * Turns database events and live figures into metric families. Callers add to counter cells as
 * transactions start, end or retry; Collect sums the cells at scrape time and asks the callbacks
 * given to SetPool and SetStandbys for the current state. The mutex guards just those two
 * callbacks. db() creates the one shared instance and registers its Collect, so the callbacks may
 * be set later: until then the pool figures are zero and the primary is the sole target.
 */
#include "library/metrics/db.hpp"

namespace metrics {

// A scrape already under way may have copied the previous callback and can still call it after
// this returns, so whatever that one captured must live long enough.
void DB::SetPool(std::function<PoolFigures()> source) {
  std::lock_guard lock(mu_);
  pool_ = std::move(source);
}

void DB::SetStandbys(std::function<std::vector<StandbyFigures>()> source) {
  std::lock_guard lock(mu_);
  standbys_ = std::move(source);
}

void DB::Collect(Writer& w) const {
  static constexpr std::string_view kinds[] = {"read", "write"};
  static constexpr std::string_view outcomes[] = {"commit", "rollback", "error"};
  w.Family("knowledgebase_db_transactions_total", "Database transactions ended, by kind and outcome.", "counter");
  for (size_t k = 0; k < 2; ++k) {
    for (size_t o = 0; o < 3; ++o) {
      // The cell index mirrors TxEnded: a read rollback is 0 * 3 + 1 = 1, a write error 1 * 3 + 2
      // = 5. The names above must therefore keep the order of the Outcome enum.
      w.SampleInt("knowledgebase_db_transactions_total", {{"kind", kinds[k]}, {"outcome", outcomes[o]}},
                  tx_.Sum(k * 3 + o));
    }
  }
  w.Family("knowledgebase_db_serialization_retries_total",
           "Write transactions run again after a serialization-class failure.", "counter");
  // The three cells of retries_ hold separate counts: 0 serialization retries, 1 start retries, 2
  // prepared statements.
  w.SampleInt("knowledgebase_db_serialization_retries_total", {}, retries_.Sum(0));
  w.Family("knowledgebase_db_start_retries_total", "Transaction starts tried again after a failure.", "counter");
  w.SampleInt("knowledgebase_db_start_retries_total", {}, retries_.Sum(1));
  w.Family("knowledgebase_db_statements_prepared_total", "Statements prepared on pooled connections.", "counter");
  w.SampleInt("knowledgebase_db_statements_prepared_total", {}, retries_.Sum(2));

  std::function<PoolFigures()> source;
  std::function<std::vector<StandbyFigures>()> standbySource;
  {
    // Copies the callbacks and releases the lock before calling them, so a slow one does not block
    // the setters and one that calls a setter does not deadlock.
    std::lock_guard lock(mu_);
    source = pool_;
    standbySource = standbys_;
  }
  std::vector<StandbyFigures> standbys = standbySource ? standbySource() : std::vector<StandbyFigures>{};
  // The extra one is the primary in slot 0. With 20 standbys this gives 16 targets, up to
  // standby15, whose transaction count also includes the standbys after it, because TargetTx
  // clamps to the last slot.
  const size_t targets = std::min(standbys.size() + 1, kMaxTargets);
  auto targetName = [](size_t t) { return t == 0 ? std::string("primary") : "standby" + std::to_string(t); };
  w.Family("knowledgebase_db_target_transactions_total",
           "Transactions begun on each database server, by kind (standby1, ... in the configured order).", "counter");
  for (size_t t = 0; t < targets; ++t) {
    std::string name = targetName(t);
    for (size_t k = 0; k < 2; ++k) {
      // Two cells per target, read then write: writes on standby2 are in cell 2 * 2 + 1 = 5.
      w.SampleInt("knowledgebase_db_target_transactions_total", {{"target", name}, {"kind", kinds[k]}},
                  targets_.Sum(t * 2 + k));
    }
  }
  w.Family("knowledgebase_db_target_up", "1 while a database server takes transactions, 0 while it is skipped.",
           "gauge");
  // A constant: the primary's state is not looked up.
  w.SampleInt("knowledgebase_db_target_up", {{"target", "primary"}}, 1);
  for (size_t t = 1; t < targets; ++t) {
    // Target t is element t - 1, as the vector leaves out the primary; the bound on targets keeps
    // the index in range.
    w.SampleInt("knowledgebase_db_target_up", {{"target", targetName(t)}}, standbys[t - 1].usable ? 1 : 0);
  }
  // Without standbys the whole lag family is left out, heading included.
  if (!standbys.empty()) {
    w.Family("knowledgebase_db_standby_lag_seconds",
             "How far a standby's replay was behind the primary at its last check; -1 when unknown.", "gauge");
    for (size_t t = 1; t < targets; ++t) {
      w.Sample("knowledgebase_db_standby_lag_seconds", {{"target", targetName(t)}}, standbys[t - 1].lagSeconds);
    }
  }
  PoolFigures p = source ? source() : PoolFigures{};
  w.Family("knowledgebase_db_pool_connections_open", "Connections the pool holds open.", "gauge");
  w.SampleInt("knowledgebase_db_pool_connections_open", {}, p.open);
  w.Family("knowledgebase_db_pool_connections", "Open pool connections by state.", "gauge");
  w.SampleInt("knowledgebase_db_pool_connections", {{"state", "idle"}}, p.idle);
  w.SampleInt("knowledgebase_db_pool_connections", {{"state", "in_use"}}, p.inUse);
  w.Family("knowledgebase_db_pool_max_open_connections", "Most connections the pool opens; 0 for no limit.", "gauge");
  w.SampleInt("knowledgebase_db_pool_max_open_connections", {}, p.maxOpen);
  w.Family("knowledgebase_db_pool_waits_total", "Transaction starts that waited for a free connection.", "counter");
  w.SampleInt("knowledgebase_db_pool_waits_total", {}, p.waits);
  w.Family("knowledgebase_db_pool_wait_seconds_total", "Time spent waiting for a free connection.", "counter");
  w.Sample("knowledgebase_db_pool_wait_seconds_total", {}, p.waitSeconds);
}

DB& db() {
  // Initialisation of a local static is thread-safe and runs once, so concurrent first calls still
  // register a single collector.
  static DB* d = [] {
    auto* p = new DB();  // never destroyed: threads may observe until the process ends
    Default().Add([p](Writer& w) { p->Collect(w); });
    return p;
  }();
  return *d;
}

}  // namespace metrics
