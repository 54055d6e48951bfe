/*
 * Matches each request to a route, runs the matched middleware and then the handler, and turns
 * whatever goes wrong on the way into a plain-text answer. Failures returned as values go through
 * handleError, while exceptions are caught at the top of ServeHTTP and become a 500. The load
 * queries repeat the match without running anything. The close flag and the buffer pool have a
 * mutex each, so closing never waits for a buffer.
 */
#include "library/httpd/router.hpp"

#include "library/httpd/req.hpp"
#include "library/httpd/resp.hpp"

namespace httpd {

namespace {
// The pool keeps a few warm buffers; big or surplus ones are dropped so that
// one huge answer does not pin its memory.
constexpr size_t kMaxPooled = 256;
constexpr size_t kMaxPooledCapacity = 1 << 20;
}  // namespace

Router::Router(logs::Log* log) : log_(log), route_(NewRoute()) {}

std::unique_ptr<Router> NewRouter(logs::Log* log) { return std::make_unique<Router>(log); }

void Router::ServeHTTP(ResponseWriter& w, Request& r) {
  const ctx::Context& c = r.context;
  try {
    MatchResult m = route_->Match(r.Method(), r.path);
    // Set before the error check, so a failed match that still names a node leaves its tag on the
    // request.
    if (m.node) r.routeTag = m.node->Tag;
    if (m.err) {
      handleError(c, w, m.err);
      return;
    }
    Req req(r, this, std::move(m.params));
    Resp resp(this, w);
    if (auto err = execute(c, m.middleware, 0, m.handler, req, resp)) handleError(c, w, err);
  } catch (...) {
    // One bad request must not take the process down.
    if (log_) log_->Stack(c, errs::FaultText(std::current_exception()));
    PlainError(w, "Internal server error", 500);
  }
}

bool Router::Instant(std::string_view method, std::string_view path) const {
  return LoadOf(method, path) == Load::Instant;
}

Router::Load Router::LoadOf(std::string_view method, std::string_view path) const {
  MatchResult m = route_->Match(method, path);
  // This test comes first, so a match without a handler, or a node marked both ways, is Instant
  // and not Heavy.
  if (m.err || !m.handler || (m.node && m.node->Instant)) return Load::Instant;
  return m.node && m.node->Heavy ? Load::Heavy : Load::Ordinary;
}

errs::Error Router::execute(const ctx::Context& c, const std::vector<const httpd::Middleware*>& middleware,
                            size_t index, const httpd::Handler* handler, Req& req, Resp& resp) {
  if (index < middleware.size()) {
    // next captures one pointer, so building it does not allocate.
    struct chain {
      const std::vector<const httpd::Middleware*>* list;
      size_t next;
      const httpd::Handler* handler;
    } link{&middleware, index + 1, handler};
    // The lambda points at link in this stack frame, so a middleware may call next only before it
    // returns and must not keep a copy for later.
    const httpd::Handler next = [l = &link](const ctx::Context& c2, Req& q, Resp& s) {
      return execute(c2, *l->list, l->next, l->handler, q, s);
    };
    return (*middleware[index])(c, req, resp, next);
  }
  if (!handler) errs::Panic("router: no handler for the request");
  return (*handler)(c, req, resp);
}

void Router::handleError(const ctx::Context& c, ResponseWriter& w, const errs::Error& err) {
  if (err == ErrRouteNotFound) {
    PlainError(w, "404 page not found", 404);
  } else if (err == ErrMethodNotAllowed) {
    PlainError(w, "Method not allowed", 405);
  } else if (auto* bad = err.As<BadRequestError>()) {
    PlainError(w, bad->Text, 400);
  } else if (errs::IsCancellation(err)) {
    // The client is gone or the request was abandoned: nobody to answer.
  } else {
    PlainError(w, "Internal server error", 500);
    if (log_) log_->Error(c, "Internal server error", err);
  }
}

async::Event Router::Close() {
  std::lock_guard lock(mu_);
  if (!close_) {
    close_ = true;
    closed_.Signal();
  }
  return closed_;
}

std::string Router::getBuffer() {
  std::lock_guard lock(poolMu_);
  if (buffers_.empty()) return {};
  std::string b = std::move(buffers_.back());
  buffers_.pop_back();
  return b;
}

void Router::releaseBuffer(std::string&& buf) {
  // Capacity is compared, not size, because clear() keeps the allocation and a short string can
  // still hold a huge block.
  if (buf.capacity() > kMaxPooledCapacity) return;
  buf.clear();
  std::lock_guard lock(poolMu_);
  if (buffers_.size() < kMaxPooled) buffers_.push_back(std::move(buf));
}

}  // namespace httpd
