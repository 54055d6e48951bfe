#include "database/postgres/client_tx.hpp"

namespace postgres {

namespace {

const char* beginText(db::TxOptions o) {
  using L = db::IsolationLevel;
  switch (o.Isolation) {
    case L::ReadUncommitted:
      return o.ReadOnly ? "BEGIN ISOLATION LEVEL READ UNCOMMITTED READ ONLY" : "BEGIN ISOLATION LEVEL READ UNCOMMITTED";
    case L::ReadCommitted:
      return o.ReadOnly ? "BEGIN ISOLATION LEVEL READ COMMITTED READ ONLY" : "BEGIN ISOLATION LEVEL READ COMMITTED";
    case L::RepeatableRead:
      return o.ReadOnly ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN ISOLATION LEVEL REPEATABLE READ";
    case L::Serializable:
      return o.ReadOnly ? "BEGIN ISOLATION LEVEL SERIALIZABLE READ ONLY" : "BEGIN ISOLATION LEVEL SERIALIZABLE";
    case L::Default:
      break;
  }
  return o.ReadOnly ? "BEGIN READ ONLY" : "BEGIN";
}

}  // namespace

clientTx::clientTx(std::shared_ptr<Pool> pool, const ctx::Context& c)
    : pool_(std::move(pool)), c_(c), cs_(std::make_shared<cancelState>()) {}

errs::Result<std::shared_ptr<clientTx>> clientTx::Begin(const std::shared_ptr<Pool>& pool, const ctx::Context& c,
                                                       db::TxOptions opts) {
  auto [conn, err] = pool->Acquire(c);
  if (err) return {nullptr, err};
  auto tx = std::make_shared<clientTx>(pool, c);
  tx->conn_ = std::move(conn);
  tx->cs_->conn = tx->conn_.get();
  std::weak_ptr<cancelState> weak = tx->cs_;
  // Runs on the cancelling thread: only flag the transaction and ask the
  // server to stop; the holder's thread ends the transaction.
  tx->reg_ = c.OnCancel([weak] {
    auto cs = weak.lock();
    if (!cs) return;
    cs->canceled = true;
    std::lock_guard lock(cs->mu);
    if (cs->conn) cs->conn->Cancel();
  });
  if (tx->endedByContext()) return {nullptr, c.Err()};
  auto [res, berr] = tx->conn_->Simple(beginText(opts));
  if (berr) {
    if (tx->endedByContext()) return {nullptr, c.Err()};
    tx->finish(false);
    return {nullptr, berr};
  }
  return {tx, {}};
}

clientTx::~clientTx() {
  if (done_) return;
  if (endedByContext()) return;
  // Dropped without an end: roll back so the connection goes back clean.
  auto [res, err] = conn_->Simple("ROLLBACK");
  finish(!err);
}

void clientTx::finish(bool reusable) {
  reg_.Reset();
  {
    std::lock_guard lock(cs_->mu);
    cs_->conn = nullptr;
  }
  done_ = true;
  pool_->Release(std::move(conn_), reusable);
}

bool clientTx::endedByContext() {
  if (done_) return true;
  if (!cs_->canceled && !c_.Done()) return false;
  finish(false);
  return true;
}

errs::Result<db::ResultPtr> clientTx::guarded(const ctx::Context& c, std::string_view sql, const db::Params* params) {
  if (done_) return {nullptr, errs::ErrTxDone};
  if (endedByContext()) return {nullptr, c_.Err() ? c_.Err() : errs::ErrCanceled};
  if (auto err = c.Err()) return {nullptr, err};
  auto [res, err] = params ? conn_->Run(sql, *params) : conn_->Simple(sql);
  if (err) {
    if (endedByContext()) return {nullptr, c_.Err() ? c_.Err() : errs::ErrCanceled};
    return {nullptr, err};
  }
  return {res, {}};
}

errs::Result<db::ResultPtr> clientTx::Run(const ctx::Context& c, std::string_view sql, const db::Params& params) {
  return guarded(c, sql, &params);
}

errs::Result<db::ResultPtr> clientTx::ExecSimple(const ctx::Context& c, std::string_view sql) {
  return guarded(c, sql, nullptr);
}

errs::Error clientTx::Commit() {
  if (done_ || endedByContext()) return errs::ErrTxDone;
  auto [res, err] = conn_->Simple("COMMIT");
  if (err) {
    if (endedByContext()) return errs::ErrTxDone;
    finish(false);
    return err;
  }
  // The server answers COMMIT of a failed transaction by rolling it back.
  bool rolledBack = std::string_view(res->CommandStatus()) == "ROLLBACK";
  finish(true);
  if (rolledBack) return errs::New("commit unexpectedly resulted in rollback");
  return {};
}

errs::Error clientTx::Rollback() {
  if (done_ || endedByContext()) return errs::ErrTxDone;
  auto [res, err] = conn_->Simple("ROLLBACK");
  finish(!err);
  return err;
}

}  // namespace postgres
