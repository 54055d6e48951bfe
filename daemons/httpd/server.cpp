#include "daemons/httpd/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include <openssl/sha.h>

#include "daemons/httpd/http_server.hpp"
#include "library/scope/scope.hpp"

namespace httpd {

void raiseOpenFilesLimit(uint64_t want) {
  // Enough descriptors for the connections allowed, and no more than that:
  // the hard limit may be far beyond what select-based libraries can take.
  static std::mutex mu;
  std::lock_guard lock(mu);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= want) return;
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, rl.rlim_max);
  (void)setrlimit(RLIMIT_NOFILE, &rl);
}

namespace {

// Three per core: each handler holds at most one transaction, and on two
// cores six at once served the read, the writes and the tree as well as
// eight or better, with a lower p99 (bench/README.md, "Concurrency curve").
size_t workerCount(int64_t configured) {
  if (configured > 0) return static_cast<size_t>(configured);
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(6, 3 * cores);
}

int ioThreadCount(int64_t configured) {
  if (configured > 0) return static_cast<int>(std::min<int64_t>(configured, 1024));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Holds at most one error; a second post is dropped and never waits.
struct mailbox {
  std::mutex mu;
  std::optional<errs::Error> err;
  async::Event posted;
  void post(errs::Error e) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = std::move(e);
    }
    posted.Signal();
  }
  std::optional<errs::Error> take() {
    std::lock_guard lock(mu);
    return err;
  }
};

}  // namespace

Server::Server(const config::Config& config, std::shared_ptr<logs::Logs> logs, RoutesProviderPtr api)
    : config_(config),
      logs_(std::move(logs)),
      log_(logs_->Get("httpd2")),
      api_(std::move(api)),
      workers_(std::make_shared<WorkerPool>(workerCount(config.Httpd.Workers),
                                            static_cast<size_t>(std::max<int64_t>(config.Httpd.MaxQueuedRequests, 0)))),
      instantWorkers_(std::make_shared<WorkerPool>(
          2, static_cast<size_t>(std::max<int64_t>(config.Httpd.MaxQueuedRequests, 0)))),
      bodyBudget_(std::make_shared<ByteBudget>(config.Httpd.MaxQueuedBodyBytes)) {
  {
    // Each listener's connections, plus room for the database, logs and files.
    const auto& h = config.Httpd;
    uint64_t listeners = h.EnableTLS ? 2 : 1;
    raiseOpenFilesLimit(h.MaxConnections > 0 ? listeners * static_cast<uint64_t>(h.MaxConnections) + 1024 : 65536);
  }
  for (const auto& t : config_.Httpd.ApiTokens) {
    std::array<unsigned char, 32> d{};
    SHA256(reinterpret_cast<const unsigned char*>(t.data()), t.size(), d.data());
    tokens_.push_back(d);
  }
  // The tokens themselves are not kept.
  config_.Httpd.ApiTokens.clear();
  service_ = async::NewService(std::vector<async::ServiceLoop>{
      [this](const ctx::Context& c, const async::Event& started) { return serveHTTP(c, started); },
      [this](const ctx::Context& c, const async::Event& started) { return serveHTTPS(c, started); },
  });
}

Server::~Server() = default;

std::shared_ptr<Server> newServer(const config::Config& config, std::shared_ptr<logs::Logs> logs,
                                  RoutesProviderPtr api) {
  return std::make_shared<Server>(config, std::move(logs), std::move(api));
}

std::shared_ptr<httpd::Router> Server::router() {
  auto r = std::shared_ptr<httpd::Router>(httpd::NewRouter(&log_));
  // The middlewares keep the server alive as long as a router may serve.
  auto self = shared_from_this();
  r->Middleware("/", httpd::Bind(self, &Server::contextMiddleware));
  r->Middleware("/", httpd::Bind(self, &Server::loggerMiddleware));
  r->Middleware("/", httpd::Bind(self, &Server::corsMiddleware));
  r->Middleware("/", httpd::Bind(self, &Server::originMiddleware));
  r->Middleware("/", httpd::Bind(self, &Server::refererMiddleware));
  r->Middleware("/", httpd::Bind(self, &Server::errorMiddleware));
  // Without an API, "/api" still exists, so that preflights to it are answered.
  auto api = api_ ? api_->Routes() : httpd::NewRoute();
  if (!tokens_.empty()) api->Middle.insert(api->Middle.begin(), httpd::Bind(self, &Server::tokenMiddleware));
  r->Add("/api", std::move(api));
  if (rootRoutes_) {
    rootRoutes_->Mount(*r, tokens_.empty() ? httpd::Middleware() : httpd::Bind(self, &Server::tokenMiddleware));
  }
  return r;
}

