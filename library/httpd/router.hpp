#pragma once
// The router: the handler the HTTP server calls for every request. It looks
// the request up in its route tree, runs the middleware collected along the
// path and the handler, answers routing errors and faults, and lends the JSON
// writer its encoding buffers.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "library/async/async.hpp"
#include "library/httpd/http.hpp"
#include "library/httpd/route.hpp"
#include "library/logs/logs.hpp"

namespace httpd {

class Router {
 public:
  // log may be null: then nothing is logged.
  explicit Router(logs::Log* log);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registration, forwarded to the root.
  void Handler(std::string_view method, std::string_view pattern, httpd::Handler h) {
    route_->Handler(method, pattern, std::move(h));
  }
  void ALL(std::string_view pattern, httpd::Handler h) { route_->ALL(pattern, std::move(h)); }
  void GET(std::string_view pattern, httpd::Handler h) { route_->GET(pattern, std::move(h)); }
  void HEAD(std::string_view pattern, httpd::Handler h) { route_->HEAD(pattern, std::move(h)); }
  void POST(std::string_view pattern, httpd::Handler h) { route_->POST(pattern, std::move(h)); }
  void PUT(std::string_view pattern, httpd::Handler h) { route_->PUT(pattern, std::move(h)); }
  void DELETE(std::string_view pattern, httpd::Handler h) { route_->DELETE(pattern, std::move(h)); }
  void Middleware(std::string_view pattern, httpd::Middleware m) { route_->Middleware(pattern, std::move(m)); }
  void Add(std::string_view pattern, std::unique_ptr<Route> child) { route_->Add(pattern, std::move(child)); }
  void Static(std::string_view pattern, std::string dir) { route_->Static(pattern, std::move(dir)); }
  void MarkInstant(std::string_view pattern) { route_->MarkInstant(pattern); }
  void MarkHeavy(std::string_view pattern) { route_->MarkHeavy(pattern); }
  Route& Root() { return *route_; }

  // Serves one request; never throws.
  void ServeHTTP(ResponseWriter& w, Request& r);

  // True when the request is answered without a handler that may wait: a
  // routing error, a request without a handler of its method (OPTIONS), or
  // a route marked Instant.
  bool Instant(std::string_view method, std::string_view path) const;
  // Instant, a route marked Heavy, or neither; one match.
  enum class Load { Ordinary, Instant, Heavy };
  Load LoadOf(std::string_view method, std::string_view path) const;

  // Marks the router closed; the returned event is signalled once that is done.
  async::Event Close();
  async::Event Closed() const { return closed_; }

  // Pool of encoding buffers for the JSON writer.
  std::string getBuffer();
  void releaseBuffer(std::string&& buf);

  // Runs the middleware list, then the handler.
  static errs::Error execute(const ctx::Context& c, const std::vector<const httpd::Middleware*>& middleware,
                             size_t index, const httpd::Handler* handler, Req& req, Resp& resp);

 private:
  void handleError(const ctx::Context& c, ResponseWriter& w, const errs::Error& err);

  logs::Log* log_;
  std::unique_ptr<Route> route_;
  std::mutex mu_;
  bool close_ = false;
  async::Event closed_;
  std::mutex poolMu_;
  std::vector<std::string> buffers_;
};

std::unique_ptr<Router> NewRouter(logs::Log* log);

}  // namespace httpd
