#include "database/postgres/client_tx.hpp"

#include "database/postgres/shared_reads.hpp"
#include "library/fiber/fiber.hpp"
#include "library/metrics/db.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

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

// Sending a cancel request opens a connection to the server and waits for
// it: that runs here, on a thread of its own, never on the thread that
// cancelled the context (an I/O thread of the server).
class canceller {
 public:
  static canceller& get() {
    static canceller* c = new canceller();  // lives to the end of the process
    return *c;
  }
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(fn));
    cv_.notify_one();
  }

 private:
  canceller() {
    std::thread([this] {
      std::unique_lock lock(mu_);
      while (true) {
        cv_.wait(lock, [&] { return !q_.empty(); });
        auto fn = std::move(q_.front());
        q_.pop_front();
        lock.unlock();
        fn();
        lock.lock();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};

}  // namespace

void Aside(std::function<void()> fn) { canceller::get().post(std::move(fn)); }

clientTx::clientTx(std::shared_ptr<Pool> pool, const ctx::Context& c, db::TxOptions opts)
    : pool_(std::move(pool)), c_(c), opts_(opts), cs_(std::make_shared<cancelState>()) {
  start_.begin = beginText(opts);
}

errs::Result<std::shared_ptr<clientTx>> clientTx::Begin(const std::shared_ptr<Pool>& pool, const ctx::Context& c,
                                                       db::TxOptions opts, bool share) {
  auto tx = std::make_shared<clientTx>(pool, c, opts);
  tx->share_ = share && opts.ReadOnly && fiber::Active() && pool->SharedReads() > 1;
  if (tx->share_) {
    if (auto err = c.Err()) return {nullptr, err};
    return {tx, {}};
  }
  if (auto err = tx->attach()) return {nullptr, err};
  return {tx, {}};
}

errs::Error clientTx::attach() {
  auto [conn, err] = pool_->Acquire(c_);
  if (err) return err;
  conn_ = std::move(conn);
  done_ = false;
  started_ = false;
  cs_ = std::make_shared<cancelState>();
  cs_->conn = conn_.get();
  std::weak_ptr<cancelState> weak = cs_;
  // Runs on the cancelling thread: only flag the transaction and hand the
  // cancel request over; the holder's thread ends the transaction.
  reg_ = c_.OnCancel([weak] {
    auto cs = weak.lock();
    if (!cs) return;
    cs->canceled = true;
    canceller::get().post([weak] {
      auto cs = weak.lock();
      if (!cs) return;
      std::lock_guard lock(cs->mu);
      if (cs->conn) cs->conn->Cancel();
    });
  });
  if (endedByContext()) return c_.Err() ? c_.Err() : errs::ErrCanceled;
  return {};
}

void clientTx::OnStandby(std::shared_ptr<Pool> primary, std::function<void(const errs::Error&)> onFail,
                         size_t target) {
  primary_ = std::move(primary);
  standbyFailed_ = std::move(onFail);
  target_ = target;
}

errs::Error clientTx::Restart() {
  if (!done_) finish(false);
  startFailure_ = Failed::None;
  if (share_) {
    // Taken again at the next statement.
    done_ = false;
    started_ = false;
    return {};
  }
  return attach();
}

clientTx::~clientTx() {
  if (done_) return;
  if (endedByContext()) return;
  // Dropped without an end: roll back so the connection goes back clean.
  (void)Rollback();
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

const TxStart* clientTx::pendingStart() {
  if (started_) return nullptr;
  start_.ping = ping_;
  return &start_;
}

void clientTx::noteStart(Failed failed) {
  startFailure_ = Failed::None;
  if (started_) return;
  if (failed == Failed::Begin || failed == Failed::Ping) {
    // The transaction never began, or began on a connection that broke before
    // any answer of it was read (the server drops an uncommitted transaction
    // with its connection): it may be begun afresh on another connection. An
    // idle connection the server ended just before it was handed out is the
    // usual case.
    startFailure_ = failed;
    return;
  }
  started_ = true;
}

errs::Result<db::ResultPtr> clientTx::guarded(const ctx::Context& c, std::string_view sql, const db::Params* params,
                                              bool last) {
  startFailure_ = Failed::None;
  if (done_ || ended_) return {nullptr, errs::ErrTxDone};
  if (endedByContext()) return {nullptr, c_.Err() ? c_.Err() : errs::ErrCanceled};
  if (auto err = c.Err()) return {nullptr, err};
  Failed failed = Failed::None;
  errs::Result<PgResultPtr> r;
  bool ending = last && opts_.ReadOnly;
  if (share_ && !conn_) {
    if (params && ending && !started_) {
      start_.ping = ping_;
      r = RunShared(pool_, c_, sql, *params, start_, &failed);
      noteStart(failed);
      // Begun, it has ended: its ROLLBACK went with it, failed or not.
      if (startFailure_ == Failed::None) ended_ = true;
      if (r.err) {
        if (endedByContext()) return {nullptr, c_.Err() ? c_.Err() : errs::ErrCanceled};
        return {nullptr, r.err};
      }
      return {r.value, {}};
    }
    // Not a read of one statement: it runs on a connection of its own. Not
    // getting one fails the start, which may be begun afresh.
    if (auto err = attach()) {
      if (!done_) startFailure_ = Failed::Begin;
      return {nullptr, err};
    }
  }
  if (params) {
    r = conn_->Run(sql, *params, pendingStart(), &failed, ending ? &ending : nullptr);
  } else {
    ending = false;
    // The simple protocol cannot share a flush: the start goes first alone.
    if (const TxStart* s = pendingStart()) {
      auto [res, err] = conn_->Exec("SELECT 1", s, &failed);
      noteStart(failed);
      if (err) {
        if (endedByContext()) return {nullptr, c_.Err() ? c_.Err() : errs::ErrCanceled};
        return {nullptr, err};
      }
    }
    r = conn_->Simple(sql);
  }
  const bool first = !started_;
  noteStart(failed);
  if (r.err) {
    if (endedByContext()) return {nullptr, c_.Err() ? c_.Err() : errs::ErrCanceled};
    if (primary_ && first && conn_->Bad()) {
      // The standby broke before anything of the transaction was seen: the
      // same read runs on the primary instead of failing.
      standbyFailed_(r.err);
      finish(false);
      pool_ = std::move(primary_);
      primary_.reset();
      target_ = 0;
      metrics::db().TargetTx(0, opts_.ReadOnly);
      if (auto err = attach()) return {nullptr, err};
      return guarded(c, sql, params, last);
    }
    return {nullptr, r.err};
  }
  if (ending) ended_ = true;
  return {r.value, {}};
}

errs::Result<db::ResultPtr> clientTx::Run(const ctx::Context& c, std::string_view sql, const db::Params& params,
                                          bool last) {
  return guarded(c, sql, &params, last);
}

errs::Result<db::ResultPtr> clientTx::ExecSimple(const ctx::Context& c, std::string_view sql) {
  return guarded(c, sql, nullptr);
}

errs::Error clientTx::Commit() {
  if (done_ || endedByContext()) return errs::ErrTxDone;
  if (ended_) {
    // A read that already ended: its ROLLBACK is on the way.
    finish(true);
    return {};
  }
  // An acknowledged write is a committed one: COMMIT waits for its answer.
  // A transaction that ran nothing still begins (and pings) first.
  Failed failed = Failed::None;
  auto [res, err] = conn_->Exec("COMMIT", pendingStart(), &failed);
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
  if (!started_ || ended_) {
    // Nothing reached the server, or the ROLLBACK left with the last
    // statement (its answer is collected before the connection's next use).
    finish(true);
    return {};
  }
  if (opts_.ReadOnly) {
    // Nothing to lose: the answer is collected before the connection's next use.
    auto err = conn_->Send("ROLLBACK");
    finish(!err);
    return err;
  }
  auto [res, err] = conn_->Exec("ROLLBACK");
  finish(!err);
  return err;
}

}  // namespace postgres
