/*
 * Carries the application through migrating, initialising its database and running its services as
 * one group. Run initialises the database itself, so it does not depend on an earlier Init. Each
 * of the three calls derives a context of its own and logs its records under it.
 */
#include "app/knowledge_base.hpp"

namespace app {

// log_ is declared before logs_, so the logger is fetched before the parameter is moved from; the
// reverse order would call Get on a null pointer.
KnowledgeBase::KnowledgeBase(db::DBPtr db, std::shared_ptr<logs::Logs> logs, migrations::MigrationsPtr migrations,
                             std::vector<async::ServicePtr> services)
    : db_(std::move(db)),
      log_(logs->Get("orv-knowledge-base")),
      logs_(std::move(logs)),
      migrations_(std::move(migrations)),
      services_(std::move(services)) {}

std::shared_ptr<KnowledgeBase> newKnowledgeBase(db::DBPtr db, std::shared_ptr<logs::Logs> logs,
                                                migrations::MigrationsPtr migrations, async::ServicePtr server) {
  std::vector<async::ServicePtr> services;
  if (server) services.push_back(std::move(server));
  return std::make_shared<KnowledgeBase>(std::move(db), std::move(logs), std::move(migrations), std::move(services));
}

errs::Error KnowledgeBase::Migrate() {
  ctx::Context c = ctx::New(ctx::Context::Background());
  auto [count, err] = migrations_->Apply(c);
  (void)count;
  return err;
}

errs::Error KnowledgeBase::Init(const ctx::Context& parent, const config::Config&) {
  ctx::Context c = ctx::New(parent);
  if (auto err = db_->Init(c)) log_.Errorf(c, "Failed to init database, err=%v", err);
  return {};
}

errs::Error KnowledgeBase::Run(const ctx::Context& parent, const config::Config&) {
  ctx::Context c = ctx::New(parent);
  if (auto err = db_->Init(c)) {
    log_.Errorf(c, "Failed to init database, err=%v", err);
    return {};
  }
  log_.Warn(c, "Starting...");
  log_.Warn(c, "Started");
  auto g = async::NewService(async::Group(services_));
  auto stop = [&] {
    log_.Warn(c, "Stopping...");
    (void)g->StopAndWait();
    log_.Warn(c, "Stopped");
  };
  if (async::WaitEventOrDone(g->Start(), c)) {
    if (auto err = g->StartError()) {
      stop();
      return err;
    }
    // Reached only without a start error; blocks until c is done, and then the group is stopped.
    c.Wait();
  }
  stop();
  return {};
}

}  // namespace app
