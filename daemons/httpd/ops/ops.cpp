/*
 * Answers the health, readiness, metrics and API-document requests, and runs the service that ties
 * readiness to the life of the main server. With no admin address Mount puts the probes on the
 * main router; otherwise loop serves them from a small HTTP server on a thread of its own. loop
 * moves state_ from Starting to Serving to Stopping, and readyz reads it from the serving threads.
 * Mount and Service call shared_from_this, so the object must already be held by a shared_ptr, as
 * newOps makes it.
 */
#include "daemons/httpd/ops/ops.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <thread>

#include "daemons/httpd/http_server.hpp"
#include "daemons/httpd/pool.hpp"
#include "library/metrics/db.hpp"
#include "library/metrics/http.hpp"
#include "library/metrics/process.hpp"
#include "library/sdnotify/sdnotify.hpp"
#include "library/version/version.hpp"

namespace ops {

namespace {

constexpr auto kDefaultReadiness = std::chrono::seconds(1);
// Bounds how long a stop waits for requests still running on the admin listener.
constexpr auto kAdminShutdown = std::chrono::seconds(10);

// Visits a node before its children. The root's pattern is passed down as "" and only shown as
// "/", so a child "api" becomes "/api" and not "//api". The child under ":" is a parameter: with
// Param "id" its segment reads ":id".
template <class Visit>
void walk(const httpd::Route& node, const std::string& pattern, Visit&& visit) {
  visit(node, pattern.empty() ? std::string("/") : pattern);
  for (const auto& [key, child] : node.Children) {
    std::string seg = key == ":" ? ":" + child->Param : key;
    walk(*child, pattern + "/" + seg, visit);
  }
}

std::string probeAnswer(std::string_view status, std::string_view database, std::string_view migration) {
  boost::json::object o;
  o["status"] = status;
  o["database"] = database;
  o["migration"] = migration;
  return boost::json::serialize(o) + "\n";
}

}  // namespace

// Handlers stored under an empty method are listed as "*". Sorting by method and then pattern
// makes the result independent of the order of the tree's maps.
std::vector<std::pair<std::string, std::string>> RoutePatterns(const httpd::Route& root) {
  std::vector<std::pair<std::string, std::string>> out;
  walk(root, "", [&](const httpd::Route& n, const std::string& p) {
    for (const auto& [method, h] : n.Handlers) out.emplace_back(method.empty() ? "*" : method, p);
  });
  std::sort(out.begin(), out.end());
  return out;
}

// Tags only the routes present when it runs, so it has to come after the last registration. The
// const_cast is sound because root is not const; walk merely hands its nodes on as const.
void TagRoutes(httpd::Route& root) {
  walk(root, "", [](const httpd::Route& n, const std::string& p) {
    if (!n.Handlers.empty()) const_cast<httpd::Route&>(n).Tag = metrics::http().RouteSlot(p);
  });
}

Ops::Ops(const config::Config& config, std::shared_ptr<logs::Logs> logs, db::DBPtr db,
         migrations::MigrationsPtr runner)
    : logs_(std::move(logs)),
      log_(logs_->Get("ops")),
      adminListen_(config.Httpd.AdminListen),
      metrics_(config.Httpd.Metrics) {
  // An unset timeout becomes zero, and zero or less then selects the default.
  auto timeout = config.Httpd.ReadinessTimeout.value_or(std::chrono::nanoseconds(0));
  if (timeout.count() <= 0) timeout = kDefaultReadiness;
  if (db) readiness_ = std::make_shared<Readiness>(db, std::move(runner), timeout);
  metrics::SetEnabled(metrics_);
  if (metrics_) {
    metrics::RegisterProcess(std::string(version::Version()), std::string(version::Commit()));
    if (db) {
      // The metrics callback holds the database weakly, so that it does not keep it alive; once
      // the database is gone, the callback returns f as it was declared.
      std::weak_ptr<db::DB> weak = db;
      metrics::db().SetPool([weak] {
        metrics::PoolFigures f;
        if (auto d = weak.lock()) {
          auto s = d->Stats();
          f = {s.OpenConnections, s.Idle,       s.InUse, s.MaxOpenConnections,
               s.WaitCount,       std::chrono::duration<double>(s.WaitDuration).count()};
        }
        return f;
      });
    }
  }
}

std::shared_ptr<Ops> newOps(const config::Config& config, std::shared_ptr<logs::Logs> logs, db::DBPtr db,
                            migrations::MigrationsPtr runner) {
  return std::make_shared<Ops>(config, std::move(logs), std::move(db), std::move(runner));
}

// The API document stays on the main router even when the probes move to the admin listener.
void Ops::Mount(httpd::Router& r, const httpd::Middleware& token) {
  auto self = shared_from_this();
  r.GET("/openapi.json", httpd::Bind(self, &Ops::openapi));
  if (adminListen_.empty()) mountProbes(r, token);
  TagRoutes(r.Root());
}

void Ops::mountProbes(httpd::Router& r, const httpd::Middleware& token) {
  auto self = shared_from_this();
  // Literal routes: they win over a static wildcard at the same place.
  r.GET("/healthz", httpd::Bind(self, &Ops::healthz));
  // /readyz is not marked instant as its neighbours are, because its check involves the database
  // and may have to wait.
  r.MarkInstant("/healthz");
  r.GET("/readyz", httpd::Bind(self, &Ops::readyz));
  if (metrics_) {
    r.GET("/metrics", httpd::Bind(self, &Ops::scrape));
    r.MarkInstant("/metrics");
    // The admin listener passes an empty middleware, so this applies only on the main router.
    if (token) r.Middleware("/metrics", token);
  }
}

// Looks at neither state_ nor the database, so a starting, draining or database-less process still
// counts as alive.
errs::Error Ops::healthz(const ctx::Context&, httpd::Req&, httpd::Resp& resp) {
  return resp.JSONBytes("{\"status\":\"ok\"}\n", 200);
}

errs::Error Ops::readyz(const ctx::Context&, httpd::Req&, httpd::Resp& resp) {
  // Balancers drain an instance that says no as soon as the stop begins.
  switch (state_.load()) {
    case State::Stopping:
      return resp.JSONBytes(probeAnswer("stopping", "unchecked", "unchecked"), 503);
    case State::Starting:
      return resp.JSONBytes(probeAnswer("starting", "unchecked", "unchecked"), 503);
    case State::Serving:
      break;
  }
  ReadinessResult r = readiness_ ? readiness_->Check() : ReadinessResult{};
  // The database is judged first: while it is unreachable, the state of the migrations is reported
  // as "unknown" rather than "pending".
  if (!r.database) return resp.JSONBytes(probeAnswer("unavailable", "unreachable", "unknown"), 503);
  if (!r.migrations) return resp.JSONBytes(probeAnswer("unavailable", "ok", "pending"), 503);
  return resp.JSONBytes(probeAnswer("ready", "ok", r.latest), 200);
}

errs::Error Ops::scrape(const ctx::Context&, httpd::Req&, httpd::Resp& resp) {
  // The text is built in full before the headers, which gives the exact Content-Length.
  std::string text = metrics::Default().Scrape();
  resp.SetContentType(metrics::kContentType);
  resp.SetContentLength(static_cast<int64_t>(text.size()));
  resp.WriteHeader(200);
  (void)resp.Write(text);
  return {};
}

errs::Error Ops::openapi(const ctx::Context&, httpd::Req&, httpd::Resp& resp) {
  return resp.JSONBytes(OpenAPIDocument(), 200);
}

async::ServicePtr Ops::Service(async::ServicePtr server) {
  state_ = State::Starting;
  auto self = shared_from_this();
  // The closure holds self, which keeps the object alive for as long as the service may run.
  return async::NewService([self, server](const ctx::Context& c, const async::Event& started) {
    return self->loop(c, started, server);
  });
}

errs::Error Ops::loop(const ctx::Context& parent, const async::Event& started, const async::ServicePtr& server) {
  ctx::Context c = ctx::New(parent);
  log_.Infof(c, "Version, version=%v, commit=%v", std::string(version::Version()), std::string(version::Commit()));

  std::shared_ptr<httpd::HTTPServer> admin;
  std::thread task;
  // Shared with the admin thread, which stores the error before it signals; loop reads failure
  // only once the event is set.
  std::shared_ptr<async::Event> failed = std::make_shared<async::Event>();
  auto failure = std::make_shared<errs::Error>();
  if (!adminListen_.empty()) {
    auto r = std::shared_ptr<httpd::Router>(httpd::NewRouter(&log_));
    mountProbes(*r, httpd::Middleware());
    TagRoutes(r->Root());
    httpd::HTTPServerOptions o;
    o.handler = r;
    // The options leave fibers at zero and placement null, so all admin requests run on these two
    // workers.
    o.workers = std::make_shared<httpd::WorkerPool>(2);
    o.maxBodyBytes = 1 << 20;
    o.ioThreads = 1;
    o.onListen = [this](uint16_t port) { adminPort_ = port; };
    admin = httpd::HTTPServer::New(std::move(o));
    task = std::thread([admin, failed, failure, address = adminListen_] {
      *failure = admin->ListenAndServe(address);
      failed->Signal();
    });
  }
  // Every return after the thread has started must join it, here or directly: destroying a
  // joinable std::thread ends the process.
  auto stopAdmin = [&] {
    if (!admin) return;
    (void)admin->Shutdown(std::chrono::steady_clock::now() + kAdminShutdown);
    task.join();
  };

  // Ready once the main listeners accept (the server has started).
  async::Event wake;
  {
    // Whichever comes first ends the wait: cancellation, the start of the main server or the end
    // of the admin listener. The checks below then find out which it was.
    auto onCancel = c.OnCancel([wake] { wake.Signal(); });
    auto onStarted = server->Started().OnSignal([wake] { wake.Signal(); });
    auto onFailed = failed->OnSignal([wake] { wake.Signal(); });
    wake.Wait();
  }
  if (failed->IsSet()) {
    log_.Errorf(c, "Failed to listen to %s, err=%v", adminListen_, *failure);
    task.join();
    return *failure;
  }
  // Without a started main server the state never becomes Serving and started is not signalled.
  if (c.Done() || server->StartError()) {
    stopAdmin();
    return {};
  }
  if (admin) log_.Infof(c, "Admin listening to %v", adminListen_);
  // Set before the service manager and started are told, so whoever reacts to them no longer finds
  // readyz answering "starting".
  state_ = State::Serving;
  if (auto err = sdnotify::Notify("READY=1")) log_.Warnf(c, "Failed to notify the service manager, err=%v", err);
  started.Signal();
  c.Wait();

  // Set before the wait for the main server, so readiness already says no while requests are still
  // draining.
  state_ = State::Stopping;
  if (auto err = sdnotify::Notify("STOPPING=1")) log_.Warnf(c, "Failed to notify the service manager, err=%v", err);
  // The admin listener answers "stopping" until the main listeners have drained.
  server->Stopped().Wait();
  stopAdmin();
  return {};
}

}  // namespace ops
