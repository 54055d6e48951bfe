// Assembly of the application: every component built once, in dependency
// order, and handed its collaborators explicitly.
#include "app/knowledge_base.hpp"

namespace app {

namespace {

// Stand-ins until the database, the migration runner and the server join.
class placeholderDB final : public db::DB {
 public:
  errs::Error Init(const ctx::Context&) override { return {}; }
};

class placeholderMigrations final : public migrations::Migrations {
 public:
  errs::Result<int> Apply(const ctx::Context&) override { return {0, {}}; }
};

}  // namespace

std::shared_ptr<KnowledgeBase> New(const config::Config& config) {
  auto logs = logs::Logs::New(config::newLoggersConfig(config));
  db::DBPtr database = std::make_shared<placeholderDB>();
  migrations::MigrationsPtr runner = std::make_shared<placeholderMigrations>();
  async::ServicePtr server;  // the HTTP server joins here
  return newKnowledgeBase(database, logs, runner, server);
}

}  // namespace app
