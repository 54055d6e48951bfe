/*
 * Sends requests straight into a router and compares the recorded answers of the probes, the
 * metrics scrape and the API description. Most cases take the router from a real server, so its
 * middlewares and token check run too; two mount the routes on a bare router. Database and
 * migration runner are null throughout, so readiness is only seen refusing. The last case also
 * runs the service that turns readiness down during a stop.
 */
#include "daemons/httpd/ops/ops.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>

#include "daemons/httpd/api/api.hpp"
#include "daemons/httpd/server.hpp"
#include "library/httpd/testing.hpp"
#include "library/metrics/http.hpp"
#include "library/metrics/metrics.hpp"

namespace ops {
namespace {

std::shared_ptr<logs::Logs> quietLogs() { return logs::Logs::New({}); }

struct Answer {
  int code;
  std::string type;
  std::string body;
};

// An empty auth sends no Authorization header at all, which is how the cases below pose as a
// caller without a token.
Answer serve(httpd::Router& r, std::string_view method, std::string_view target, std::string_view auth = "") {
  httpd::Request q = httpd::NewRequest(method, target);
  if (!auth.empty()) q.msg.set("Authorization", std::string(auth));
  httpd::Recorder w;
  r.ServeHTTP(w, q);
  return {w.Code, std::string(w.Sent.Get("Content-Type")), w.Body};
}

// The server's own router with the real API subtree and these routes mounted.
std::shared_ptr<httpd::Router> serverRouter(const config::Config& cfg, std::shared_ptr<Ops> o) {
  // The API gets null dependencies because its routes are only listed and matched here; no test
  // runs an /api handler.
  auto logs = quietLogs();
  auto srv = httpd::newServer(cfg, logs, api::newAPI(logs, nullptr, nullptr));
  // Has to come before router(), which mounts the root routes while it builds.
  srv->SetRootRoutes(std::move(o));
  // srv goes out of scope here, but the middlewares bound in router() hold the server for as long
  // as the router lives.
  return srv->router();
}

// Every call the router knows under /api is described, and every described
// call is routed: a new route without a description fails here.
TEST(OpsTest, OpenAPIDescribesExactlyTheRoutedCalls) {
  config::Config cfg;
  auto router = serverRouter(cfg, newOps(cfg, quietLogs(), nullptr, nullptr));
  std::set<std::string> routed, described;
  for (const auto& [method, pattern] : RoutePatterns(router->Root())) {
    if (pattern.rfind("/api/", 0) == 0) routed.insert(method + " " + pattern);
  }
  auto doc = boost::json::parse(OpenAPIDocument()).as_object();
  EXPECT_EQ(doc.at("openapi").as_string(), "3.1.0");
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      std::string m(method);
      // The document's method keys are lower case and the router's are upper case, so "post"
      // becomes "POST" before the two are compared. toupper is undefined for negative char values,
      // hence the cast.
      for (auto& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      described.insert(m + " " + std::string(path));
    }
  }
  // Two empty sets would pass both loops below without comparing anything.
  EXPECT_FALSE(routed.empty());
  for (const auto& r : routed) EXPECT_TRUE(described.count(r)) << "routed but not described: " << r;
  for (const auto& d : described) EXPECT_TRUE(routed.count(d)) << "described but not routed: " << d;

  Answer a = serve(*router, "GET", "/openapi.json");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.type, "application/json; charset=utf-8");
  EXPECT_EQ(a.body, OpenAPIDocument());
}

