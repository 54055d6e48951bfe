#include "daemons/httpd/ops/readiness.hpp"

#include <set>
#include <thread>

namespace ops {

Readiness::Readiness(db::DBPtr db, migrations::MigrationsPtr runner, std::chrono::nanoseconds timeout)
    : db_(std::move(db)), runner_(std::move(runner)), timeout_(timeout) {}

ReadinessResult Readiness::Check() {
  std::shared_ptr<pending> p;
  {
    std::lock_guard lock(mu_);
    if (!pending_ || pending_->done.IsSet()) {
      pending_ = std::make_shared<pending>();
      // Detached: a database that hangs keeps this thread, never the caller.
      std::thread([self = shared_from_this(), p = pending_] {
        p->result = self->probe();
        p->done.Signal();
      }).detach();
    }
    p = pending_;
  }
  if (!p->done.WaitFor(timeout_)) return {};
  return p->result;
}

ReadinessResult Readiness::probe() {
  std::vector<std::string> files;
  {
    std::lock_guard lock(mu_);
    if (!haveFiles_ && runner_) {
      auto [names, err] = runner_->Files();
      if (!err) {
        files_ = std::move(names);
        haveFiles_ = true;
      }
    }
    if (!haveFiles_ && runner_) return {true, false, ""};
    files = files_;
  }
  ReadinessResult r;
  // Ready means the primary answers: writes need it, and reads fall back to it.
  auto [c, cancel] = ctx::New(ctx::Context::Background())
                         .WithValue(std::string(db::kReadPrimaryKey), "1")
                         .WithTimeout(timeout_);
  std::vector<std::string> applied;
  try {
    auto err = db_->Readf(c, [&](db::Tx& tx) -> errs::Error {
      return tx.Select(c, applied, "SELECT filename FROM migrations ORDER BY id");
    });
    if (err) return r;
  } catch (...) {
    // The server answered but refused the query (no migrations table yet).
    r.database = true;
    return r;
  }
  cancel();
  r.database = true;
  std::set<std::string> done(applied.begin(), applied.end());
  r.migrations = true;
  for (const auto& f : files) r.migrations = r.migrations && done.count(f) > 0;
  if (!applied.empty()) r.latest = applied.back();
  return r;
}

}  // namespace ops
