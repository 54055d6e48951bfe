#pragma once
// The operations side of the daemon: liveness and readiness probes, the
// Prometheus scrape, the API description, the optional admin listener, and
// the service-manager notifications. None of it touches the /api answers.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "daemons/httpd/routes.hpp"
#include "daemons/httpd/ops/readiness.hpp"
#include "database/db/db.hpp"
#include "library/async/async.hpp"
#include "library/httpd/req.hpp"
#include "library/httpd/resp.hpp"
#include "library/httpd/router.hpp"
#include "library/logs/logs.hpp"
#include "migrations/migrations.hpp"

namespace ops {

// The API description served at /openapi.json (built into the binary).
std::string_view OpenAPIDocument();

// Every (method, pattern) that has a handler below root, pattern as
// registered ("/api/articles/article", "/:id", "/static/*").
std::vector<std::pair<std::string, std::string>> RoutePatterns(const httpd::Route& root);

// Gives every route with a handler its metrics label slot.
void TagRoutes(httpd::Route& root);

class Ops final : public httpd::RootRoutes, public std::enable_shared_from_this<Ops> {
 public:
  // db and runner may be null (no readiness check possible: never ready).
  Ops(const config::Config& config, std::shared_ptr<logs::Logs> logs, db::DBPtr db,
      migrations::MigrationsPtr runner);

  // Main-listener routes: /openapi.json always; /healthz, /readyz and
  // /metrics unless an admin address is configured; /metrics behind token.
  void Mount(httpd::Router& r, const httpd::Middleware& token) override;

  // A service to run beside server: serves the admin listener, sends READY=1
  // once server has started and STOPPING=1 when stopped, answers /readyz 503
  // from the stop on, and keeps the admin listener up until server has
  // drained.
  async::ServicePtr Service(async::ServicePtr server);

  // The port of the admin listener (0 until it listens).
  uint16_t AdminPort() const { return adminPort_.load(); }

 private:
  enum class State { Starting, Serving, Stopping };
  errs::Error healthz(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp);
  errs::Error readyz(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp);
  errs::Error scrape(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp);
  errs::Error openapi(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp);
  void mountProbes(httpd::Router& r, const httpd::Middleware& token);
  errs::Error loop(const ctx::Context& parent, const async::Event& started, const async::ServicePtr& server);

  std::shared_ptr<logs::Logs> logs_;
  logs::Log& log_;
  std::string adminListen_;
  bool metrics_;
  std::shared_ptr<Readiness> readiness_;
  std::atomic<State> state_{State::Serving};
  std::atomic<uint16_t> adminPort_{0};
};

std::shared_ptr<Ops> newOps(const config::Config& config, std::shared_ptr<logs::Logs> logs, db::DBPtr db,
                            migrations::MigrationsPtr runner);

}  // namespace ops
