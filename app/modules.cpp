// Assembly of the application: every component built once, in dependency
// order, and handed its collaborators explicitly.
#include "app/knowledge_base.hpp"
#include "daemons/httpd/api/api.hpp"
#include "daemons/httpd/ops/ops.hpp"
#include "daemons/httpd/server.hpp"
#include "database/database.hpp"
#include "services/articles/articles.hpp"
#include "services/quick_replies/quick_replies.hpp"
#include "services/search/search.hpp"

namespace app {

std::shared_ptr<KnowledgeBase> New(const config::Config& config) {
  auto logs = logs::Logs::New(config::newLoggersConfig(config));
  db::DBPtr database = database::newDB(config.DB, logs);
  migrations::MigrationsPtr runner = migrations::newMigrations(database, config.Migrations, logs);
  auto articlesService = articles::newArticles(logs, database);
  auto repliesService = quick_replies::newQuickReplies(logs, database);
  auto searchService = search::newSearch(logs, database, database::newSearchTable(config.DB));
  auto api = api::newAPI(logs, articlesService, repliesService, searchService);
  auto httpServer = httpd::newServer(config, logs, api);
  // Probes, metrics and the service-manager notifications run beside the server.
  auto operations = ops::newOps(config, logs, database, runner);
  httpServer->SetRootRoutes(operations);
  async::ServicePtr server = async::NewService(async::Group({httpServer, operations->Service(httpServer)}));
  return newKnowledgeBase(database, logs, runner, server);
}

}  // namespace app