TEST(OpsTest, ProbesOnTheMainListener) {
  config::Config cfg;
  auto o = newOps(cfg, quietLogs(), nullptr, nullptr);
  auto router = serverRouter(cfg, o);
  Answer h = serve(*router, "GET", "/healthz");
  EXPECT_EQ(h.code, 200);
  EXPECT_EQ(h.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(h.type, "application/json; charset=utf-8");
  // Without a database nothing can be ready; the answer still names what is wrong.
  Answer r = serve(*router, "GET", "/readyz");
  EXPECT_EQ(r.code, 503);
  EXPECT_EQ(r.body, "{\"status\":\"unavailable\",\"database\":\"unreachable\",\"migration\":\"unknown\"}\n");
  Answer m = serve(*router, "GET", "/metrics");
  EXPECT_EQ(m.code, 200);
  EXPECT_EQ(m.type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(m.body.find("# TYPE knowledgebase_http_requests_total counter"), std::string::npos);
  EXPECT_NE(m.body.find("knowledgebase_build_info{version=\""), std::string::npos);
}

TEST(OpsTest, TokensGuardMetricsButNotProbes) {
  config::Config cfg;
  cfg.Httpd.ApiTokens = {"s3cret"};
  auto router = serverRouter(cfg, newOps(cfg, quietLogs(), nullptr, nullptr));
  struct tc {
    const char* target;
    const char* auth;
    int code;
  } cases[] = {
      {"/metrics", "", 401},
      {"/metrics", "Bearer wrong", 401},
      {"/metrics", "Bearer s3cret", 200},
      {"/healthz", "", 200},
      {"/openapi.json", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.auth);
    EXPECT_EQ(serve(*router, "GET", c.target, c.auth).code, c.code);
  }
}

TEST(OpsTest, AdminAddressTakesTheProbesOffTheMainListener) {
  config::Config cfg;
  // Nothing listens in this test: a non-empty address alone moves the routes away.
  cfg.Httpd.AdminListen = "127.0.0.1:0";
  auto router = serverRouter(cfg, newOps(cfg, quietLogs(), nullptr, nullptr));
  for (const char* t : {"/metrics", "/healthz", "/readyz"}) EXPECT_EQ(serve(*router, "GET", t).code, 404) << t;
  EXPECT_EQ(serve(*router, "GET", "/openapi.json").code, 200);
}

TEST(OpsTest, ProbesWinOverStaticFilesOfTheSameName) {
  // The process id keeps test processes running side by side out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("kb-ops-static-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "healthz") << "a file";
  std::ofstream(dir / "other") << "served";
  config::Config cfg;
  auto r = std::shared_ptr<httpd::Router>(httpd::NewRouter(nullptr));
  // Registered before the probes, so a router that took the first matching pattern would serve the
  // file and fail the test.
  r->Static("/*", dir.string());
  newOps(cfg, quietLogs(), nullptr, nullptr)->Mount(*r, {});
  EXPECT_EQ(serve(*r, "GET", "/healthz").body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(serve(*r, "GET", "/other").body, "served");
  std::filesystem::remove_all(dir);
}

TEST(OpsTest, RoutesAreTaggedForMetrics) {
  config::Config cfg;
  auto router = serverRouter(cfg, newOps(cfg, quietLogs(), nullptr, nullptr));
  httpd::Request q = httpd::NewRequest("POST", "/api/articles/article_by_id");
  auto m = router->Root().Match("POST", q.path);
  ASSERT_TRUE(m.node);
  EXPECT_NE(m.node->Tag, 0u);
  // Asking for the same pattern again has to give the slot stored in the node, or requests would
  // be counted under another label.
  EXPECT_EQ(metrics::http().RouteSlot("/api/articles/article_by_id"), m.node->Tag);
}

TEST(OpsTest, MetricsSwitchedOff) {
  config::Config cfg;
  cfg.Httpd.Metrics = false;
  auto router = serverRouter(cfg, newOps(cfg, quietLogs(), nullptr, nullptr));
  EXPECT_EQ(serve(*router, "GET", "/metrics").code, 404);
  EXPECT_EQ(serve(*router, "GET", "/healthz").code, 200);
  EXPECT_FALSE(metrics::Enabled());
  // The switch belongs to the process, not to one Ops, so it is put back for the tests that run
  // after this one.
  metrics::SetEnabled(true);
}

// From the stop on /readyz says "stopping" at once, while the server drains.
TEST(OpsTest, ReadinessTurnsDownWhenTheStopBegins) {
  config::Config cfg;
  auto o = newOps(cfg, quietLogs(), nullptr, nullptr);
  auto r = std::shared_ptr<httpd::Router>(httpd::NewRouter(nullptr));
  o->Mount(*r, {});
  // Stays up until it is told to stop, so the test decides when draining ends.
  auto server = async::NewService([](const ctx::Context& c, const async::Event& started) -> errs::Error {
    started.Signal();
    c.Wait();
    return {};
  });
  auto svc = o->Service(server);
  // Service() has already moved the probe to starting, though neither service runs yet.
  EXPECT_NE(serve(*r, "GET", "/readyz").body.find("\"starting\""), std::string::npos);
  (void)svc->Start();
  ASSERT_FALSE(server->StartAndWait());
  ASSERT_TRUE(svc->Started().WaitFor(std::chrono::seconds(5)));
  // This is the answer of a real check, which shows that the state went on from starting to
  // serving.
  EXPECT_NE(serve(*r, "GET", "/readyz").body.find("\"unreachable\""), std::string::npos);
  (void)svc->Stop();
  // The operations side waits for the server; until then the probe says no.
  for (int i = 0; i < 100 && serve(*r, "GET", "/readyz").body.find("stopping") == std::string::npos; ++i) {
    // Stop() does not wait for the state to change, so the probe is polled for up to about a
    // second.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Answer a = serve(*r, "GET", "/readyz");
  EXPECT_EQ(a.code, 503);
  EXPECT_EQ(a.body, "{\"status\":\"stopping\",\"database\":\"unchecked\",\"migration\":\"unchecked\"}\n");
  EXPECT_FALSE(svc->Stopped().IsSet());
  (void)server->StopAndWait();
  EXPECT_TRUE(svc->Stopped().WaitFor(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace ops
