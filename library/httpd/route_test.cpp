/*
 * Registers handlers on small route trees, matches paths and checks which handler, parameters and
 * error come back. The handlers made by named return their own name as an error message and run
 * reads it back, so no real answer has to be produced. Set-up mistakes are compared by the text
 * that faultText catches. The last test covers the integer readers of Params on their own.
 */
#include "library/httpd/route.hpp"
#include "library/httpd/testing.hpp"

#include <gtest/gtest.h>

#include "library/httpd/req.hpp"
#include "library/httpd/resp.hpp"

namespace httpd {
namespace {

// A handler that names itself, so a test can tell which one was matched.
Handler named(std::string name, std::vector<std::string>* log = nullptr) {
  return [name, log](const ctx::Context&, Req&, Resp&) -> errs::Error {
    if (log) log->push_back(name);
    return errs::New(name);
  };
}

// Needs a match with a handler, and the tree must still exist, as m.handler points into it. The
// null router will do because handlers from named touch neither the request nor the response.
std::string run(const MatchResult& m) {
  httpd::Request raw;
  Req req(raw, nullptr, {});
  Recorder w;
  Resp resp(nullptr, w);
  return (*m.handler)({}, req, resp).Message();
}

// Only errs::Fault is caught. When nothing is raised the returned text matches none of the
// expected "router:" messages, so a missing fault fails the comparison.
std::string faultText(const std::function<void()>& f) {
  try {
    f();
  } catch (const errs::Fault& e) {
    return e.Text();
  }
  return "no fault";
}

TEST(RouteTest, MatchTable) {
  // The routes overlap where the rows need it: the literal "new" sits beside ":id", and "/files"
  // has both a handler of its own and a wildcard child.
  auto root = NewRoute();
  root->GET("/", named("root"));
  root->GET("/a", named("a"));
  root->GET("/users/new/edit", named("edit"));
  root->GET("/users/:id/view", named("view"));
  root->GET("/files/*", named("files"));
  root->GET("/files", named("files-node"));
  root->POST("/only-post", named("post"));
  root->ALL("/any", named("any"));
  root->GET("/p/:x", named("p"));
  root->GET("/w/*", named("w"));
  root->GET("/inner/leaf", named("leaf"));
  root->GET("/rep/:id/:id", named("rep"));

  struct Case {
    std::string method, path, handler;
    errs::Error err;
    std::map<std::string, std::string> params;
  };
  // A trailing slash leaves an empty last segment: "/a/" finds no child for it, while "/p/" and
  // "/w/" take it as an empty value. "//a" fails because only one leading slash is dropped.
  // "/inner" exists merely as a step towards its leaf, so GET is not allowed there, yet OPTIONS
  // gives neither an error nor a handler.
  const Case cases[] = {
      {"GET", "", "root", {}, {}},
      {"GET", "/", "root", {}, {}},
      {"GET", "a", "a", {}, {}},  // a leading slash is implied
      {"GET", "/a/", "", ErrRouteNotFound, {}},
      {"GET", "/p/", "p", {}, {{"x", ""}}},
      {"GET", "/w/", "w", {}, {{"path", ""}}},
      {"GET", "/users/5/view", "view", {}, {{"id", "5"}}},
      {"GET", "/users/new/view", "", ErrRouteNotFound, {}},  // no backtracking
      {"GET", "/users/new/edit", "edit", {}, {}},
      {"GET", "/files/a/b/", "files", {}, {{"path", "a/b/"}}},
      {"GET", "/files", "files-node", {}, {}},
      {"GET", "//a", "", ErrRouteNotFound, {}},
      {"GET", "/inner", "", ErrMethodNotAllowed, {}},
      {"OPTIONS", "/inner", "", {}, {}},
      {"GET", "/only-post", "", ErrMethodNotAllowed, {}},
      {"DELETE", "/any", "any", {}, {}},
      {"get", "/a", "", ErrMethodNotAllowed, {}},  // methods compare exactly
      {"GET", "/rep/1/2", "rep", {}, {{"id", "2"}}},  // a later value overwrites
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    MatchResult m = root->Match(c.method, c.path);
    EXPECT_EQ(m.err, c.err);
    // An empty name stands for no handler, which covers the error rows and the OPTIONS row alike.
    if (c.handler.empty()) {
      EXPECT_EQ(m.handler, nullptr);
    } else {
      ASSERT_NE(m.handler, nullptr);
      EXPECT_EQ(run(m), c.handler);
    }
    // Copied into a std::map, the type of the expected parameters, so that the two can be compared
    // directly.
    std::map<std::string, std::string> got(m.params.begin(), m.params.end());
    EXPECT_EQ(got, c.params);
  }
}

TEST(RouteTest, ResolveListsNodesRootFirst) {
  auto root = NewRoute();
  root->GET("/a/:id/*", named("x"));
  auto r = root->Resolve("/a/7/b/c");
  ASSERT_FALSE(r.err);
  // The four nodes are the root, "a", ":" holding 7, and "*", which takes both "b" and "c".
  ASSERT_EQ(r.nodes.size(), 4u);
  EXPECT_EQ(r.nodes[0], root.get());
  EXPECT_EQ(r.nodes[1]->Name, "a");
  EXPECT_EQ(r.nodes[2]->Name, ":");
  EXPECT_EQ(r.nodes[2]->Param, "id");
  EXPECT_EQ(r.nodes[3]->Name, "*");
  EXPECT_EQ(r.params.Get("path"), "b/c");
  auto root2 = root->Resolve("/");
  EXPECT_EQ(root2.nodes.size(), 1u);
  EXPECT_TRUE(root2.params.empty());
  auto miss = root->Resolve("/zzz");
  EXPECT_EQ(miss.err, ErrRouteNotFound);
  EXPECT_TRUE(miss.nodes.empty());
}

TEST(RouteTest, MiddlewareRunsRootFirstInRegistrationOrder) {
  auto root = NewRoute();
  std::vector<std::string> order;
  // The name is captured by value because the parameter ends with this call; order is captured by
  // reference and has to outlive the routes' use of it.
  auto mw = [&order](std::string name) {
    return [&order, name](const ctx::Context& c, Req& q, Resp& s, const Handler& next) {
      order.push_back(name);
      return next(c, q, s);
    };
  };
  // The registrations alternate between root and "/api", so the expected order shows that depth
  // counts first and registration order only within one node.
  root->Middleware("/", mw("root1"));
  root->Middleware("/api", mw("api1"));
  root->Middleware("/", mw("root2"));
  root->Middleware("/api", mw("api2"));
  root->GET("/api/x", named("x"));
  root->GET("/other", named("other"));

  auto m = root->Match("GET", "/api/x");
  ASSERT_EQ(m.middleware.size(), 4u);
  {
    httpd::Request raw;
    Req q(raw, nullptr, {});
    Recorder w;
    Resp s(nullptr, w);
    auto err = Router::execute({}, m.middleware, 0, m.handler, q, s);
    // Each middleware returns what next gives it, so the handler's "x" arrives here only if the
    // whole chain ran.
    EXPECT_EQ(err.Message(), "x");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"root1", "root2", "api1", "api2"}));
  EXPECT_EQ(root->Match("GET", "/other").middleware.size(), 2u);
}

