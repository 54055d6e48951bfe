/*
 * Decides which standbys may serve reads by measuring how far each lags behind the primary. A
 * round of checks notes the primary's WAL position with the time, then asks each standby what it
 * has replayed and looks for the newest noted position it has reached. The verdict goes into
 * atomic flags on the targets, which Pick reads without a lock and MarkDown can clear between
 * rounds. Rounds run on a watcher thread, or inside CheckNow when there is none. mu_ is held for
 * the stop flag and the round counters, not during network calls.
 */
#include "database/postgres/standbys.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>


namespace postgres {

// Reads a position such as "1/10" as two hexadecimal halves: hi is 1, lo is 16, and out becomes
// 4294967312. On false, out keeps its old value.
bool ParseLSN(std::string_view text, uint64_t& out) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= text.size()) return false;
  auto hex = [](std::string_view s, uint64_t& v) {
    // Eight digits fill 32 bits, so neither half can overflow or run into the other when they are
    // joined.
    if (s.size() > 8) return false;
    v = 0;
    for (char ch : s) {
      int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<uint64_t>(d);
    }
    return true;
  };
  uint64_t hi = 0, lo = 0;
  if (!hex(text.substr(0, slash), hi) || !hex(text.substr(slash + 1), lo)) return false;
  out = hi << 32 | lo;
  return true;
}

namespace {

using Clock = Standbys::Clock;

// libpq's messages end in a newline.
std::string trim(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A connection of the watcher's own, outside the pools: a check must not
// wait behind requests, nor take a connection a request could use.
class Probe {
 public:
  explicit Probe(std::string dsn) : dsn_(std::move(dsn)) {}
  ~Probe() { drop(); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // The first row of sql's answer, each value as text ("" for NULL); false
  // with why set when the server cannot be reached or answer within timeout.
  bool Row(const char* sql, Clock::duration timeout, std::vector<std::string>& row, std::string& why) {
    // The deadline is set before connecting, so time spent on a new connection comes off the time
    // left for the answer.
    const auto until = Clock::now() + timeout;
    if (!c_ && !connect(timeout, why)) return false;
    if (!PQsendQuery(c_, sql)) return fail(why);
    PGresult* first = nullptr;
    bool ok = true;
    // Goes on until PQgetResult returns null, even after an error: libpq takes no new query before
    // that, and the connection is kept for the next round.
    while (true) {
      while (PQisBusy(c_)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
          if (first) PQclear(first);
          why = "no answer within " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()) + "ms";
          // The late answer could still arrive on this connection, so it is closed and the next
          // call opens a new one.
          drop();
          return false;
        }
        pollfd pfd{PQsocket(c_), POLLIN, 0};
        int n = ::poll(&pfd, 1, static_cast<int>(left));
        // An interrupted poll goes round again with the time left worked out anew.
        if (n < 0 && errno != EINTR) {
          if (first) PQclear(first);
          return fail(why);
        }
        if (n > 0 && !PQconsumeInput(c_)) {
          if (first) PQclear(first);
          return fail(why);
        }
      }
      PGresult* r = PQgetResult(c_);
      if (!r) break;
      if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        if (ok) why = trim(PQresultErrorMessage(r));
        ok = false;
      }
      if (!first && ok) {
        first = r;
      } else {
        PQclear(r);
      }
    }
    if (!ok || !first || PQntuples(first) < 1) {
      if (first) PQclear(first);
      if (ok) why = "no row";
      // A statement that merely failed leaves the connection fit for the next call.
      if (PQstatus(c_) == CONNECTION_BAD) drop();
      return false;
    }
    row.clear();
    for (int k = 0; k < PQnfields(first); ++k) row.emplace_back(PQgetvalue(first, 0, k));
    PQclear(first);
    return true;
  }

