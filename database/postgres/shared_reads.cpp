#include "database/postgres/shared_reads.hpp"

#include <algorithm>
#include <list>
#include <optional>
#include <vector>

#include "library/fiber/fiber.hpp"

namespace postgres {

namespace {

// One read sent on a carrier, its answers not read yet.
struct ticket {
  SharedRead read;
  Conn::Clock::time_point sent;
  fiber::Parking* parked = nullptr;  // its reader, while waiting for its turn
  bool abandoned = false;            // its reader left; the next one drops its answers
};

// A connection carrying reads.
struct carrier {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Conn> conn;
  std::list<ticket> queue;  // oldest first; a list keeps each reader's ticket in place
  // Since when the oldest read's answers have been the next to come.
  Conn::Clock::time_point frontSince;
  bool retired = false;  // takes no new reads (a reader left one behind)
};

// The carriers of this thread.
thread_local std::vector<std::unique_ptr<carrier>> carriers;

// How long a waiting reader sleeps before it looks at its context again.
constexpr std::chrono::milliseconds kLook{20};
// A connection whose oldest read went out longer ago than this takes no new
// reads: something may hold it up (a lock, a long statement), and reads
// queued behind it would wait as long.
constexpr std::chrono::milliseconds kHeldUp{20};
// The readers queued on a connection whose running read has taken this long
// leave it for another: that read is held up. Well above what a read takes
// under load, so that a busy connection is not given up for nothing (the
// reads left behind still run, and a connection left with nothing but those
// is closed).
constexpr std::chrono::milliseconds kLeave{100};

carrier* pick(const std::shared_ptr<Pool>& pool, size_t room, Conn::Clock::time_point now) {
  for (auto& cr : carriers) {
    if (cr->pool == pool && !cr->retired && !cr->conn->Bad() && cr->queue.size() < room &&
        now - cr->queue.front().sent < kHeldUp) {
      return cr.get();
    }
  }
  return nullptr;
}

// Whether the read running on the carrier has run for kLeave.
bool runningTooLong(const carrier* cr, Conn::Clock::time_point now) { return now - cr->frontSince >= kLeave; }

void erase(carrier* cr, std::list<ticket>::iterator it) {
  if (it == cr->queue.begin()) cr->frontSince = Conn::Clock::now();
  cr->queue.erase(it);
}

errs::Error lostError() {
  return errs::Error(std::make_shared<ConnError>("postgres: server closed the connection unexpectedly"));
}

// After a reader left the queue or gave up its turn: the next reader goes
// on (on a broken connection every reader, to fail); with no reader left
// the connection goes back to the pool, or is cancelled and closed when
// only abandoned reads remain on it.
void handOver(carrier* cr) {
  const bool bad = cr->conn->Bad();
  bool live = false;
  for (auto& t : cr->queue) {
    if (t.abandoned) continue;
    live = true;
    if (t.parked) t.parked->Wake();
    if (!bad) break;
  }
  if (live) return;
  auto it = std::find_if(carriers.begin(), carriers.end(), [cr](const auto& p) { return p.get() == cr; });
  std::unique_ptr<carrier> own = std::move(*it);
  carriers.erase(it);
  if (own->queue.empty() || bad) {
    own->pool->Release(std::move(own->conn), !bad);
    return;
  }
  own->conn->Unwatch();
  Conn* conn = own->conn.release();
  Aside([pool = own->pool, conn] {
    conn->Cancel();
    pool->Release(std::unique_ptr<Conn>(conn), false);
  });
}

// Sends the read on a carrier with room, or on a connection taken from the
// pool; null with *err set when there is none to be had.
carrier* send(const std::shared_ptr<Pool>& pool, const ctx::Context& c, std::string_view sql,
              const db::Params& params, const TxStart& start, std::list<ticket>::iterator* me, errs::Error* err) {
  auto now = Conn::Clock::now();
  carrier* cr = pick(pool, pool->SharedReads(), now);
  if (!cr) {
    auto [conn, aerr] = pool->Acquire(c);
    if (aerr) {
      *err = aerr;
      return nullptr;
    }
    // Its transaction's fixed statements are prepared while nothing else is
    // in flight on it.
    if (auto perr = conn->PrepareStart(start.begin)) {
      pool->Release(std::move(conn), false);
      *err = perr;
      return nullptr;
    }
    carriers.push_back(std::make_unique<carrier>());
    cr = carriers.back().get();
    cr->pool = pool;
    cr->conn = std::move(conn);
    now = Conn::Clock::now();
  }
  if (cr->queue.empty()) cr->frontSince = now;
  cr->queue.emplace_back();
  *me = std::prev(cr->queue.end());
  (*me)->sent = now;
  if (auto serr = cr->conn->SendRead(sql, params, start, (*me)->read)) {
    erase(cr, *me);
    handOver(cr);
    *err = serr;
    return nullptr;
  }
  return cr;
}

}  // namespace

errs::Result<PgResultPtr> RunShared(const std::shared_ptr<Pool>& pool, const ctx::Context& c, std::string_view sql,
                                    const db::Params& params, const TxStart& start, Failed* failed) {
  *failed = Failed::None;
  std::optional<fiber::Parking> parking;  // made only when the read has to wait
  // Waiting for its turn is waiting for a connection: the pool's deadline
  // holds for it too.
  std::optional<Conn::Clock::duration> maxWait;  // read once the read has to wait
  const auto waitStart = Conn::Clock::now();
  // Until the read gets its turn on a connection that does not hold it up.
  while (true) {
    std::list<ticket>::iterator me;
    errs::Error err;
    carrier* cr = send(pool, c, sql, params, start, &me, &err);
    if (!cr) {
      *failed = Failed::Begin;
      return {nullptr, err};
    }
    // A read queued behind a held-up one leaves it: it stays queued, the
    // next reader drops its answers, and the connection takes no new reads.
    auto leaveBehind = [&] {
      me->abandoned = true;
      cr->retired = true;
    };

    // Its turn comes when every read sent before it was read or abandoned.
    bool moved = false;
    while (true) {
      bool due = true;
      for (auto it = cr->queue.begin(); it != me; ++it) due = due && it->abandoned;
      if (due) break;
      if (cr->conn->Bad()) {
        erase(cr, me);
        handOver(cr);
        *failed = Failed::Begin;
        return {nullptr, lostError()};
      }
      if (c.Done()) {
        leaveBehind();
        *failed = Failed::Begin;
        return {nullptr, c.Err() ? c.Err() : errs::ErrCanceled};
      }
      const auto now = Conn::Clock::now();
      if (!maxWait) maxWait = pool->MaxWait();
      if (maxWait->count() > 0 && now - waitStart >= *maxWait) {
        leaveBehind();
        *failed = Failed::Begin;
        return {nullptr, ErrPoolTimeout};
      }
      if (runningTooLong(cr, now)) {
        leaveBehind();
        moved = true;
        break;
      }
      if (!parking) parking.emplace();
      me->parked = &*parking;
      const auto untilHeldUp = std::chrono::ceil<std::chrono::milliseconds>(cr->frontSince + kLeave - now);
      parking->Park(std::min(kLook, std::max(untilHeldUp, std::chrono::milliseconds(1))));
      me->parked = nullptr;
    }
    if (moved) continue;

    Conn& conn = *cr->conn;
    // Reads abandoned ahead of it are dropped first; it leaves those too when
    // one of them is held up.
    bool skipping = cr->queue.begin() != me;
    conn.SetStop([&] { return c.Done() || (skipping && runningTooLong(cr, Conn::Clock::now())); });
    errs::Result<PgResultPtr> r;
    while (cr->queue.begin() != me) {
      if (auto serr = conn.SkipRead(cr->queue.front().read)) {
        r.err = serr;
        *failed = Failed::Begin;
        break;
      }
      erase(cr, cr->queue.begin());
    }
    skipping = false;
    if (!r.err) r = conn.ReadRead(start, me->read, failed);
    const bool stopped = conn.Stopped();
    conn.SetStop(nullptr);
    if (stopped) {
      // What is left of its answers is dropped by the next reader.
      leaveBehind();
      handOver(cr);
      if (!c.Done()) continue;
      return {nullptr, c.Err() ? c.Err() : errs::ErrCanceled};
    }
    erase(cr, me);
    handOver(cr);
    return r;
  }
}

}  // namespace postgres