TEST(RouteTest, LowerCaseRegistrationStoresUpperCase) {
  auto root = NewRoute();
  // Registration turns "post" into "POST", but Match does not convert the request's method, so the
  // lower-case request is refused.
  root->Handler("post", "/x", named("x"));
  EXPECT_TRUE(root->Match("POST", "/x").handler);
  EXPECT_EQ(root->Match("post", "/x").err, ErrMethodNotAllowed);
}

TEST(RouteTest, AddMountsSubtrees) {
  auto root = NewRoute();
  auto api = NewRoute();
  api->GET("/list", named("list"));
  // Taken before the move, since root owns the route afterwards. The object itself stays where it
  // is, so the pointer remains good.
  Route* apiPtr = api.get();
  root->Add("/api", std::move(api));
  EXPECT_EQ(apiPtr->Name, "api");
  EXPECT_EQ(run(root->Match("GET", "/api/list")), "list");

  auto byParam = NewRoute();
  // A handler at the child's own root answers at the place where the child is mounted, here
  // "/items/9".
  byParam->GET("/", named("item"));
  root->Add("/items/:id", std::move(byParam));
  auto m = root->Match("GET", "/items/9");
  EXPECT_EQ(run(m), "item");
  EXPECT_EQ(m.params.Get("id"), "9");

  auto wild = NewRoute();
  wild->GET("/", named("wild"));
  root->Add("/*", std::move(wild));
  // No literal child "zz" exists, so the mounted wildcard takes the whole rest. Its parameter is
  // called "path" because Add names the child from the "*" segment.
  EXPECT_EQ(root->Match("GET", "/zz/top").params.Get("path"), "zz/top");
}

