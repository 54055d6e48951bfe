#include "library/metrics/db.hpp"

namespace metrics {

void DB::SetPool(std::function<PoolFigures()> source) {
  std::lock_guard lock(mu_);
  pool_ = std::move(source);
}

void DB::Collect(Writer& w) const {
  static constexpr std::string_view kinds[] = {"read", "write"};
  static constexpr std::string_view outcomes[] = {"commit", "rollback", "error"};
  w.Family("knowledgebase_db_transactions_total", "Database transactions ended, by kind and outcome.", "counter");
  for (size_t k = 0; k < 2; ++k) {
    for (size_t o = 0; o < 3; ++o) {
      w.SampleInt("knowledgebase_db_transactions_total", {{"kind", kinds[k]}, {"outcome", outcomes[o]}},
                  tx_.Sum(k * 3 + o));
    }
  }
  w.Family("knowledgebase_db_serialization_retries_total",
           "Write transactions run again after a serialization-class failure.", "counter");
  w.SampleInt("knowledgebase_db_serialization_retries_total", {}, retries_.Sum(0));
  w.Family("knowledgebase_db_start_retries_total", "Transaction starts tried again after a failure.", "counter");
  w.SampleInt("knowledgebase_db_start_retries_total", {}, retries_.Sum(1));
  w.Family("knowledgebase_db_statements_prepared_total", "Statements prepared on pooled connections.", "counter");
  w.SampleInt("knowledgebase_db_statements_prepared_total", {}, retries_.Sum(2));

  std::function<PoolFigures()> source;
  {
    std::lock_guard lock(mu_);
    source = pool_;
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
  static DB* d = [] {
    auto* p = new DB();  // never destroyed: threads may observe until the process ends
    Default().Add([p](Writer& w) { p->Collect(w); });
    return p;
  }();
  return *d;
}

}  // namespace metrics
