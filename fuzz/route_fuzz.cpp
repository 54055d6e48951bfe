// Route patterns and path matching. Each input line is either a registration
// ("+GET /users/:id", "+MW /a", "+ALL /files/*") or a request ("GET /users/7").
// Set-up misuse raises a "router: " fault, which is the documented answer;
// anything else escaping, or a match without a handler, is a finding.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "library/httpd/req.hpp"
#include "library/httpd/resp.hpp"
#include "library/httpd/router.hpp"
#include "library/httpd/testing.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "FINDING: %s\n", what.c_str());
  std::abort();
}

void registration(httpd::Router& r, std::string_view method, std::string_view pattern) {
  auto ok = [](const ctx::Context&, httpd::Req& q, httpd::Resp& s) {
    // Reading every parameter exercises the integer readers too.
    std::string out;
    for (const auto& [k, v] : q.Params()) out += k + "=" + std::to_string(q.Params().Int(k)) + v + ";";
    return s.Text(out);
  };
  try {
    if (method == "MW") {
      r.Middleware(pattern, [](const ctx::Context& c, httpd::Req& q, httpd::Resp& s, const httpd::Handler& next) {
        return next(c, q, s);
      });
    } else if (method == "ALL") {
      r.ALL(pattern, ok);
    } else {
      r.Handler(method, pattern, ok);
    }
  } catch (const errs::Fault& f) {
    if (!f.Text().starts_with("router: ")) fail("set-up fault without the router prefix: " + f.Text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto router = httpd::NewRouter(nullptr);
  int lines = 0;
  while (!in.empty() && lines++ < 64) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view method = line.substr(0, sp), path = line.substr(sp + 1);
    if (method.starts_with("+")) {
      registration(*router, method.substr(1), path);
      continue;
    }
    httpd::MatchResult m = router->Root().Match(method, path);
    if (!m.err && !m.handler && method != "OPTIONS") fail("match without a handler: " + std::string(line));
    (void)router->Root().Resolve(path);
    httpd::Request req;
    req.msg.method_string(boost::beast::string_view(method.data(), method.size()));
    req.msg.version(11);
    req.path = std::string(path);
    httpd::Recorder w;
    router->ServeHTTP(w, req);
    // An OPTIONS request no middleware answers ends in the documented fault (500).
    if (w.Code == 500 && method != "OPTIONS") fail("request answered 500: " + std::string(line) + " -> " + w.Body);
  }
  return 0;
}
