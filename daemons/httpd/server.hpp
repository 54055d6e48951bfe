#pragma once
// The application's HTTP service: a plain HTTP loop on `listen` and, when
// enabled, an HTTPS loop on `listen_tls`. Each loop builds its own router
// with the six middlewares at the root and the API subtree at "/api".
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "daemons/httpd/pool.hpp"
#include "daemons/httpd/routes.hpp"
#include "library/async/async.hpp"
#include "library/httpd/req.hpp"
#include "library/httpd/resp.hpp"
#include "library/httpd/router.hpp"
#include "library/logs/logs.hpp"

namespace httpd {

class Server final : public async::Service, public std::enable_shared_from_this<Server> {
 public:
  // api may be null: "/api" then holds an empty subtree.
  Server(const config::Config& config, std::shared_ptr<logs::Logs> logs, RoutesProviderPtr api);
  ~Server() override;

  async::Event Start() override { return service_->Start(); }
  errs::Error StartAndWait() override { return service_->StartAndWait(); }
  errs::Error StartError() override { return service_->StartError(); }
  async::Event Started() override { return service_->Started(); }
  async::Event Stop() override { return service_->Stop(); }
  errs::Error StopAndWait() override { return service_->StopAndWait(); }
  errs::Error StopError() override { return service_->StopError(); }
  async::Event Stopped() override { return service_->Stopped(); }

  // The router one loop serves.
  std::shared_ptr<httpd::Router> router();

  // The port a loop listens on (0 until it does); for callers that listen on port 0.
  uint16_t Port(bool tls) const { return ports_[tls ? 1 : 0].load(); }
  // How long a stop waits for requests in flight.
  void SetShutdownTimeout(std::chrono::nanoseconds d) { shutdownTimeout_ = d; }
  // Routes mounted beside "/api" in every router; set before Start.
  void SetRootRoutes(std::shared_ptr<RootRoutes> r) { rootRoutes_ = std::move(r); }

 private:
  // The two service loops.
  errs::Error serveHTTP(const ctx::Context& parent, const async::Event& started);
  errs::Error serveHTTPS(const ctx::Context& parent, const async::Event& started);
  errs::Error serve(const ctx::Context& parent, const async::Event& started, bool tls);

  // The middleware chain, outermost first.
  errs::Error contextMiddleware(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp, const httpd::Handler& next);
  errs::Error loggerMiddleware(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp, const httpd::Handler& next);
  errs::Error corsMiddleware(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp, const httpd::Handler& next);
  errs::Error originMiddleware(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp, const httpd::Handler& next);
  errs::Error refererMiddleware(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp, const httpd::Handler& next);
  errs::Error errorMiddleware(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp, const httpd::Handler& next);
  // Runs first under "/api": the bearer-token check, when tokens are configured.
  errs::Error tokenMiddleware(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp, const httpd::Handler& next);

  config::Config config_;
  std::shared_ptr<logs::Logs> logs_;
  logs::Log& log_;
  RoutesProviderPtr api_;
  std::shared_ptr<RootRoutes> rootRoutes_;
  std::shared_ptr<WorkerPool> workers_;
  // Runs what answers at once, whatever holds the workers.
  std::shared_ptr<WorkerPool> instantWorkers_;
  std::shared_ptr<ByteBudget> bodyBudget_;  // shared by both listeners
  std::vector<std::array<unsigned char, 32>> tokens_;  // digests only
  std::chrono::nanoseconds shutdownTimeout_ = std::chrono::seconds(10);
  std::array<std::atomic<uint16_t>, 2> ports_{};
  async::ServicePtr service_;
};

std::shared_ptr<Server> newServer(const config::Config& config, std::shared_ptr<logs::Logs> logs, RoutesProviderPtr api);

// Whether u (an Origin or Referer value) names an allowed host: null when it
// does, else the reason.
errs::Error checkHostname(std::string_view u, const std::vector<std::string>& allowedOrigins);

// Raises the soft open-files limit to want, or to the hard limit when that is
// lower; never lowers it.
void raiseOpenFilesLimit(uint64_t want);

}  // namespace httpd
