#pragma once
// The connection pool: at most maxOpen connections, at most maxIdle kept
// idle, idle time and lifetime limits. A start that finds the pool full waits
// for a connection and gives up when its context is cancelled or after
// maxWait. An idle connection is settled (its pending ROLLBACK answer read)
// and checked before it is handed out; a dead one is dropped.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "ctx/context.hpp"
#include "database/db/db.hpp"
#include "database/postgres/pq.hpp"

namespace postgres {

// A start waited the pool's maxWait for a connection.
extern const errs::Error ErrPoolTimeout;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(std::string dsn) : dsn_(std::move(dsn)) {}

  // Limits; 0 or less means none for maxOpen, the default of 2 for maxIdle.
  void SetMaxOpen(int64_t n);
  void SetMaxIdle(int64_t n);
  void SetMaxIdleTime(std::optional<std::chrono::nanoseconds> d);
  void SetMaxLifetime(std::optional<std::chrono::nanoseconds> d);
  // How long a start waits for a connection when the pool is full; 0: no limit.
  void SetMaxWait(std::chrono::nanoseconds d);
  // Seconds a new connection may take; 0: no limit of ours.
  void SetConnectTimeout(int64_t seconds);
  // Whether new connections keep their statements prepared (Conn::SetNamedStatements).
  void SetNamedStatements(bool on) { named_ = on; }
  // Most one-statement reads a connection carries at once (RunShared); 1 or
  // less: each read has a connection of its own. Set before use.
  void SetSharedReads(int64_t n) { sharedReads_ = n > 1 ? static_cast<size_t>(n) : 1; }
  size_t SharedReads() const { return named_ ? sharedReads_ : 1; }
  // The wait for a connection's deadline; 0: none.
  Conn::Clock::duration MaxWait() const {
    std::lock_guard lock(mu_);
    return maxWait_;
  }

  // A connection for the caller's exclusive use: an idle one, a new one, or
  // (when the pool is full) the next one given back.
  errs::Result<std::unique_ptr<Conn>> Acquire(const ctx::Context& c);
  // Gives a connection back; one that is not reusable is closed.
  void Release(std::unique_ptr<Conn> conn, bool reusable);

  db::PoolStats Stats() const;
  const std::string& DSN() const { return dsn_; }
  // Closes the idle connections; later acquisitions fail.
  errs::Error Close();

 private:
  using Clock = Conn::Clock;
  // Takes expired idle connections out (under the lock).
  void expireLocked(Clock::time_point now, std::deque<std::unique_ptr<Conn>>& out);
  bool lifetimeOver(const Conn& conn, Clock::time_point now) const;

  const std::string dsn_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> idle_;  // most recently used at the back
  int64_t maxOpen_ = 0;
  int64_t maxIdle_ = 2;
  std::optional<Clock::duration> maxIdleTime_;
  std::optional<Clock::duration> maxLifetime_;
  Clock::duration maxWait_{0};
  int64_t connectTimeout_ = 0;
  bool named_ = true;
  size_t sharedReads_ = 1;
  int64_t numOpen_ = 0;
  int64_t inUse_ = 0;
  int64_t waiters_ = 0;
  bool closed_ = false;
  int64_t waitCount_ = 0;
  Clock::duration waitDuration_{0};
  int64_t maxIdleClosed_ = 0;
  int64_t maxIdleTimeClosed_ = 0;
  int64_t maxLifetimeClosed_ = 0;
};

// A pool for dsn with the configured limits (no connection yet).
std::shared_ptr<Pool> NewPool(const std::string& dsn, const config::DBConfig& config);

}  // namespace postgres