errs::Error Server::serveHTTP(const ctx::Context& parent, const async::Event& started) {
  return serve(parent, started, false);
}

errs::Error Server::serveHTTPS(const ctx::Context& parent, const async::Event& started) {
  return serve(parent, started, true);
}

errs::Error Server::serve(const ctx::Context& parent, const async::Event& started, bool tls) {
  ctx::Context c = ctx::New(parent);
  const auto& cfg = config_.Httpd;
  if (tls && !cfg.EnableTLS) {
    log_.Debug(c, "TLS is disabled");
    return {};
  }
  const std::string address = tls ? cfg.ListenTLS : cfg.Listen;
  const std::string_view name = tls ? "TLS" : "HTTP";
  scope::Exit stoppedLine{[&] { log_.Info(c, tls ? "TLS stopped" : "HTTP stopped"); }};

  auto router = this->router();
  auto& portSlot = ports_[tls ? 1 : 0];
  HTTPServerOptions opts;
  opts.handler = router;
  opts.workers = workers_;
  opts.instantWorkers = instantWorkers_;
  if (cfg.Fibers && !tls) {
    opts.fibers = workers_->Size();
    opts.fiberQueue = static_cast<size_t>(std::max<int64_t>(cfg.MaxQueuedRequests, 0));
  }
  opts.placement = [router](std::string_view method, std::string_view path) {
    using P = HTTPServerOptions::Placement;
    // The CORS middleware at the root answers every preflight itself.
    if (method == "OPTIONS") return P::Instant;
    switch (router->LoadOf(method, path)) {
      case Router::Load::Instant:
        return P::Instant;
      case Router::Load::Heavy:
        return P::Heavy;
      default:
        return P::Ordinary;
    }
  };
  opts.maxBodyBytes = cfg.MaxBodyBytes;
  opts.pathBodyBytes = {{"/api/articles/import", cfg.MaxImportBodyBytes}};
  opts.bodyBudget = bodyBudget_;
  opts.maxConnections = cfg.MaxConnections;
  opts.handshakeTimeout = cfg.HandshakeTimeout;
  opts.headerTimeout = cfg.ReadHeaderTimeout;
  opts.bodyTimeout = cfg.ReadBodyTimeout;
  opts.writeTimeout = cfg.WriteTimeout;
  opts.idleTimeout = cfg.IdleTimeout;
  opts.onFault = [this, c](const std::string& text) { log_.Errorf(c, "Panic serving a request, err=%v", text); };
  opts.tls = tls;
  // Without fibers, plain connections cost the I/O thread little (workers
  // answer most requests themselves), and a second thread would take turns
  // with it at every request; handshakes are heavier. With fibers each
  // thread serves its own connections, handlers included.
  opts.ioThreads = tls ? 2 : opts.fibers > 0 ? ioThreadCount(cfg.IOThreads) : 1;
  opts.certificate = cfg.Certificate;
  opts.key = cfg.Key;
  opts.onListen = [&portSlot](uint16_t port) { portSlot = port; };
  auto srv = HTTPServer::New(std::move(opts));

  auto box = std::make_shared<mailbox>();
  std::thread task([this, c, srv, box, address, name] {
    try {
      errs::Error err = srv->ListenAndServe(address);
      log_.Debugf(c, std::string(name) + " server exited, error=%v", err);
      box->post(err);
    } catch (...) {
      auto ep = std::current_exception();
      log_.Stackf(c, "Panic in " + std::string(name) + ", err=%v", errs::FaultText(ep));
      box->post(errs::Recovered(ep));
    }
  });

  async::Event wake;
  {
    auto onCancel = c.OnCancel([wake] { wake.Signal(); });
    auto onPosted = box->posted.OnSignal([wake] { wake.Signal(); });
    wake.WaitFor(std::chrono::seconds(1));
  }
  if (auto err = box->take()) {
    log_.Errorf(c, "Failed to listen to %s, err=%v", address, *err);
    task.join();
    return *err;
  }
  if (!c.Done()) {
    log_.Infof(c, std::string(name) + " listening to %v", address);
    started.Signal();
    c.Wait();
  }
  log_.Info(c, tls ? "TLS stopping..." : "Stopping HTTP...");
  router->Close();
  (void)srv->Shutdown(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(shutdownTimeout_));
  router->Closed().Wait();
  task.join();
  return {};
}

}  // namespace httpd
