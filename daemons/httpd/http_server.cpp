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

// Requests read ahead of their answers on one connection.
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

// One request and its answer.
struct exchange {
  httpd::Request req;
  responseWriter w;
  ctx::CancelFunc cancel;
  bool keepAlive = true;
  bool head = false;
  bool done = false;
  std::string canned;  // an answer made by the server itself
};

class core;

class sessionBase {
 public:
  virtual ~sessionBase() = default;
  // Asks the session, on its own strand, to close once it is idle.
  virtual void shutdown() = 0;
};

class core final : public HTTPServer, public std::enable_shared_from_this<core> {
 public:
  explicit core(HTTPServerOptions o) : opts_(std::move(o)) {}

  errs::Error ListenAndServe(const std::string& address) override;
  errs::Error Shutdown(std::chrono::steady_clock::time_point deadline) override;
  uint16_t Port() const override { return port_.load(); }

  bool closing() const { return closing_.load(std::memory_order_acquire); }
  const HTTPServerOptions& opts() const { return opts_; }
  asio::io_context& ioc() { return ioc_; }
  asio::ssl::context* ssl() { return ssl_ ? &*ssl_ : nullptr; }

  void add(sessionBase* s, std::weak_ptr<sessionBase> w) {
    std::lock_guard lock(mu_);
    sessions_.emplace(s, std::move(w));
  }
  void remove(sessionBase* s) {
    std::lock_guard lock(mu_);
    sessions_.erase(s);
  }

 private:
  errs::Error listen(const std::string& address);
  void accept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);

  HTTPServerOptions opts_;
  std::mutex mu_;
  std::unordered_map<sessionBase*, std::weak_ptr<sessionBase>> sessions_;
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

template <class Stream>
class session final : public sessionBase, public std::enable_shared_from_this<session<Stream>> {
 public:
  static constexpr bool isTLS = !std::is_same_v<Stream, tcp::socket>;

  template <class... A>
  session(core* c, std::string remote, A&&... a) : core_(c), stream_(std::forward<A>(a)...), remote_(std::move(remote)) {}
  ~session() override {
    cancelInFlight();
    core_->remove(this);
  }