 private:
  bool connect(Clock::duration timeout, std::string& why) {
    // libpq counts in whole seconds and takes 0 as no limit: 1500ms becomes 1, and anything under
    // a second is raised to 1.
    auto secs = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    std::string t = std::to_string(secs);
    // Our bound first: a connect_timeout in the DSN wins.
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* vals[] = {t.c_str(), dsn_.c_str(), nullptr};
    // The last argument makes libpq expand dbname as a whole connection string.
    c_ = PQconnectdbParams(keys, vals, 1);
    if (c_ && PQstatus(c_) == CONNECTION_OK) return true;
    return fail(why);
  }
  bool fail(std::string& why) {
    // The message belongs to the connection, so it is copied before drop frees it.
    why = c_ ? trim(PQerrorMessage(c_)) : "out of memory";
    if (why.empty()) why = "connection failed";
    drop();
    return false;
  }
  void drop() {
    if (c_) PQfinish(c_);
    c_ = nullptr;
  }

  std::string dsn_;
  PGconn* c_ = nullptr;
};

}  // namespace

struct Standbys::Probes {
  std::unique_ptr<Probe> primary;
  std::vector<std::unique_ptr<Probe>> standbys;
};

Standbys::Standbys(const config::DBConfig& config, logs::Log& log, bool watch)
    : primaryDSN_(config.Connect),
      maxLag_(config.ReplicaMaxLag && config.ReplicaMaxLag->count() > 0 ? *config.ReplicaMaxLag
                                                                          : std::chrono::seconds(1)),
      // Several looks per lag bound, so that a standby falling behind is seen
      // well before it is a bound late; never busier than every 50ms.
      interval_(std::clamp<Clock::duration>(maxLag_ / 4, std::chrono::milliseconds(50), std::chrono::seconds(1))),
      log_(log),
      probes_(std::make_unique<Probes>()) {
  for (size_t k = 0; k < config.Replicas.size(); ++k) {
    auto t = std::make_unique<Target>();
    t->index = k + 1;
    t->name = "standby" + std::to_string(k + 1);
    t->pool = NewPool(config.Replicas[k], config);
    t->pool->SetNamedStatements(config.ReplicaNamedStatements.value_or(config.NamedStatements));
    targets_.push_back(std::move(t));
  }
  // Started last: the watcher walks targets_ without the lock, so the list must be complete by
  // now.
  if (!targets_.empty() && watch) watcher_ = std::thread([this] { this->watch(); });
}

Standbys::~Standbys() { Close(); }

void Standbys::Close() {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    // Set under the lock, so that the watcher cannot miss it between testing its condition and
    // going to sleep.
    stop_ = true;
  }
  cv_.notify_all();
  // Joined before the flags are cleared, since a round still running could set one back to true.
  if (watcher_.joinable()) watcher_.join();
  for (auto& t : targets_) {
    t->usable = false;
    (void)t->pool->Close();
  }
}

// Takes the standbys in turn, passing over unusable ones; null when none is left. With three
// targets and a counter at 7, it tries 1, 2, then 0.
Standbys::Target* Standbys::Pick() {
  const size_t n = targets_.size();
  if (n == 0) return nullptr;
  size_t start = next_.fetch_add(1, std::memory_order_relaxed);
  for (size_t k = 0; k < n; ++k) {
    Target& t = *targets_[(start + k) % n];
    if (t.usable.load(std::memory_order_relaxed)) return &t;
  }
  return nullptr;
}

// Holds until a later round finds the standby fit again.
void Standbys::MarkDown(Target& t, const errs::Error& err) { setUsable(t, false, err.Message()); }

void Standbys::setUsable(Target& t, bool usable, const std::string& why) {
  // exchange: one line per change of state, however many requests saw it.
  const bool was = t.usable.exchange(usable);
  // The first verdict is logged even when it equals the flag's initial value.
  const bool judged = t.judged.exchange(true);
  if (was == usable && judged) return;
  if (usable) {
    log_.Infof(ctx::Context{}, "Standby %v in use for reads", t.name);
  } else {
    log_.Warnf(ctx::Context{}, "Standby %v skipped, reads go to the primary, reason=%v", t.name, why);
  }
}

