#include "daemons/httpd/http_server.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>

#include "library/async/async.hpp"
#include "library/httpd/static.hpp"
#include "library/metrics/http.hpp"

namespace server {

const errs::Error ErrServerClosed = errs::New("http: Server closed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Requests read ahead of their answers on one connection (heads only: a
// body waits until the requests before it are answered).
constexpr size_t kMaxPipelined = 16;

// "Date" changes once a second; every thread keeps its own copy.
std::string_view httpDate() {
  thread_local std::string text;
  thread_local std::time_t last = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    text = httpd::FormatHTTPDate(std::chrono::system_clock::from_time_t(now));
    last = now;
  }
  return text;
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// Header values may not break the header block.
void appendValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// Collects one answer; the session puts it on the wire in one write.
class responseWriter final : public httpd::ResponseWriter {
 public:
  httpd::HeaderMap& Header() override {
    // Changes after the status went out are ignored, as on the wire.
    if (wrote_ && !detached_) {
      header_ = sent_;
      detached_ = true;
    }
    return header_;
  }
  void WriteHeader(int status) override {
    if (wrote_) return;
    if (status < 100 || status > 999) status = 500;
    wrote_ = true;
    status_ = status;
    sent_ = std::move(header_);
    header_.Clear();
  }
  errs::Result<size_t> Write(std::string_view b) override {
    if (!wrote_) {
      if (!header_.Has("Content-Type") && !b.empty()) header_.Set("Content-Type", httpd::DetectContentType(b));
      WriteHeader(200);
    }
    if (!bodyAllowed(status_)) return {0, errs::New("http: request method or response status code does not allow body")};
    body_.append(b);
    return {b.size(), {}};
  }

  // Lays out the status line and headers; drops the body where none may go.
  void finish(bool head, bool keepAlive) {
    if (!wrote_) WriteHeader(200);
    bool allowed = bodyAllowed(status_);
    out_.reserve(256);
    out_ += "HTTP/1.1 ";
    out_ += std::to_string(status_);
    out_ += ' ';
    out_ += httpd::StatusText(status_);
    out_ += "\r\n";
    bool haveDate = false, haveLength = false;
    for (const auto& [k, v] : sent_.Entries()) {
      if (beast::iequals(k, "Content-Length")) {
        // The body we hold is the truth; a HEAD answer keeps what the handler declared.
        if (!head || !allowed) continue;
        haveLength = true;
      }
      if (beast::iequals(k, "Connection")) continue;
      if (beast::iequals(k, "Date")) haveDate = true;
      out_ += k;
      out_ += ": ";
      appendValue(out_, v);
      out_ += "\r\n";
    }
    if (!haveDate) {
      out_ += "Date: ";
      out_ += httpDate();
      out_ += "\r\n";
    }
    if (allowed && !haveLength) {
      out_ += "Content-Length: ";
      out_ += std::to_string(body_.size());
      out_ += "\r\n";
    }
    if (!keepAlive) out_ += "Connection: close\r\n";
    out_ += "\r\n";
    if (head || !allowed) body_.clear();
  }

  int status() const { return status_; }
  const std::string& head() const { return out_; }
  const std::string& body() const { return body_; }

 private:
  httpd::HeaderMap header_;
  httpd::HeaderMap sent_;
  bool wrote_ = false;
  bool detached_ = false;
  int status_ = 200;
  std::string body_;
  std::string out_;
};

// Bytes taken from the body budget, given back when dropped.
class budgetHold {
 public:
  budgetHold() = default;
  budgetHold(std::shared_ptr<ByteBudget> b, int64_t n) : budget_(std::move(b)), n_(n) {}
  budgetHold(budgetHold&& o) noexcept : budget_(std::move(o.budget_)), n_(std::exchange(o.n_, 0)) {}
  budgetHold& operator=(budgetHold&& o) noexcept {
    if (this != &o) {
      reset();
      budget_ = std::move(o.budget_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~budgetHold() { reset(); }
  void reset() {
    if (budget_ && n_ > 0) budget_->Give(n_);
    budget_.reset();
    n_ = 0;
  }

 private:
  std::shared_ptr<ByteBudget> budget_;
  int64_t n_ = 0;
};

// An answer the server gives itself, in plain text; the connection closes after it.
std::string cannedText(int status, std::string_view text, std::string_view extraHeaders = {}) {
  std::string body = std::string(text) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(httpd::StatusText(status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
         std::string(extraHeaders) + "Date: " + std::string(httpDate()) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One request and its answer.
struct exchange {
  httpd::Request req;
  responseWriter w;
  ctx::CancelFunc cancel;
  budgetHold body;  // the request body's share of the budget
  bool keepAlive = true;
  bool head = false;
  bool done = false;
  bool abort = false;  // no answer could be made: close instead
  std::string canned;  // an answer made by the server itself
  metrics::HTTP::Timer timer;
};

class core;

class sessionBase {
 public:
  virtual ~sessionBase() = default;
  // Asks the session, on its own strand, to close once no request is in flight.
  virtual void shutdown() = 0;
};

class core final : public HTTPServer, public std::enable_shared_from_this<core> {
 public:
  explicit core(HTTPServerOptions o) : opts_(std::move(o)) {
    int64_t most = opts_.maxBodyBytes;
    for (const auto& [path, cap] : opts_.pathBodyBytes) most = most <= 0 || cap <= 0 ? 0 : std::max(most, cap);
    if (most > 0) headBodyLimit_ = static_cast<uint64_t>(most);
  }

  errs::Error ListenAndServe(const std::string& address) override;
  errs::Error Shutdown(std::chrono::steady_clock::time_point deadline) override;
  uint16_t Port() const override { return port_.load(); }

  bool closing() const { return closing_.load(std::memory_order_acquire); }
  const HTTPServerOptions& opts() const { return opts_; }
  asio::io_context& ioc() { return ioc_; }
  asio::ssl::context* ssl() { return ssl_ ? &*ssl_ : nullptr; }

  // The body cap of a request to path (<= 0: none).
  int64_t bodyCap(std::string_view path) const {
    for (const auto& [p, cap] : opts_.pathBodyBytes) {
      if (p == path) return cap;
    }
    return opts_.maxBodyBytes;
  }
  // The parser's limit until the path is known: the largest cap.
  boost::optional<uint64_t> headBodyLimit() const { return headBodyLimit_; }

  // Logs an exception that escaped serving; never throws.
  void fault(std::exception_ptr ep) noexcept {
    try {
      if (opts_.onFault) opts_.onFault(errs::FaultText(ep));
    } catch (...) {
    }
  }

  void add(sessionBase* s, std::weak_ptr<sessionBase> w) {
    std::lock_guard lock(mu_);
    sessions_.emplace(s, std::move(w));
  }
  void remove(sessionBase* s) {
    std::lock_guard lock(mu_);
    sessions_.erase(s);
    connections_.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  errs::Error listen(const std::string& address);
  void accept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);

  HTTPServerOptions opts_;
  boost::optional<uint64_t> headBodyLimit_;
  std::mutex mu_;
  std::unordered_map<sessionBase*, std::weak_ptr<sessionBase>> sessions_;
  std::atomic<int64_t> connections_{0};  // sessions made and not yet destroyed
  std::vector<std::thread> threads_;
  std::atomic<bool> closing_{false};
  std::atomic<uint16_t> port_{0};
  std::atomic<int> running_{0};
  async::Event closed_;  // Shutdown has begun
  async::Event done_;    // every I/O thread has finished
  std::optional<asio::ssl::context> ssl_;
  // Destroying the context destroys the sessions it still holds, and they
  // unregister above; the I/O objects below go first.
  asio::io_context ioc_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> retry_;
};

// How long a connection closed after an error answer keeps reading (and
// dropping) what the client still sends, so that the answer is not lost to a
// reset.
constexpr auto kLinger = std::chrono::seconds(2);
// The first read of a request waits for this much room.
constexpr size_t kFirstRead = 1024;

template <class Stream>
class session final : public sessionBase, public std::enable_shared_from_this<session<Stream>> {
 public:
  static constexpr bool isTLS = !std::is_same_v<Stream, tcp::socket>;

  template <class... A>
  session(core* c, std::string remote, A&&... a)
      : core_(c),
        stream_(std::forward<A>(a)...),
        remote_(std::move(remote)),
        readTimer_(stream_.get_executor()),
        writeTimer_(stream_.get_executor()) {}
  ~session() override {
    cancelInFlight();
    core_->remove(this);
  }

  // Runs on the session's own strand.
  void start() {
    core_->add(this, this->shared_from_this());
    if (core_->closing()) return close();
    if constexpr (isTLS) {
      armRead(core_->opts().handshakeTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](const boost::system::error_code& ec) {
                                if (ec) return self->close();
                                self->doRead();
                              });
    } else {
      doRead();
    }
  }

  auto get_executor() { return stream_.get_executor(); }

  void shutdown() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->closeIfIdle(); });
  }

  // A half-read request is not in flight: it is dropped.
  void closeIfIdle() {
    noMore_ = true;
    if (queue_.empty()) close();
  }

 private:
  using clock = std::chrono::steady_clock;

  tcp::socket& socket() {
    if constexpr (isTLS) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // Runs f; an exception from it is logged and answered 500.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (...) {
      core_->fault(std::current_exception());
      try {
        cannedAnswer(500, "Internal Server Error");
      } catch (...) {
        close();
      }
    }
  }

  // The read deadline: d from now (none when d <= 0).
  void armRead(std::chrono::nanoseconds d) {
    ++readGen_;
    readLimit_ = d;
    if (d <= std::chrono::nanoseconds(0)) {
      readTimer_.cancel();
      return;
    }
    readTimer_.expires_after(d);
    readTimer_.async_wait([self = this->shared_from_this(), gen = readGen_](const boost::system::error_code&) {
      self->onReadDeadline(gen);
    });
  }
  void disarmRead() {
    ++readGen_;
    readTimer_.cancel();
  }
  void onReadDeadline(uint64_t gen) {
    if (gen != readGen_ || closed_) return;
    // A client waiting for our answers is not slow: its clock starts again
    // once they are out.
    if (!lingering_ && !queue_.empty()) return armRead(readLimit_);
    close();
  }

  void armWrite() {
    ++writeGen_;
    auto d = core_->opts().writeTimeout;
    if (d <= std::chrono::nanoseconds(0)) return;
    writeTimer_.expires_after(d);
    writeTimer_.async_wait([self = this->shared_from_this(), gen = writeGen_](const boost::system::error_code&) {
      if (gen == self->writeGen_) self->close();
    });
  }
  void disarmWrite() {
    ++writeGen_;
    writeTimer_.cancel();
  }

  void doRead() {
    if (reading_ || noMore_ || closed_ || queue_.size() >= kMaxPipelined) return;
    reading_ = true;
    parser_.emplace();
    parser_->body_limit(core_->headBodyLimit());
    if (buf_.size() > 0) return readHead();
    // Between requests the connection holds no more than a small buffer.
    buf_.shrink_to_fit();
    armRead(served_ ? core_->opts().idleTimeout : core_->opts().headerTimeout);
    stream_.async_read_some(buf_.prepare(kFirstRead),
                            [self = this->shared_from_this()](const boost::system::error_code& ec, size_t n) {
                              self->buf_.commit(n);
                              if (ec == asio::error::eof && n == 0) return self->onReadError(http::error::end_of_stream);
                              if (ec) return self->onReadError(ec);
                              self->guarded([&] { self->readHead(); });
                            });
  }

  void readHead() {
    // A new connection's head counts from the accept.
    if (served_) armRead(core_->opts().headerTimeout);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                              self->guarded([&] { self->onHeader(ec); });
                            });
  }

  void onHeader(const boost::system::error_code& ec) {
    if (ec) return onReadError(ec);
    served_ = true;
    auto target = parser_->get().target();
    if (!httpd::DecodePath(std::string_view(target.data(), target.size()), path_)) {
      return cannedAnswer(400, "Bad Request");
    }
    if (parser_->is_done()) return onRequest();
    // The cap depends on the call; the body is not read past it.
    int64_t cap = core_->bodyCap(path_);
    auto length = parser_->content_length();
    if (cap > 0 && length && *length > static_cast<uint64_t>(cap)) {
      return cannedAnswer(413, "Request Entity Too Large");
    }
    parser_->body_limit(cap > 0 ? boost::optional<uint64_t>(static_cast<uint64_t>(cap)) : boost::none);
    // A body is read only when the requests before it are answered.
    if (!queue_.empty() || writing_) {
      parked_ = true;
      return;
    }
    readBody();
  }

  void readBody() {
    parked_ = false;
    // The body's room is taken up front: the parser reserves a declared
    // length at once, and a chunked body may grow to the cap.
    auto length = parser_->content_length();
    int64_t cap = core_->bodyCap(path_);
    int64_t n = length ? static_cast<int64_t>(*length) : std::max<int64_t>(cap, 0);
    if (const auto& budget = core_->opts().bodyBudget) {
      if (!budget->TryTake(n)) return busy();
      body_ = budgetHold(budget, n);
    }
    armRead(core_->opts().bodyTimeout);
    auto expect = parser_->get()[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      // The client waits for our word before it sends the body.
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      writing_ = true;
      asio::async_write(stream_, asio::buffer(cont),
                        [self = this->shared_from_this()](const boost::system::error_code& ec2, size_t) {
                          self->writing_ = false;
                          if (ec2) return self->onReadError(ec2);
                          self->guarded([&] { self->readBodyBytes(); });
                        });
      return;
    }
    readBodyBytes();
  }

  void readBodyBytes() {
    http::async_read(stream_, buf_, *parser_,
                     [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                       if (ec) return self->onReadError(ec);
                       self->guarded([&] { self->onRequest(); });
                     });
  }

  void onReadError(const boost::system::error_code& ec) {
    reading_ = false;
    parked_ = false;
    parser_.reset();
    body_.reset();
    disarmRead();
    if (closed_) return;
    // Refused before the body is read into memory.
    if (ec == http::error::body_limit) return cannedAnswer(413, "Request Entity Too Large");
    if (ec == http::error::header_limit) return cannedAnswer(431, "Request Header Fields Too Large");
    static const auto& httpCategory = boost::system::error_code(http::error::bad_target).category();
    if (ec.category() == httpCategory && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return cannedAnswer(400, "Bad Request");
    }
    noMore_ = true;
    // A clean end between requests may be a half-close: the client has sent
    // all it will and still reads, so what it asked is answered.
    if (ec != http::error::end_of_stream) {
      // The client went away: its requests in flight have nobody to answer.
      cancelInFlight();
    }
    if (queue_.empty() && !writing_) close();
  }

  // An answer the server gives itself; the connection closes after it.
  void cannedAnswer(int status, std::string_view text, std::string_view extraHeaders = {}) {
    metrics::http().RejectedStatus(status);
    noMore_ = true;
    reading_ = false;
    parked_ = false;
    parser_.reset();
    body_.reset();
    disarmRead();
    // The client may still be sending what we did not read.
    linger_ = true;
    auto ex = std::make_shared<exchange>();
    ex->keepAlive = false;
    ex->done = true;
    ex->canned = cannedText(status, text, extraHeaders);
    queue_.push_back(std::move(ex));
    doWrite();
  }

  // More than the server holds at once: the client may try again soon.
  void busy() { cannedAnswer(503, "Service Unavailable", "Retry-After: 1\r\n"); }

  void onRequest() {
    reading_ = false;
    disarmRead();
    auto ex = std::make_shared<exchange>();
    ex->req.msg = parser_->release();
    parser_.reset();
    ex->req.path = std::move(path_);
    ex->body = std::move(body_);
    ex->keepAlive = ex->req.msg.keep_alive();
    ex->head = ex->req.msg.method() == http::verb::head;
    ex->req.remoteAddr = remote_;
    ex->req.tls = isTLS;
    auto [c, cancel] = ctx::Context::Background().WithCancel();
    ex->req.context = c;
    ex->cancel = cancel;
    // Once submitted, the exchange belongs to the worker until it posts back.
    if (!ex->keepAlive) noMore_ = true;
    ex->timer = metrics::http().RequestStarted();

    const auto& opts = core_->opts();
    WorkerPool* lane = opts.workers.get();
    if (opts.instantWorkers && opts.instant && opts.instant(ex->req.Method(), ex->req.path)) {
      lane = opts.instantWorkers.get();
    }
    bool queued = lane->TrySubmit(
        [self = this->shared_from_this(), ex, keep = core_->shared_from_this(),
         guard = asio::make_work_guard(core_->ioc())]() mutable {
          {
            self->serve(*ex);
            auto exec = self->stream_.get_executor();
            asio::post(exec, [self = std::move(self), ex = std::move(ex)] {
              ex->done = true;
              self->doWrite();
            });
          }
          // Everything that touches the I/O context is gone before the guard lets
          // its threads finish; the server itself goes last.
          guard.reset();
          keep.reset();
        });
    if (!queued) {
      metrics::http().RequestDone(ex->timer, ex->req.routeTag, ex->req.Method(), 503, 0, 0);
      ex->cancel();
      return busy();
    }
    queue_.push_back(std::move(ex));
    // Read the next request while this one is handled.
    doRead();
  }

  // On a worker: the handler, then the answer laid out.
  void serve(exchange& ex) {
    try {
      core_->opts().handler->ServeHTTP(ex.w, ex.req);
      bool keepAlive = ex.keepAlive && !core_->closing();
      ex.keepAlive = keepAlive;
      ex.w.finish(ex.head, keepAlive);
      metrics::http().RequestDone(ex.timer, ex.req.routeTag, ex.req.Method(), ex.w.status(), ex.req.msg.body().size(),
                                  ex.w.body().size());
    } catch (...) {
      core_->fault(std::current_exception());
      ex.keepAlive = false;
      try {
        ex.canned = cannedText(500, "Internal Server Error");
      } catch (...) {
        ex.abort = true;
      }
    }
    // The body is no longer needed: its room goes back to the budget.
    ex.req.msg.body() = std::string();
    ex.body.reset();
    // The request is complete: release whatever waits on its context.
    ex.cancel();
  }

  void doWrite() {
    if (writing_ || closed_ || queue_.empty() || !queue_.front()->done) return;
    auto& ex = queue_.front();
    if (ex->abort) return close();
    writing_ = true;
    std::array<asio::const_buffer, 2> bufs;
    if (!ex->canned.empty()) {
      bufs = {asio::buffer(ex->canned), asio::const_buffer()};
    } else {
      bufs = {asio::buffer(ex->w.head()), asio::buffer(ex->w.body())};
    }
    armWrite();
    asio::async_write(stream_, bufs, [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
      self->guarded([&] { self->onWrite(ec); });
    });
  }

  void onWrite(const boost::system::error_code& ec) {
    writing_ = false;
    disarmWrite();
    if (closed_) return;
    bool keepAlive = queue_.front()->keepAlive;
    queue_.pop_front();
    if (ec) return close();
    if (!keepAlive) return linger_ ? lingerClose() : close();
    if (queue_.empty() && (noMore_ || core_->closing())) return close();
    if (queue_.empty()) {
      if (parked_) return readBody();
      // The client's clock starts again now.
      if (reading_) armRead(readLimit_);
    }
    doWrite();
    doRead();
  }

  // Stops sending, then drops what the client still sends for a short while.
  void lingerClose() {
    if (closed_) return;
    lingering_ = true;
    noMore_ = true;
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    scratch_ = std::make_unique<std::array<char, 16384>>();
    armRead(kLinger);
    drain();
  }
  void drain() {
    socket().async_read_some(asio::buffer(*scratch_),
                             [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                               if (ec) return self->close();
                               self->drain();
                             });
  }

  void cancelInFlight() {
    for (auto& ex : queue_) {
      if (!ex->done && ex->cancel) ex->cancel();
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    cancelInFlight();
    readTimer_.cancel();
    writeTimer_.cancel();
    boost::system::error_code ignored;
    if (!lingering_) socket().shutdown(tcp::socket::shutdown_send, ignored);
    socket().close(ignored);
  }

  core* core_;
  Stream stream_;
  std::string remote_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  uint64_t readGen_ = 0;
  uint64_t writeGen_ = 0;
  std::chrono::nanoseconds readLimit_{0};  // of the read deadline armed last
  metrics::ConnectionGauge connection_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string path_;  // decoded path of the request being read
  budgetHold body_;   // room of the body being read
  std::deque<std::shared_ptr<exchange>> queue_;
  std::unique_ptr<std::array<char, 16384>> scratch_;  // dropped bytes while lingering
  bool reading_ = false;
  bool writing_ = false;
  bool parked_ = false;  // a head is read; its body waits for earlier answers
  bool served_ = false;  // a request head has been read
  bool noMore_ = false;  // no further requests are read on this connection
  bool linger_ = false;  // close by lingerClose
  bool lingering_ = false;
  bool closed_ = false;
};

std::string formatRemote(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

errs::Error fileError(const std::string& path) {
  std::ifstream f(path);
  if (f) return {};
  std::string why = std::strerror(errno);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return errs::New("open " + path + ": " + why);
}

errs::Error core::listen(const std::string& address) {
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    std::string why = ec.message();
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return errs::New("listen tcp " + address + ": " + std::string(op) + ": " + why);
  };
  if (opts_.tls) {
    if (auto err = fileError(opts_.certificate)) return err;
    if (auto err = fileError(opts_.key)) return err;
    ssl_.emplace(asio::ssl::context::tls_server);
    // Older protocols are broken; the library's default level may admit them.
    SSL_CTX_set_min_proto_version(ssl_->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    ssl_->use_certificate_chain_file(opts_.certificate, ec);
    if (ec) return errs::New("tls: failed to load certificate " + opts_.certificate + ": " + ec.message());
    ssl_->use_private_key_file(opts_.key, asio::ssl::context::pem, ec);
    if (ec) return errs::New("tls: failed to load key " + opts_.key + ": " + ec.message());
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return errs::New("listen tcp " + address + ": address " + address + ": missing port in address");
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return fail("lookup", ec);
    ep = results.begin()->endpoint();
  }
  if (host.empty()) {
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve("", port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return fail("lookup", ec);
    ep.port(results.begin()->endpoint().port());
  }
  acceptor_.emplace(asio::make_strand(ioc_));
  acceptor_->open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    acceptor_->open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (ep.protocol() == tcp::v6() && host.empty()) acceptor_->set_option(asio::ip::v6_only(false), ec);
  acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_->bind(ep, ec);
  if (ec) return fail("bind", ec);
  acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  port_ = acceptor_->local_endpoint(ec).port();
  if (opts_.onListen) opts_.onListen(port_);
  return {};
}

errs::Error core::ListenAndServe(const std::string& address) {
  {
    std::lock_guard lock(mu_);
    if (closing()) return ErrServerClosed;
    if (auto err = listen(address)) {
      acceptor_.reset();
      return err;
    }
    retry_.emplace(acceptor_->get_executor());
    accept();
    int n = opts_.ioThreads > 0 ? opts_.ioThreads : 1;
    running_ = n;
    for (int i = 0; i < n; i++) {
      threads_.emplace_back([self = shared_from_this()] {
        for (;;) {
          // A handler that throws is logged; the thread goes on serving.
          try {
            self->ioc_.run();
            break;
          } catch (...) {
            self->fault(std::current_exception());
          }
        }
        if (--self->running_ == 0) self->done_.Signal();
      });
    }
  }
  closed_.Wait();
  return ErrServerClosed;
}

void core::accept() {
  acceptor_->async_accept(asio::make_strand(ioc_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                                 tcp::socket socket) {
    self->onAccept(ec, std::move(socket));
  });
}

void core::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
  if (ec) {
    // Out of descriptors and the like: back off briefly instead of spinning.
    retry_->expires_after(std::chrono::milliseconds(10));
    retry_->async_wait([self = shared_from_this()](const boost::system::error_code& e) {
      if (!e && self->acceptor_->is_open()) self->accept();
    });
    return;
  }
  boost::system::error_code ignored;
  if (opts_.maxConnections > 0 && connections_.load(std::memory_order_acquire) >= opts_.maxConnections) {
    // Full: the connection is accepted and closed at once, so that it
    // neither waits in the backlog nor holds anything here.
    socket.close(ignored);
    return accept();
  }
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // A session counts from here; its destructor gives the count back.
  connections_.fetch_add(1, std::memory_order_acq_rel);
  bool made = false;
  try {
    std::string remote = formatRemote(socket.remote_endpoint(ignored));
    // The session starts on its own strand, where everything else it does runs.
    if (ssl_) {
      auto s = std::make_shared<session<asio::ssl::stream<tcp::socket>>>(this, std::move(remote), std::move(socket),
                                                                          *ssl_);
      made = true;
      asio::dispatch(s->get_executor(), [s] { s->start(); });
    } else {
      auto s = std::make_shared<session<tcp::socket>>(this, std::move(remote), std::move(socket));
      made = true;
      asio::dispatch(s->get_executor(), [s] { s->start(); });
    }
  } catch (...) {
    // This connection is dropped; the listener goes on.
    if (!made) connections_.fetch_sub(1, std::memory_order_acq_rel);
    fault(std::current_exception());
  }
  accept();
}

errs::Error core::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::weak_ptr<sessionBase>> sessions;
  {
    std::lock_guard lock(mu_);
    closing_.store(true, std::memory_order_release);
    closed_.Signal();
    if (threads_.empty()) return {};
    sessions.reserve(sessions_.size());
    for (auto& [p, w] : sessions_) sessions.push_back(w);
  }
  asio::post(acceptor_->get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_->close(ignored);
    self->retry_->cancel();
  });
  for (auto& w : sessions) {
    if (auto s = w.lock()) s->shutdown();
  }
  errs::Error result;
  auto now = std::chrono::steady_clock::now();
  if (!done_.WaitFor(deadline > now ? deadline - now : std::chrono::nanoseconds(0))) {
    result = errs::ErrDeadlineExceeded;
  }
  std::lock_guard lock(mu_);
  for (auto& t : threads_) {
    // Threads still serving keep this server alive through their own reference.
    if (result) {
      t.detach();
    } else {
      t.join();
    }
  }
  threads_.clear();
  return result;
}

}  // namespace

std::shared_ptr<HTTPServer> HTTPServer::New(HTTPServerOptions options) {
  return std::make_shared<core>(std::move(options));
}

}  // namespace server
