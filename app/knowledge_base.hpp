#pragma once
// The application object: owns the database, the logger registry, the
// migration runner and the services, and runs them for the commands.
#include <memory>
#include <vector>

#include "config/config.hpp"
#include "ctx/context.hpp"
#include "database/db/db.hpp"
#include "library/async/async.hpp"
#include "library/logs/logs.hpp"
#include "migrations/migrations.hpp"

namespace app {

class KnowledgeBase {
 public:
  KnowledgeBase(db::DBPtr db, std::shared_ptr<logs::Logs> logs, migrations::MigrationsPtr migrations,
                std::vector<async::ServicePtr> services);

  // Applies the migrations under a fresh, never-cancelled context.
  errs::Error Migrate();
  // Initialises the database; a failure is logged, never returned.
  errs::Error Init(const ctx::Context& parent, const config::Config& config);
  // Starts the services and blocks until parent is cancelled; returns a
  // service's start failure.
  errs::Error Run(const ctx::Context& parent, const config::Config& config);

 private:
  db::DBPtr db_;
  logs::Log& log_;
  std::shared_ptr<logs::Logs> logs_;
  migrations::MigrationsPtr migrations_;
  std::vector<async::ServicePtr> services_;
};

std::shared_ptr<KnowledgeBase> newKnowledgeBase(db::DBPtr db, std::shared_ptr<logs::Logs> logs,
                                                migrations::MigrationsPtr migrations, async::ServicePtr server);

// Assembles the whole application; ends the process when that fails.
std::shared_ptr<KnowledgeBase> New(const config::Config& config);

}  // namespace app
