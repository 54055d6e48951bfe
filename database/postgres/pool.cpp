/*
 * Hands out database connections under limits on number, age and idle time, and makes callers wait
 * when no slot is free. A connection goes from Acquire to its user and back through Release, which
 * puts it on the idle list or closes it. One mutex guards the idle list and the counters: numOpen_
 * covers idle connections, those handed out and those still being opened, while inUse_ leaves out
 * the idle ones. Each successful Acquire needs one matching Release, or its slot stays taken.
 */
#include "database/postgres/pool.hpp"

#include "library/fiber/fiber.hpp"

namespace postgres {

const errs::Error ErrPoolTimeout = errs::New("postgres: timed out waiting for a free connection");

void Pool::SetMaxWait(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  maxWait_ = d.count() > 0 ? std::chrono::duration_cast<Clock::duration>(d) : Clock::duration{0};
}

void Pool::SetConnectTimeout(int64_t seconds) {
  std::lock_guard lock(mu_);
  connectTimeout_ = seconds > 0 ? seconds : 0;
}

// A raised limit can let a waiting Acquire open a connection, so the waiters are woken. The idle
// limit is pulled down as well: SetMaxOpen(1) turns the default idle limit of 2 into 1, and a
// later raise does not restore it.
void Pool::SetMaxOpen(int64_t n) {
  std::lock_guard lock(mu_);
  maxOpen_ = n > 0 ? n : 0;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  cv_.notify_all();
}

void Pool::SetMaxIdle(int64_t n) {
  std::lock_guard lock(mu_);
  maxIdle_ = n > 0 ? n : 2;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
}

void Pool::SetMaxIdleTime(std::optional<std::chrono::nanoseconds> d) {
  std::lock_guard lock(mu_);
  if (d && d->count() > 0) maxIdleTime_ = std::chrono::duration_cast<Clock::duration>(*d);
  else maxIdleTime_.reset();
}

void Pool::SetMaxLifetime(std::optional<std::chrono::nanoseconds> d) {
  std::lock_guard lock(mu_);
  if (d && d->count() > 0) maxLifetime_ = std::chrono::duration_cast<Clock::duration>(*d);
  else maxLifetime_.reset();
}

bool Pool::lifetimeOver(const Conn& conn, Clock::time_point now) const {
  return maxLifetime_ && now - conn.created >= *maxLifetime_;
}

// Lifetime is tested first, so a connection past both limits counts once, as a lifetime close. The
// slot is freed here although the closing comes later, so the same Acquire can already open a
// replacement.
void Pool::expireLocked(Clock::time_point now, std::deque<std::unique_ptr<Conn>>& out) {
  if (!maxIdleTime_ && !maxLifetime_) return;
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (lifetimeOver(**it, now)) {
      ++maxLifetimeClosed_;
    } else if (maxIdleTime_ && now - (*it)->lastUsed >= *maxIdleTime_) {
      ++maxIdleTimeClosed_;
    } else {
      ++it;
      continue;
    }
    out.push_back(std::move(*it));
    it = idle_.erase(it);
    --numOpen_;
  }
}

