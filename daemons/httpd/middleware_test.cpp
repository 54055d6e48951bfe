/*
 * Sends requests through a real router without sockets and checks what the middlewares leave
 * behind: the recorded answer, the request's ID and the captured log lines. Fixture tests go
 * through serve and then read the access line with access. SetUp has already built a server from
 * the default configuration, so a test that changes cfg must call build again before its first
 * request. The log capture outlives such a rebuild and keeps growing until a test clears it.
 * checkHostname also has a table of its own that needs no server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>


#include "daemons/httpd/server.hpp"
#include "daemons/httpd/testing.hpp"
#include "library/httpd/testing.hpp"
#include "library/logs/testing.hpp"

namespace httpd {
namespace {

// A version 4 UUID in its 36-character lower-case form.
bool isUUID4(std::string_view s) {
  // The length is tested first, which keeps s[14], the version digit that opens the third group,
  // within the string.
  if (s.size() != 36 || s[14] != '4') return false;
  for (size_t i = 0; i < s.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Comparing the two conditions catches both a missing dash and one in the wrong place.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// line holds "<head> <duration> <tail>", the duration being "0s" or a few
// milliseconds: a fast request may still cross a millisecond boundary.
bool accessLine(const std::string& line, const std::string& head, const std::string& tail) {
  // The tab before head ties it to the start of a log field, so the same text inside a longer
  // message does not count.
  auto at = line.find("\t" + head + " ");
  if (at == std::string::npos) return false;
  // The 2 stands for that tab and the blank after head: with "GET /api/ok 200", 15 characters
  // long, the duration starts 17 past the tab.
  std::string rest = line.substr(at + head.size() + 2);
  auto blank = rest.find(' ');
  // The tab after tail closes the field, so "2b" does not accept a longer text that merely begins
  // with it. A missing blank has to be ruled out first, as blank + 1 would otherwise wrap to 0.
  if (blank == std::string::npos || rest.substr(blank + 1, tail.size() + 1) != tail + "\t") return false;
  std::string d = rest.substr(0, blank);
  if (d == "0s") return true;
  // The size test refuses a bare "ms", for which all_of over an empty range would be true. "12ms"
  // passes, while "1.5ms" fails on its dot.
  return d.size() > 2 && d.ends_with("ms") && std::all_of(d.begin(), d.end() - 2, ::isdigit);
}

// Members are destroyed in reverse order, so the fixture lets go of router and srv before the log
// capture they were built with.
struct MiddlewareTest : ::testing::Test {
  logs::Captured cap = logs::NewCaptured();
  std::shared_ptr<testing::TestAPI> api = std::make_shared<testing::TestAPI>();
  config::Config cfg;
  std::shared_ptr<Server> srv;
  std::shared_ptr<httpd::Router> router;

  // Replaces server and router by ones made from the present cfg; api and the log capture stay the
  // same.
  void build() {
    cfg.Httpd.Workers = 1;
    srv = newServer(cfg, cap.logs, api);
    router = srv->router();
  }
  void SetUp() override { build(); }

  // Runs one request on the test's own thread and returns the recorded answer, so answer and log
  // lines can be checked as soon as it returns.
  httpd::Recorder serve(std::string_view method, std::string_view target,
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        std::string remote = "127.0.0.1:40000", std::string body = {}) {
    httpd::Request r = httpd::NewRequest(method, target, std::move(body));
    r.remoteAddr = std::move(remote);
    for (auto& [k, v] : headers) r.msg.set(k, v);
    httpd::Recorder rec;
    router->ServeHTTP(rec, r);
    // Read only after serving, because contextMiddleware writes a fresh ID into the request
    // itself.
    lastRequestID = std::string(r.Header("X-Request-ID"));
    return rec;
  }
  std::string lastRequestID;

  // The access line of the last request, or "" when none was written.
  std::string access(std::string_view method) {
    // Access lines begin with the method right after the logger's name, which keeps out warnings
    // and "Panic GET" lines. The last match is the newest, as lines of earlier requests may still
    // be there.
    auto lines = cap.writer->Grep(std::string("\thttpd2\t") + std::string(method) + " ");
    return lines.empty() ? "" : lines.back();
  }
};

// The answer of /api/ctx holds four parts split by "|": the context's id, ip and ua, then the
// X-Request-ID header as the handler sees it.
TEST_F(MiddlewareTest, ContextValues) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote;
    std::string ip;
  };
  // The last row has an empty first entry in its list, so the peer's address is expected instead
  // of the second entry.
  const Case cases[] = {
      {"remote address", {}, "127.0.0.1:40000", "127.0.0.1"},
      {"ipv6 remote", {}, "[::1]:5000", "[::1]"},
      {"forwarded", {{"X-Forwarded-For", "10.1.1.1, 10.2.2.2"}}, "127.0.0.1:1", "10.1.1.1"},
      {"forwarded, no blank", {{"X-Forwarded-For", "10.1.1.1,10.2.2.2"}}, "127.0.0.1:1", "10.1.1.1"},
      {"leading comma", {{"X-Forwarded-For", ",10.2.2.2"}}, "192.168.0.5:1", "192.168.0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = serve("GET", "/api/ctx", c.headers, c.remote);
    ASSERT_EQ(rec.Code, 200);
    std::vector<std::string> parts;
    std::stringstream ss(rec.Body);
    // getline yields no part for an empty last field. Were the ID not written back into the
    // request, only three parts would come out and the size check below would stop the test.
    for (std::string p; std::getline(ss, p, '|');) parts.push_back(p);
    ASSERT_EQ(parts.size(), 4u) << rec.Body;
    EXPECT_EQ(parts[1], c.ip);
    EXPECT_EQ(parts[2], "");
    // A fresh ID, written back into the request, but not into the answer.
    EXPECT_TRUE(isUUID4(parts[0])) << parts[0];
    EXPECT_EQ(parts[3], parts[0]);
    EXPECT_EQ(lastRequestID, parts[0]);
    EXPECT_FALSE(rec.Sent.Has("X-Request-ID"));
  }
  // An ID sent by the caller is kept as it is, in the context, in the header and in the log line.
  auto rec = serve("GET", "/api/ctx", {{"X-Request-ID", "abc"}, {"User-Agent", "curl/8"}});
  EXPECT_EQ(rec.Body, "abc|127.0.0.1|curl/8|abc");
  EXPECT_NE(access("GET").find("{id=abc"), std::string::npos) << access("GET");
}

// Only "frontend" is an allowed origin, yet the preflight from another host gets 200: it is
// answered before the origin check.
TEST_F(MiddlewareTest, CorsAndAccessLine) {
  cfg.Httpd.AllowedOrigins = {"frontend"};
  build();
  auto pre = serve("OPTIONS", "/api/ok?x=%20y", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(pre.Code, 200);
  EXPECT_EQ(pre.Body, "");
  EXPECT_EQ(pre.Sent.Get("Access-Control-Allow-Origin"), "https://evil.example");
  EXPECT_EQ(pre.Sent.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(pre.Sent.Get("Access-Control-Allow-Methods"), "GET, HEAD, POST, OPTIONS");
  EXPECT_NE(pre.Sent.Get("Access-Control-Allow-Headers").find("Authorization, Cache-Control"), std::string::npos);
  // The target is logged as it was sent, with "%20" undecoded, and the empty answer counts as 0b.
  EXPECT_TRUE(accessLine(access("OPTIONS"), "OPTIONS /api/ok?x=%20y 200", "0b")) << access("OPTIONS");

  auto plain = serve("GET", "/api/ok");
  EXPECT_EQ(plain.Sent.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(plain.Sent.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_TRUE(accessLine(access("GET"), "GET /api/ok 200", "2b")) << access("GET");

  // Routing errors pass no middleware: no CORS, no access line.
  cap.writer->Clear();
  auto missing = serve("GET", "/nope");
  EXPECT_EQ(missing.Code, 404);
  EXPECT_EQ(missing.Body, "404 page not found\n");
  EXPECT_FALSE(missing.Sent.Has("Access-Control-Allow-Origin"));
  EXPECT_TRUE(cap.writer->Lines().empty());
}

// One server has both lists set, and each case sends one of the two headers; the absent one is not
// checked.
TEST_F(MiddlewareTest, OriginAndRefererChecks) {
  cfg.Httpd.AllowedOrigins = {"frontend"};
  cfg.Httpd.AllowedReferers = {"https://docs.example"};
  build();
  struct Case {
    std::string header, value;
    int code;
    std::string warn;  // a text the WARN line holds
  };
  // The allowed origin is a bare host, so scheme, port and letter case do not matter. The allowed
  // referer names https, so the same host over http fails on its scheme.
  const Case cases[] = {
      {"Origin", "https://FRONTEND:3000", 200, ""},
      {"Origin", "http://frontend", 200, ""},
      {"Origin", "https://other", 403, "origin is not allowed, origin=https://other, err=domain is not allowed"},
      {"Origin", "null", 403, "origin is not allowed, origin=null, err=parse \"null\""},
      {"Referer", "https://docs.example/page?q=1", 200, ""},
      {"Referer", "http://docs.example/page", 403, "referer is not allowed, referer=http://docs.example/page, err=scheme is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + ": " + c.value);
    // Without clearing, warnings of earlier cases would break the count of exactly one below.
    cap.writer->Clear();
    auto rec = serve("GET", "/api/ok", {{c.header, c.value}});
    EXPECT_EQ(rec.Code, c.code);
    auto warns = cap.writer->Grep("\tWARN\t");
    if (c.code == 403) {
      // Error adds a newline to the one already in the text: 10 characters and two newlines make
      // the 12b expected in the access line.
      EXPECT_EQ(rec.Body, "Forbidden.\n\n");
      EXPECT_TRUE(rec.Sent.Has("Access-Control-Allow-Origin"));
      EXPECT_NE(access("GET").find(" 403 "), std::string::npos);
      EXPECT_NE(access("GET").find(" 12b\t"), std::string::npos) << access("GET");
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_NE(warns[0].find("Access forbidden, " + c.warn), std::string::npos) << warns[0];
    } else {
      EXPECT_TRUE(warns.empty());
    }
  }
}

TEST(CheckHostnameTest, Table) {
  struct Case {
    std::string u;
    std::vector<std::string> allowed;
    std::string err;  // "" allowed; else the error, or its beginning for parser errors
  };
  const Case cases[] = {
      {"https://FRONTEND:3000", {"frontend"}, ""},
      {"http://frontend", {"frontend"}, ""},
      {"https://frontend:8443/x", {"HTTPS://Frontend"}, ""},
      {"https://[::1]:3000", {"https://[::1]"}, ""},
      {"https://other", {"frontend"}, "domain is not allowed"},
      {"http://frontend", {"https://frontend"}, "scheme is not allowed"},
      {"http://frontend", {"https://frontend", "other"}, "scheme is not allowed"},
      {"https://frontend", {}, "domain is not allowed"},
      {"/relative/path", {"frontend"}, "domain is not allowed"},
      // host:port reads as a scheme without a host: it matches nothing.
      {"https://frontend", {"frontend:3000"}, "domain is not allowed"},
      // An address with a port does not parse; the walk fails when it reaches it.
      {"https://frontend", {"10.0.0.1:8080"}, "parse \"10.0.0.1:8080\": "},
      {"https://frontend", {"frontend", "10.0.0.1:8080"}, ""},
      {"https://x", {"10.0.0.1:8080", "x"}, "parse \"10.0.0.1:8080\": "},
      {"null", {"null"}, "parse \"null\": "},
      {"frontend", {"frontend"}, "parse \"frontend\": "},
      // What browsers send in paths and queries does not matter; the host does.
      {"https://frontend/kb?filter[project]=1&q={a|b}^", {"frontend"}, ""},
      {"https://frontend/100%/x%zz#frag[1]", {"https://frontend"}, ""},
      {"https://frontend?x=[1]", {"frontend"}, ""},
      {"https://other/kb?filter[project]=1", {"frontend"}, "domain is not allowed"},
      {"/kb?filter[project]=1", {"frontend"}, "domain is not allowed"},
      {"https://front end/", {"frontend"}, "parse \"https://front end/\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.u);
    errs::Error err = checkHostname(c.u, c.allowed);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else if (c.err.starts_with("parse")) {
      ASSERT_TRUE(err);
      // The parser's own wording belongs to the library, so only the beginning is compared; the
      // size check then makes sure that some reason follows it.
      EXPECT_TRUE(err.Message().starts_with(c.err)) << err.Message();
      EXPECT_GT(err.Message().size(), c.err.size());
    } else {
      EXPECT_EQ(err.Message(), c.err);
    }
  }
}

// Each target makes its handler fail in a different way, and the case gives both the client's
// answer and the ERROR line. The two differ on purpose: "kaboom" and "db down" may appear in the
// log only.
TEST_F(MiddlewareTest, ErrorAnswers) {
  struct Case {
    std::string method, target, body;
    int code;
    std::string answer;
    std::string errorLine;  // a text of the ERROR line; "" when none
  };
  const Case cases[] = {
      {"GET", "/api/throw", "", 500, "Internal server error\n", "Panic GET /api/throw kaboom"},
      {"GET", "/api/notfound", "", 404, "Объект не найден\n", "\tERROR\thttpd2\tОбъект не найден\t"},
      {"GET", "/api/norows", "", 404, "Объект не найден\n", "\tERROR\thttpd2\tОбъект не найден\t"},
      {"GET", "/api/internal", "", 500, "Internal server error\n", "Internal server error, err=db down"},
      {"POST", "/api/json", "{", 500, "Internal server error\n", "Internal server error, err=Bad request: "},
      {"POST", "/api/json", "{\"Id\": 3}", 200, "{\"Id\":3}\n", ""},
      {"GET", "/api/canceled", "", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    cap.writer->Clear();
    auto rec = serve(c.method, c.target, {}, "127.0.0.1:1", c.body);
    EXPECT_EQ(rec.Code, c.code);
    EXPECT_EQ(rec.Body, c.answer);
    auto errors = cap.writer->Grep("\tERROR\t");
    // The cases without an error line also check that a good answer or a cancelled request writes
    // no ERROR at all.
    if (c.errorLine.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_FALSE(errors.empty());
      EXPECT_NE(errors[0].find(c.errorLine), std::string::npos) << errors[0];
    }
    // Nothing is written for a cancelled request. The 200 in its row is what the recorder reports
    // when no status was set, while the access line shows 0.
    if (c.target == "/api/canceled") {
      EXPECT_FALSE(rec.Wrote());
      EXPECT_NE(access(c.method).find(" 0 "), std::string::npos) << access(c.method);
    } else {
      EXPECT_NE(access(c.method).find(" " + std::to_string(c.code) + " "), std::string::npos) << access(c.method);
    }
  }
}

// The log is not cleared between these cases, so the search for token texts at the end covers all
// the requests.
TEST_F(MiddlewareTest, BearerTokens) {
  cfg.Httpd.ApiTokens = {"s3cret-one", "s3cret-two"};
  build();
  struct Case {
    std::string method, auth;
    int code;
  };
  // The row with "-and-more" shows that a token must match as a whole and not by its beginning;
  // "bearer" in lower case is accepted.
  const Case cases[] = {
      {"GET", "", 401},
      {"GET", "Bearer nope", 401},
      {"GET", "Basic s3cret-one", 401},
      {"GET", "Bearer s3cret-one", 200},
      {"GET", "bearer s3cret-two", 200},
      {"GET", "Bearer s3cret-one-and-more", 401},
      {"OPTIONS", "", 200},  // preflights pass
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.auth);
    std::vector<std::pair<std::string, std::string>> h;
    // An empty auth sends no Authorization header at all, rather than an empty one.
    if (!c.auth.empty()) h.emplace_back("Authorization", c.auth);
    auto rec = serve(c.method, "/api/ok", h);
    EXPECT_EQ(rec.Code, c.code);
    // Holds for the 401 answers too, since the token check runs inside the CORS middleware.
    EXPECT_TRUE(rec.Sent.Has("Access-Control-Allow-Origin"));
    if (c.code == 401) {
      EXPECT_EQ(rec.Body, "Unauthorized\n");
      EXPECT_EQ(rec.Sent.Get("WWW-Authenticate"), "Bearer");
    }
  }
  // Routes outside "/api" need no token; the tokens never reach the log.
  EXPECT_EQ(serve("GET", "/nope").Code, 404);
  EXPECT_TRUE(cap.writer->Grep("s3cret").empty());
  // Proves that the refusals were captured, without which the search for tokens above would pass
  // on an empty log.
  EXPECT_FALSE(cap.writer->Grep("missing or unknown API token").empty());
}

}  // namespace
}  // namespace httpd
