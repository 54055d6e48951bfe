#pragma once
// The client transaction: one pooled connection from its start to its end,
// bound to the context it was begun with. Nothing goes to the server when it
// begins: BEGIN (and the ping, when asked) leave in one flush with the first
// statement. When the context is cancelled the running statement is
// cancelled on the server (by a helper thread, never the cancelling one), the
// transaction ends and its connection leaves the pool for good (a late
// cancel request must never hit the connection's next holder). A read on a
// fiber may share its connection with other reads instead (shared_reads.hpp).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ctx/context.hpp"
#include "database/db/db.hpp"
#include "database/postgres/pool.hpp"

namespace postgres {

class clientTx final : public db::RawTx {
 public:
  // share: a read on a fiber takes no connection yet; when its first
  // statement is also its last, it runs on a connection shared with other
  // such reads (RunShared), else on one of its own taken then.
  static errs::Result<std::shared_ptr<clientTx>> Begin(const std::shared_ptr<Pool>& pool, const ctx::Context& c,
                                                       db::TxOptions opts, bool share = false);
  clientTx(std::shared_ptr<Pool> pool, const ctx::Context& c, db::TxOptions opts);
  ~clientTx() override;

  errs::Error Commit() override;
  errs::Error Rollback() override;
  errs::Result<db::ResultPtr> ExecSimple(const ctx::Context& c, std::string_view sql) override;

  // One statement with parameters. last (read-only transactions only): the
  // transaction ends with it, its ROLLBACK leaving in the same flush; any
  // later statement fails with ErrTxDone.
  errs::Result<db::ResultPtr> Run(const ctx::Context& c, std::string_view sql, const db::Params& params,
                                  bool last = false);
  bool Done() const { return done_; }
  // The server process of the connection (tests); 0 when finished.
  int BackendPID() const { return conn_ ? conn_->BackendPID() : 0; }

  // The context the transaction was begun with has ended.
  bool ContextDone() const { return c_.Done() || cs_->canceled; }
  // Sends the ping "SELECT 1" with the start.
  void Ping() { ping_ = true; }
  // Where the last call's failure lay: in the start (BEGIN or the ping), the
  // transaction was never begun (or died with its connection) and may be
  // begun afresh with Restart.
  Failed StartFailure() const { return startFailure_; }
  // After a start failure: gives the connection back and takes another one.
  errs::Error Restart();
  // Begun on a standby: when its first call fails because the standby's
  // connection broke (nothing of the transaction was seen yet), onFail is
  // told and the transaction begins again on primary and reruns the call.
  void OnStandby(std::shared_ptr<Pool> primary, std::function<void(const errs::Error&)> onFail, size_t target);
  // 0 for the primary, else the standby's number.
  size_t Target() const { return target_; }

 protected:
  errs::Result<db::ResultPtr> query(const ctx::Context& c, std::string_view sql, db::Params params) override {
    return Run(c, sql, params);
  }

 private:
  struct cancelState {
    std::mutex mu;
    Conn* conn = nullptr;
    std::atomic<bool> canceled{false};
  };

  errs::Error attach();
  // Ends the transaction because its context ended; true when it did.
  bool endedByContext();
  // Gives the connection back (or closes it) and marks the transaction finished.
  void finish(bool reusable);
  errs::Result<db::ResultPtr> guarded(const ctx::Context& c, std::string_view sql, const db::Params* params,
                                      bool last = false);
  // The start to send with the next call; null once it went out.
  const TxStart* pendingStart();
  void noteStart(Failed failed);

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Pool> primary_;  // set while on a standby
  std::function<void(const errs::Error&)> standbyFailed_;
  size_t target_ = 0;
  ctx::Context c_;
  db::TxOptions opts_;
  std::unique_ptr<Conn> conn_;
  std::shared_ptr<cancelState> cs_;
  ctx::Registration reg_;
  TxStart start_;
  bool ping_ = false;
  bool started_ = false;
  // A connection is taken at the first statement (see Begin).
  bool share_ = false;
  Failed startFailure_ = Failed::None;
  bool done_ = false;
  // The ROLLBACK went out with the last statement: nothing more may run.
  bool ended_ = false;
};

}  // namespace postgres
