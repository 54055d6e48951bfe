#pragma once
// Whether the instance can serve: the database answers a read transaction
// within the deadline and every migration file the runner works through is
// recorded as applied. One check runs at a time; probes that arrive while it
// runs wait for the same result, so a hanging database holds one thread, not
// one per probe.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/db/db.hpp"
#include "library/async/async.hpp"
#include "migrations/migrations.hpp"

namespace ops {

struct ReadinessResult {
  bool database = false;    // a read transaction succeeded
  bool migrations = false;  // nothing pending
  std::string latest;       // file name of the latest applied migration
};

class Readiness : public std::enable_shared_from_this<Readiness> {
 public:
  Readiness(db::DBPtr db, migrations::MigrationsPtr runner, std::chrono::nanoseconds timeout);

  // The result within the deadline; a check still running then reads as an
  // unreachable database.
  ReadinessResult Check();

 private:
  struct pending {
    async::Event done;
    ReadinessResult result;
  };
  ReadinessResult probe();

  db::DBPtr db_;
  migrations::MigrationsPtr runner_;
  std::chrono::nanoseconds timeout_;
  std::mutex mu_;
  std::shared_ptr<pending> pending_;
  std::vector<std::string> files_;  // read once, under mu_
  bool haveFiles_ = false;
};

}  // namespace ops