  void start() {
    core_->add(this, this->shared_from_this());
    if (core_->closing()) return close();
    if constexpr (isTLS) {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](const boost::system::error_code& ec) {
                                if (ec) return self->close();
                                self->handshaken_ = true;
                                self->doRead();
                              });
    } else {
      doRead();
    }
  }

  void shutdown() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->closeIfIdle(); });
  }

  void closeIfIdle() {
    bool partial = buf_.size() > 0 || (parser_ && parser_->got_some());
    if (queue_.empty() && !partial) close();
  }

 private:
  tcp::socket& socket() {
    if constexpr (isTLS) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  void doRead() {
    if (reading_ || noMore_ || closed_ || queue_.size() >= kMaxPipelined) return;
    reading_ = true;
    parser_.emplace();
    int64_t cap = core_->opts().maxBodyBytes;
    if (cap > 0) {
      parser_->body_limit(static_cast<uint64_t>(cap));
    } else {
      parser_->body_limit(boost::none);
    }
    http::async_read_header(stream_, buf_, *parser_,
                            [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(const boost::system::error_code& ec) {
    if (ec) return onReadError(ec);
    if (parser_->is_done()) return onRequest();
    auto& msg = parser_->get();
    auto expect = msg[http::field::expect];
    if (beast::iequals(expect, "100-continue") && queue_.empty() && !writing_) {
      // The client waits for our word before it sends the body.
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      writing_ = true;
      asio::async_write(stream_, asio::buffer(cont),
                        [self = this->shared_from_this()](const boost::system::error_code& ec2, size_t) {
                          self->writing_ = false;
                          if (ec2) return self->onReadError(ec2);
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buf_, *parser_,
                     [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                       if (ec) return self->onReadError(ec);
                       self->onRequest();
                     });
  }

  void onReadError(const boost::system::error_code& ec) {
    reading_ = false;
    parser_.reset();
    // Refused before the body is read into memory.
    if (ec == http::error::body_limit) return cannedAnswer(413, "Request Entity Too Large");
    if (ec == http::error::header_limit) return cannedAnswer(431, "Request Header Fields Too Large");
    static const auto& httpCategory = boost::system::error_code(http::error::bad_target).category();
    if (ec.category() == httpCategory && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return cannedAnswer(400, "Bad Request");
    }
    // The client went away: its requests in flight have nobody to answer.
    noMore_ = true;
    cancelInFlight();
    if (queue_.empty() && !writing_) close();
  }

  // An answer the server gives itself; the connection closes after it.
  void cannedAnswer(int status, std::string_view text) {
    metrics::http().RejectedStatus(status);
    noMore_ = true;
    auto ex = std::make_shared<exchange>();
    ex->keepAlive = false;
    ex->done = true;
    std::string body = std::string(text) + "\n";
    ex->canned = "HTTP/1.1 " + std::to_string(status) + " " + std::string(httpd::StatusText(status)) +
                 "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nDate: " +
                 std::string(httpDate()) + "\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body;
    queue_.push_back(std::move(ex));
    doWrite();
  }

  void onRequest() {
    reading_ = false;
    auto ex = std::make_shared<exchange>();
    ex->req.msg = parser_->release();
    parser_.reset();
    auto target = ex->req.msg.target();
    if (!httpd::DecodePath(std::string_view(target.data(), target.size()), ex->req.path)) {
      return cannedAnswer(400, "Bad Request");
    }
    ex->keepAlive = ex->req.msg.keep_alive();
    ex->head = ex->req.msg.method() == http::verb::head;
    ex->req.remoteAddr = remote_;
    ex->req.tls = isTLS;
    auto [c, cancel] = ctx::Context::Background().WithCancel();
    ex->req.context = c;
    ex->cancel = cancel;
    if (!ex->keepAlive) noMore_ = true;
    queue_.push_back(ex);
    auto timer = metrics::http().RequestStarted();

    core_->opts().workers->Submit([self = this->shared_from_this(), ex, timer, keep = core_->shared_from_this(),
                                   guard = asio::make_work_guard(core_->ioc())]() mutable {
      {
        const auto& opts = self->core_->opts();
        opts.handler->ServeHTTP(ex->w, ex->req);
        bool keepAlive = ex->keepAlive && !self->core_->closing();
        ex->keepAlive = keepAlive;
        ex->w.finish(ex->head, keepAlive);
        metrics::http().RequestDone(timer, ex->req.routeTag, ex->req.Method(), ex->w.status(), ex->req.msg.body().size(), ex->w.body().size());
        // The request is complete: release whatever waits on its context.
        ex->cancel();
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
    // Read the next request while this one is handled.
    doRead();
  }

  void doWrite() {
    if (writing_ || closed_ || queue_.empty() || !queue_.front()->done) return;
    writing_ = true;
    auto& ex = queue_.front();
    std::array<asio::const_buffer, 2> bufs;
    if (!ex->canned.empty()) {
      bufs = {asio::buffer(ex->canned), asio::const_buffer()};
    } else {
      bufs = {asio::buffer(ex->w.head()), asio::buffer(ex->w.body())};
    }
    asio::async_write(stream_, bufs, [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
      self->onWrite(ec);
    });
  }

  void onWrite(const boost::system::error_code& ec) {
    writing_ = false;
    bool keepAlive = queue_.front()->keepAlive;
    queue_.pop_front();
    if (ec || !keepAlive) return close();
    if (queue_.empty() && (noMore_ || core_->closing())) return close();
    doWrite();
    doRead();
  }

  void cancelInFlight() {
    for (auto& ex : queue_) {
      if (!ex->done && ex->cancel) ex->cancel();
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    socket().close(ignored);
  }

  core* core_;
  Stream stream_;
  std::string remote_;
  metrics::ConnectionGauge connection_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::deque<std::shared_ptr<exchange>> queue_;
  bool reading_ = false;
  bool writing_ = false;
  bool noMore_ = false;  // no further requests are read on this connection
  bool closed_ = false;
  bool handshaken_ = false;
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
        self->ioc_.run();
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
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  std::string remote = formatRemote(socket.remote_endpoint(ignored));
  if (ssl_) {
    std::make_shared<session<asio::ssl::stream<tcp::socket>>>(this, std::move(remote), std::move(socket), *ssl_)
        ->start();
  } else {
    std::make_shared<session<tcp::socket>>(this, std::move(remote), std::move(socket))->start();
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