errs::Result<std::unique_ptr<Conn>> Pool::Acquire(const ctx::Context& c) {
  if (auto err = c.Err()) return {nullptr, err};
  std::deque<std::unique_ptr<Conn>> expired;  // closed outside the lock
  std::unique_lock lock(mu_);
  ctx::Registration wake;
  bool counted = false;
  Clock::time_point waitStart{};
  while (true) {
    if (closed_) return {nullptr, errs::New("sql: database is closed")};
    auto now = Clock::now();
    expireLocked(now, expired);
    if (!idle_.empty()) {
      // The most recently used connection: warm caches, and idle ones age out.
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      ++inUse_;
      lock.unlock();
      if (!conn->Alive()) {
        // Closed by the server while idle, or its ROLLBACK failed: drop it.
        conn.reset();
        lock.lock();
        --numOpen_;
        --inUse_;
        continue;
      }
      if (counted) {
        lock.lock();
        waitDuration_ += now - waitStart;
        lock.unlock();
      }
      return {std::move(conn), {}};
    }
    if (maxOpen_ <= 0 || numOpen_ < maxOpen_) {
      // The slot is reserved before the lock is released for the slow open. With maxOpen_ 2 and
      // one connection open, a caller arriving meanwhile finds numOpen_ at 2 and waits.
      ++numOpen_;
      ++inUse_;
      if (counted) waitDuration_ += now - waitStart;
      int64_t timeout = connectTimeout_;
      lock.unlock();
      expired.clear();
      auto [conn, err] = Conn::Open(dsn_, timeout, c);
      if (err) {
        lock.lock();
        --numOpen_;
        --inUse_;
        cv_.notify_all();
        return {nullptr, err};
      }
      conn->SetNamedStatements(named_);
      return {std::move(conn), {}};
    }
    if (auto err = c.Err()) return {nullptr, err};
    if (!counted) {
      // Wake this waiter when its context ends. The callback may run at once,
      // so register with the lock released.
      lock.unlock();
      // A weak pointer keeps a long-lived context from holding the pool alive. The pool must be
      // owned by a shared_ptr, or this pointer is empty and a cancel wakes nobody.
      std::weak_ptr<Pool> self = weak_from_this();
      wake = c.OnCancel([self] {
        if (auto p = self.lock()) {
          // Under the mutex the notify cannot fall between a waiter's look at c.Err() and its
          // wait, where it would be lost.
          std::lock_guard l(p->mu_);
          p->cv_.notify_all();
        }
      });
      lock.lock();
      counted = true;
      ++waitCount_;
      waitStart = Clock::now();
      continue;
    }
    ++waiters_;
    if (fiber::Active()) {
      // A fiber must not block its thread, whose other fibers may hold the
      // connections: it looks again shortly.
      lock.unlock();
      fiber::Sleep(std::chrono::milliseconds(1));
      lock.lock();
    } else if (maxWait_.count() > 0) {
      cv_.wait_until(lock, waitStart + maxWait_);
    } else {
      cv_.wait(lock);
    }
    // Time alone does not end the wait: a connection or slot that came free at the last moment is
    // still taken on the next round.
    if (maxWait_.count() > 0 && Clock::now() >= waitStart + maxWait_ && idle_.empty() && maxOpen_ > 0 &&
        numOpen_ >= maxOpen_) {
      --waiters_;
      waitDuration_ += Clock::now() - waitStart;
      return {nullptr, ErrPoolTimeout};
    }
    --waiters_;
  }
}

void Pool::Release(std::unique_ptr<Conn> conn, bool reusable) {
  if (!conn) return;
  std::unique_lock lock(mu_);
  --inUse_;
  auto now = Clock::now();
  bool keep = reusable && !closed_ && conn->Clean();
  if (keep && lifetimeOver(*conn, now)) {
    keep = false;
    ++maxLifetimeClosed_;
  }
  // A waiter takes the connection even when the idle list is full, so that
  // busy periods do not close and reopen connections.
  if (keep && (waiters_ > 0 || static_cast<int64_t>(idle_.size()) < maxIdle_)) {
    conn->lastUsed = now;
    idle_.push_back(std::move(conn));
  } else {
    // keep is still true here only when the idle list was full; the other reasons cleared it
    // above.
    if (keep) ++maxIdleClosed_;
    --numOpen_;
  }
  cv_.notify_all();
  lock.unlock();
  conn.reset();
}

db::PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  db::PoolStats s;
  s.MaxOpenConnections = maxOpen_;
  s.OpenConnections = numOpen_;
  s.InUse = inUse_;
  s.Idle = static_cast<int64_t>(idle_.size());
  s.WaitCount = waitCount_;
  s.WaitDuration = std::chrono::duration_cast<std::chrono::nanoseconds>(waitDuration_);
  s.MaxIdleClosed = maxIdleClosed_;
  s.MaxIdleTimeClosed = maxIdleTimeClosed_;
  s.MaxLifetimeClosed = maxLifetimeClosed_;
  return s;
}

errs::Error Pool::Close() {
  std::deque<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Swapped out so that the connections are destroyed after the lock is released. Those in use
    // are closed by Release once it sees closed_.
    idle.swap(idle_);
    numOpen_ -= static_cast<int64_t>(idle.size());
    cv_.notify_all();
  }
  return {};
}

}  // namespace postgres
