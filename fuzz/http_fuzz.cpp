// Bytes as a client sends them: Beast's request parser with the server's
// limits, pipelined requests in order, then the router with the real
// middleware chain and API routes down to the handlers' body decoding. The
// database is an in-memory stub behind the table interfaces.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "daemons/httpd/api/api.hpp"
#include "daemons/httpd/server.hpp"
#include "fuzz/stub_db.hpp"
#include "library/httpd/testing.hpp"
#include "library/logs/testing.hpp"

namespace {

namespace http = boost::beast::http;

// The server reads at most this many requests ahead on one connection.
constexpr int kMaxRequests = 16;

struct App {
  logs::Captured cap = logs::NewCaptured();
  std::shared_ptr<fuzz::StubDB> db = std::make_shared<fuzz::StubDB>();
  std::shared_ptr<api::API> api =
      api::newAPI(cap.logs, articles::newArticles(cap.logs, db), quick_replies::newQuickReplies(cap.logs, db));
  config::Config cfg;
  std::shared_ptr<httpd::Server> open, guarded;
  std::shared_ptr<httpd::Router> openRouter, guardedRouter;

  App() {
    cfg.Httpd.Workers = 1;
    open = httpd::newServer(cfg, cap.logs, api);
    openRouter = open->router();
    // The same tree behind every check a configuration can switch on.
    config::Config g = cfg;
    g.Httpd.AllowedOrigins = {"example.com", "https://front.example.org"};
    g.Httpd.AllowedReferers = {"example.com"};
    g.Httpd.ApiTokens = {"fuzz-token"};
    guarded = httpd::newServer(g, cap.logs, api);
    guardedRouter = guarded->router();
  }
};

App& app() {
  static App* a = new App();
  return *a;
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "FINDING: %s\n%s\n", what, detail.c_str());
  std::abort();
}

void serve(App& a, httpd::Router& router, http::request<http::string_body> msg) {
  httpd::Request req;
  req.msg = std::move(msg);
  auto target = req.msg.target();
  // The server answers 400 itself when the path does not decode.
  if (!httpd::DecodePath(std::string_view(target.data(), target.size()), req.path)) return;
  req.remoteAddr = "127.0.0.1:40000";
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  req.context = c;
  httpd::Recorder w;
  router.ServeHTTP(w, req);
  cancel();
  if (w.Code < 100 || w.Code > 599) fail("status out of range", std::to_string(w.Code));
  // A handler fault is answered 500 and logged; here it is a finding. The
  // record is matched by its level, logger and message start, since request
  // texts (an Origin, a target) may spell "Panic" too.
  for (const auto& line : a.cap.writer->Lines()) {
    size_t at = line.find("\thttpd2\t");
    if (at != std::string::npos && line.compare(at + 8, 6, "Panic ") == 0 &&
        std::string_view(line).substr(0, at).ends_with("ERROR")) {
      fail("handler fault", line);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  App& a = app();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Both routers see the same connection, each from an empty database.
  for (httpd::Router* router : {a.openRouter.get(), a.guardedRouter.get()}) {
    a.db->store.Reset();
    std::string_view in = rest;
    for (int n = 0; n < kMaxRequests && !in.empty(); ++n) {
      http::request_parser<http::string_body> p;
      p.eager(true);
      if (a.cfg.Httpd.MaxBodyBytes > 0) p.body_limit(static_cast<uint64_t>(a.cfg.Httpd.MaxBodyBytes));
      boost::system::error_code ec;
      while (!p.is_done()) {
        size_t used = p.put(boost::asio::buffer(in.data(), in.size()), ec);
        in.remove_prefix(used);
        if (ec == http::error::need_more) {
          // The parser has looked at all there is and may be handed those
          // bytes again only with more after them: the client has stopped.
          ec = {};
          p.put_eof(ec);
          break;
        }
        if (ec || used == 0) break;
      }
      // Refused by the parser: the server answers 400, 413 or 431 and closes.
      if (ec || !p.is_done()) break;
      bool keepAlive = p.get().keep_alive();
      serve(a, *router, p.release());
      a.cap.writer->Clear();
      if (!keepAlive) break;
    }
  }
  return 0;
}