TEST(RouteTest, SetUpFaults) {
  const auto h = named("h");
  struct Case {
    std::string name;
    std::function<void(Route&)> f;
    std::string text;
  };
  std::unique_ptr<Route> mounted = NewRoute();
  // The two GET and ALL rows check that the clash is found in both orders, and the trailing slash
  // row that "/a/" and "/a" share a node.
  const Case cases[] = {
      {"no slash", [&](Route& r) { r.GET("a", h); }, "router: Pattern must start with a slash"},
      {"param names", [&](Route& r) { r.GET("/:id", h); r.GET("/:key/x", h); },
       "router: Positional params must have the same name, previous=id, current=key"},
      {"nil handler", [&](Route& r) { r.GET("/a", nullptr); }, "router: Nil handler"},
      {"trailing slash duplicate", [&](Route& r) { r.GET("/a/", h); r.GET("/a", h); }, "router: Duplicate handler"},
      {"GET then ALL", [&](Route& r) { r.GET("/a", h); r.ALL("/a", h); }, "router: Duplicate handler"},
      {"ALL then GET", [&](Route& r) { r.ALL("/a", h); r.GET("/a", h); }, "router: Duplicate handler"},
      {"nil middleware", [&](Route& r) { r.Middleware("/", nullptr); }, "router: Nil middleware"},
      {"root add", [&](Route& r) { r.Add("/", NewRoute()); },
       "router: Cannot add a child with a root pattern, the pattern must contain a segment, i.e. /child"},
      {"empty add", [&](Route& r) { r.Add("", NewRoute()); },
       "router: Cannot add a child with a root pattern, the pattern must contain a segment, i.e. /child"},
      {"add twice",
       [&](Route& r) {
         // Add takes ownership, so the caller has no child left to add again; the name is set by
         // hand to get the same state.
         auto c = NewRoute();
         r.Add("/one", NewRoute());
         c->Name = "mounted";  // what a first Add leaves behind
         r.Add("/two", std::move(c));
       },
       "router: The child has already been added to another route"},
      {"duplicate child", [&](Route& r) { r.GET("/api", h); r.Add("/api", NewRoute()); }, "router: Duplicate child"},
      {"static pattern", [&](Route& r) { r.Static("/s", "."); }, "router: Static path must end with /*"},
      {"static short", [&](Route& r) { r.Static("*", "."); }, "router: Static path must end with /*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new root, or "/a" from one row would count as a duplicate in the next.
    auto root = NewRoute();
    EXPECT_EQ(faultText([&] { c.f(*root); }), c.text);
  }
  // Distinct names at different positions coexist; a bare "/*" is a valid static pattern.
  auto root = NewRoute();
  EXPECT_EQ(faultText([&] {
              root->GET("/a/:id", h);
              root->GET("/b/:key", h);
              root->Static("/*", ".");
            }),
            "no fault");
}

TEST(ParamsTest, IntegersClampAndNeverFail) {
  struct Case {
    std::string text;
    int64_t i64;
    int32_t i32;
  };
  // 2147483648 is one above the 32-bit maximum, so only Int32 clamps it. 9223372036854775808 is
  // one too many for 64 bits, while its negative is exactly the minimum and fits. A stray
  // character spoils the whole value: "12abc" reads as 0 and not 12, and so does a leading space.
  const Case cases[] = {
      {"42", 42, 42},
      {"+42", 42, 42},
      {"-7", -7, -7},
      {"2147483648", 2147483648LL, 2147483647},
      {"99999999999", 99999999999LL, 2147483647},
      {"-99999999999", -99999999999LL, -2147483648},
      {"9223372036854775807", INT64_MAX, 2147483647},
      {"9223372036854775808", INT64_MAX, 2147483647},
      {"-9223372036854775808", INT64_MIN, -2147483648},
      {"-99999999999999999999999", INT64_MIN, -2147483648},
      {"", 0, 0},
      {"12abc", 0, 0},
      {" 1", 0, 0},
      {"1.5", 0, 0},
      {"0x10", 0, 0},
      {"1_000", 0, 0},
      {"+", 0, 0},
      {"-", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Params p;
    p["v"] = c.text;
    EXPECT_EQ(p.Int64("v"), c.i64);
    EXPECT_EQ(p.Int("v"), c.i64);
    EXPECT_EQ(p.Int32("v"), c.i32);
  }
  // A missing name reads as empty text, which parses to 0.
  EXPECT_EQ(Params{}.Int("missing"), 0);
}

}  // namespace
}  // namespace httpd
