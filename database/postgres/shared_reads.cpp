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
  bool retired = false;     // takes no new reads (a reader left one behind)
};

// The carriers of this thread.
thread_local std::vector<std::unique_ptr<carrier>> carriers;

// How long a waiting reader sleeps before it looks at its context again.
constexpr std::chrono::milliseconds kLook{20};
// A connection whose oldest read went out longer ago than this takes no new
// reads: something holds it up (a lock, a long statement), and reads queued
// behind it would wait as long.
constexpr std::chrono::milliseconds kHeldUp{20};

carrier* pick(const std::shared_ptr<Pool>& pool, size_t room, Conn::Clock::time_point now) {
  for (auto& cr : carriers) {
    if (cr->pool == pool && !cr->retired && !cr->conn->Bad() && cr->queue.size() < room &&
        now - cr->queue.front().sent < kHeldUp) {
      return cr.get();
    }
  }
  return nullptr;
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

}  // namespace

errs::Result<PgResultPtr> RunShared(const std::shared_ptr<Pool>& pool, const ctx::Context& c, std::string_view sql,
                                    const db::Params& params, const TxStart& start, Failed* failed) {
  *failed = Failed::None;
  const auto now = Conn::Clock::now();
  carrier* cr = pick(pool, pool->SharedReads(), now);
  if (!cr) {
    auto [conn, err] = pool->Acquire(c);
    if (err) {
      *failed = Failed::Begin;
      return {nullptr, err};
    }
    // Its transaction's fixed statements are prepared while nothing else is
    // in flight on it.
    if (auto perr = conn->PrepareStart(start.begin)) {
      *failed = Failed::Begin;
      pool->Release(std::move(conn), false);
      return {nullptr, perr};
    }
    carriers.push_back(std::make_unique<carrier>());
    cr = carriers.back().get();
    cr->pool = pool;
    cr->conn = std::move(conn);
  }
  cr->queue.emplace_back();
  auto me = std::prev(cr->queue.end());
  me->sent = now;
  auto leave = [&](errs::Error err) -> errs::Result<PgResultPtr> {
    cr->queue.erase(me);
    handOver(cr);
    return {nullptr, err};
  };
  if (auto err = cr->conn->SendRead(sql, params, start, me->read)) {
    *failed = Failed::Begin;
    return leave(err);
  }

  // Its turn comes when every read sent before it was read or abandoned.
  std::optional<fiber::Parking> parking;  // made only when the read has to wait
  // Waiting for its turn is waiting for a connection: the pool's deadline
  // holds for it too.
  const auto maxWait = pool->MaxWait();
  const auto waitStart = Conn::Clock::now();
  while (true) {
    bool due = true;
    for (auto it = cr->queue.begin(); it != me; ++it) due = due && it->abandoned;
    if (due) break;
    if (cr->conn->Bad()) {
      *failed = Failed::Begin;
      return leave(lostError());
    }
    if (c.Done()) {
      me->abandoned = true;
      cr->retired = true;
      *failed = Failed::Begin;
      return {nullptr, c.Err() ? c.Err() : errs::ErrCanceled};
    }
    if (maxWait.count() > 0 && Conn::Clock::now() - waitStart >= maxWait) {
      // Its read stays queued; the next reader drops its answers.
      me->abandoned = true;
      cr->retired = true;
      *failed = Failed::Begin;
      return {nullptr, ErrPoolTimeout};
    }
    if (!parking) parking.emplace();
    me->parked = &*parking;
    parking->Park(kLook);
    me->parked = nullptr;
  }

  Conn& conn = *cr->conn;
  conn.SetStop([&c] { return c.Done(); });
  errs::Result<PgResultPtr> r;
  while (cr->queue.begin() != me) {
    if (auto err = conn.SkipRead(cr->queue.front().read)) {
      r.err = err;
      *failed = Failed::Begin;
      break;
    }
    cr->queue.pop_front();
  }
  if (!r.err) r = conn.ReadRead(start, me->read, failed);
  const bool stopped = conn.Stopped();
  conn.SetStop(nullptr);
  if (stopped) {
    // What is left of its answers is dropped by the next reader.
    me->abandoned = true;
    cr->retired = true;
    handOver(cr);
    return {nullptr, c.Err() ? c.Err() : errs::ErrCanceled};
  }
  cr->queue.erase(me);
  handOver(cr);
  return r;
}

}  // namespace postgres
