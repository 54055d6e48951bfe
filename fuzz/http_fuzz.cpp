// Bytes as a client sends them: Beast's request parser with the server's
// limits, driven as the server drives it (whole, and in pieces of a few
// bytes), pipelined requests in order, then the router with the real
// middleware chain and API routes down to the handlers' body decoding. The
// database is an in-memory stub behind the table interfaces.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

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

// The bytes of one connection as they reach the server: all at once, or in
// pieces of a few bytes, each piece appended to what is not parsed yet.
class Arrivals {
 public:
  Arrivals(std::string_view src, size_t piece) : src_(src), piece_(piece) {}
  std::string_view unparsed() const { return std::string_view(buf_).substr(pos_); }
  void consume(size_t n) { pos_ += n; }
  bool more() {
    if (src_.empty()) return false;
    size_t n = piece_ == 0 ? src_.size() : std::min(piece_, src_.size());
    buf_.append(src_.substr(0, n));
    src_.remove_prefix(n);
    return true;
  }
  bool over() const { return src_.empty() && pos_ == buf_.size(); }

 private:
  std::string_view src_;
  size_t piece_;
  std::string buf_;
  size_t pos_ = 0;
};

// The server's way of driving the parser: what has arrived goes in, and on
// need_more only again once more has arrived. true: the head (head) or the
// message is complete; false with ec set: refused or cut short.
bool feed(http::request_parser<http::string_body>& p, Arrivals& in, bool head, boost::system::error_code& ec) {
  // The client stopped sending before the end.
  auto cut = [&] {
    if (p.got_some()) p.put_eof(ec);
    if (!ec) ec = http::error::partial_message;
    return false;
  };
  while (!(head ? p.is_header_done() : p.is_done())) {
    if (in.unparsed().empty() && !in.more()) return cut();
    auto rest = in.unparsed();
    size_t used = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    in.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      // As the server: a chunked body goes back to the parser with at least
      // five bytes buffered.
      size_t resumeAt = p.is_header_done() && p.chunked() ? 5 : 0;
      bool got = in.more();
      while (got && in.unparsed().size() < resumeAt) got = in.more();
      if (!got) return cut();
      continue;
    }
    if (ec) return false;
    if (used == 0) fail("the parser took nothing and asked for nothing", std::string(rest.substr(0, 64)));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  App& a = app();
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // Both routers see the same connection, each from an empty database: the
  // open one as it arrives in one read, the guarded one in small pieces.
  const size_t piece = size == 0 ? 1 : 1 + data[size - 1] % 7;
  for (auto [router, step] : {std::pair{a.openRouter.get(), size_t{0}}, std::pair{a.guardedRouter.get(), piece}}) {
    a.db->store.Reset();
    Arrivals in(all, step);
    for (int n = 0; n < kMaxRequests && !in.over(); ++n) {
      http::request_parser<http::string_body> p;
      if (a.cfg.Httpd.MaxBodyBytes > 0) p.body_limit(static_cast<uint64_t>(a.cfg.Httpd.MaxBodyBytes));
      boost::system::error_code ec;
      // Refused by the parser: the server answers 400, 413 or 431 and closes.
      if (!feed(p, in, true, ec) || !feed(p, in, false, ec)) break;
      bool keepAlive = p.get().keep_alive();
      serve(a, *router, p.release());
      a.cap.writer->Clear();
      if (!keepAlive) break;
    }
  }
  return 0;
}