void Standbys::CheckNow() {
  std::unique_lock lock(mu_);
  if (stop_) return;
  if (!watcher_.joinable()) {
    lock.unlock();
    checkRound();
    return;
  }
  // Waits for a round that began after this call. If 4 rounds were asked for and one is running,
  // want is 5; the running round only brings roundsDone_ to 4, and the watcher then starts the
  // next at once.
  uint64_t want = ++roundsAsked_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return stop_ || roundsDone_ >= want; });
}

void Standbys::watch() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // Read before the round starts, so a request made during it is not counted as served.
    uint64_t asked = roundsAsked_;
    lock.unlock();
    checkRound();
    lock.lock();
    roundsDone_ = std::max(roundsDone_, asked);
    cv_.notify_all();
    cv_.wait_for(lock, interval_, [&] { return stop_ || roundsAsked_ > roundsDone_; });
  }
}

void Standbys::checkRound() {
  // One connection per server, kept from round to round.
  auto& primary = probes_->primary;
  auto& probes = probes_->standbys;
  if (!primary) primary = std::make_unique<Probe>(primaryDSN_);
  probes.resize(targets_.size());
  const auto timeout = std::max<Clock::duration>(maxLag_, std::chrono::seconds(1));
  std::vector<std::string> row;
  std::string why;
  // When the primary does not answer, no sample is added; the old ones age, and standbys drop out
  // once the newest is past the bound.
  if (primary->Row("SELECT pg_current_wal_lsn()::text", timeout, row, why)) {
    uint64_t lsn = 0;
    if (ParseLSN(row[0], lsn)) samples_.push_back({Clock::now(), lsn});
  }
  // Enough history to say how far behind a standby is, up to a few bounds.
  const auto now = Clock::now();
  while (samples_.size() > 1 && (samples_.size() > 1024 || now - samples_.front().at > 4 * maxLag_)) {
    samples_.pop_front();
  }

  for (size_t k = 0; k < targets_.size(); ++k) {
    Target& t = *targets_[k];
    if (!probes[k]) probes[k] = std::make_unique<Probe>(t.pool->DSN());
    if (!probes[k]->Row("SELECT pg_is_in_recovery()::text, pg_last_wal_replay_lsn()::text", timeout, row, why)) {
      t.lagMillis = -1;
      setUsable(t, false, why);
      continue;
    }
    uint64_t replay = 0;
    // A promoted standby no longer follows the primary, so it is skipped. A NULL position arrives
    // as an empty string and fails to parse.
    if (row[0] != "true" || !ParseLSN(row[1], replay)) {
      t.lagMillis = -1;
      setUsable(t, false, row[0] != "true" ? "not in recovery" : "no WAL replayed");
      continue;
    }
    // The standby holds everything the primary had at the newest sample whose
    // position it has replayed: its lag is at most the age of that sample.
    const Sample* caught = nullptr;
    // Newest first. With positions 100, 200 and 300 noted at 0, 250 and 500ms, a standby at 250
    // looked at at 600ms matches 200, a lag of 350ms. On an idle primary the newest sample
    // matches, so the lag stays small.
    for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
      if (it->lsn <= replay) {
        caught = &*it;
        break;
      }
    }
    // Read anew for each standby, since the checks before it may have taken long.
    const auto at = Clock::now();
    if (!caught) {
      // The age of the oldest sample is the least the lag can be. With no samples the figure is
      // just put past the bound: 1250ms for a bound of 1s.
      auto behind = samples_.empty() ? maxLag_ + interval_ : at - samples_.front().at;
      t.lagMillis = std::chrono::duration_cast<std::chrono::milliseconds>(behind).count();
      setUsable(t, false, samples_.empty() ? "the primary's position is unknown" : "replay lag above the bound");
      continue;
    }
    auto lag = at - caught->at;
    t.lagMillis = std::chrono::duration_cast<std::chrono::milliseconds>(lag).count();
    if (lag > maxLag_) {
      setUsable(t, false, "replay lag above the bound, lag=" + std::to_string(t.lagMillis.load()) + "ms");
      continue;
    }
    setUsable(t, true, "");
  }
}

}  // namespace postgres
