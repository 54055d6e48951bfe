// One connection: reads requests (pipelined up to a bound), hands them to the
// worker pool, and writes the answers back in request order, under the
// deadlines of the options.
//
// Everything the session does runs on its strand, under its lock; the one
// exception is the worker that finished the only request in flight on a
// plain connection: it writes the answer itself, under the same lock, so the
// common case costs no trip back through the I/O threads.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>

#include "daemons/httpd/http_server_internal.hpp"
#include "daemons/httpd/response_writer.hpp"
#include "library/metrics/http.hpp"

namespace httpd::detail {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// Requests read ahead of their answers on one connection (heads only: a
// body waits until the requests before it are answered).
constexpr size_t kMaxPipelined = 16;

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
  size_t sent = 0;     // bytes of the answer its worker already wrote
  std::string canned;  // an answer made by the server itself
  metrics::HTTP::Timer timer;
};

// How long a connection closed after an error answer keeps reading (and
// dropping) what the client still sends, so that the answer is not lost to a
// reset.
constexpr auto kLinger = std::chrono::seconds(2);
// The first read of a request waits for this much room.
constexpr size_t kFirstRead = 1024;
// A chunked body's parser that asked for more is handed what is buffered
// again only once it holds this much: resuming the last chunk ("0" CRLF and
// what follows) it expects at least five bytes, and its debug build aborts
// on fewer. A complete last chunk is never shorter, so nothing waits forever.
constexpr size_t kChunkedResume = 5;
// Unparsed bytes a body may leave waiting: a chunk's size line or trailer
// longer than this is refused.
constexpr size_t kMaxBodyLeftover = 64 * 1024;

template <class Stream>
class session final : public sessionBase, public std::enable_shared_from_this<session<Stream>> {
 public:
  static constexpr bool isTLS = !std::is_same_v<Stream, tcp::socket>;

  template <class... A>
  session(core* c, size_t lane, std::string remote, A&&... a)
      : core_(c),
        lane_(lane),
        stream_(std::forward<A>(a)...),
        remote_(std::move(remote)),
        timer_(stream_.get_executor()) {}
  ~session() override {
    cancelInFlight();
    core_->remove(this);
  }

  // Runs on the session's own strand.
  void start() {
    std::lock_guard lock(mu_);
    core_->add(this, this->shared_from_this());
    if (core_->closing()) return close();
    if constexpr (isTLS) {
      armRead(core_->opts().handshakeTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](const boost::system::error_code& ec) {
                                std::lock_guard lock(self->mu_);
                                if (ec) return self->close();
                                self->doRead();
                              });
    } else {
      doRead();
    }
  }

  auto get_executor() { return stream_.get_executor(); }

  void shutdown() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      std::lock_guard lock(self->mu_);
      self->closeIfIdle();
    });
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

  // Deadlines are times kept here; the one timer of the session is set to
  // fire no later than the earliest of them, and is set again only when a
  // deadline moves before it. A request moves them several times, and
  // resetting an asio timer each time costs a handler run and often a wake
  // of another I/O thread.
  static constexpr clock::time_point kNever = clock::time_point::max();

  static clock::time_point after(std::chrono::nanoseconds d) {
    if (d <= std::chrono::nanoseconds(0)) return kNever;
    auto now = clock::now();
    return d >= kNever - now ? kNever : now + std::chrono::duration_cast<clock::duration>(d);
  }

  void schedule() {
    auto next = std::min(readDeadline_, writeDeadline_);
    if (closed_ || next == kNever || timerAt_ <= next) return;
    timerAt_ = next;
    timer_.expires_at(next);
    timer_.async_wait([self = this->shared_from_this(), gen = ++timerGen_](const boost::system::error_code&) {
      std::lock_guard lock(self->mu_);
      self->onTimer(gen);
    });
  }

  void onTimer(uint64_t gen) {
    if (gen != timerGen_ || closed_) return;  // set again since, or done
    timerAt_ = kNever;
    auto now = clock::now();
    if (writeDeadline_ <= now) return close();
    if (readDeadline_ <= now) {
      // A client waiting for our answers is not slow: its clock starts again
      // once they are out.
      if (lingering_ || queue_.empty()) return close();
      readDeadline_ = after(readLimit_);
    }
    schedule();
  }

  // The read deadline: d from now (none when d <= 0).
  void armRead(std::chrono::nanoseconds d) {
    readLimit_ = d;
    readDeadline_ = after(d);
    schedule();
  }
  void disarmRead() { readDeadline_ = kNever; }

  void armWrite() {
    writeDeadline_ = after(core_->opts().writeTimeout);
    schedule();
  }
  void disarmWrite() { writeDeadline_ = kNever; }

  void doRead() {
    if (reading_ || noMore_ || closed_ || queue_.size() >= kMaxPipelined) return;
    reading_ = true;
    parser_.emplace();
    resumeAt_ = 0;
    parser_->body_limit(core_->headBodyLimit());
    if (buf_.size() > 0) return readHead();
    // Between requests the connection holds no more than a small buffer.
    buf_.shrink_to_fit();
    armRead(served_ ? core_->opts().idleTimeout : core_->opts().headerTimeout);
    stream_.async_read_some(buf_.prepare(kFirstRead),
                            [self = this->shared_from_this()](const boost::system::error_code& ec, size_t n) {
                              std::lock_guard lock(self->mu_);
                              self->buf_.commit(n);
                              if (ec == asio::error::eof && n == 0) return self->onReadError(http::error::end_of_stream);
                              if (ec) return self->onReadError(ec);
                              self->guarded([&] { self->readHead(); });
                            });
  }

  void readHead() {
    // A new connection's head counts from the accept.
    if (served_) armRead(core_->opts().headerTimeout);
    moreHead();
  }

  // What is buffered is parsed here; the common request arrives whole in one
  // read, and a library read would finish it through another handler run.
  void moreHead() {
    boost::system::error_code ec;
    if (feed(true, ec)) return onHeader(ec);
    readMore(&session::moreHead);
  }

  // Reads what the client sends next onto the buffer, then goes on with
  // next; an error or the end of the stream ends the request's read.
  void readMore(void (session::*next)()) {
    size_t room = std::clamp<size_t>(buf_.capacity() - buf_.size(), kFirstRead, 65536);
    stream_.async_read_some(buf_.prepare(room),
                            [self = this->shared_from_this(), next](boost::system::error_code ec, size_t n) {
                              std::lock_guard lock(self->mu_);
                              self->buf_.commit(n);
                              if (ec == asio::error::eof) ec = self->endOfStream();
                              if (ec) return self->onReadError(ec);
                              self->guarded([&] { ((*self).*next)(); });
                            });
  }

  // Feeds the buffered bytes to the parser, up to the end of the head (head)
  // or of the message. true: that end is reached, or ec says what is wrong.
  bool feed(bool head, boost::system::error_code& ec) {
    while (!(head ? parser_->is_header_done() : parser_->is_done())) {
      if (buf_.size() == 0 || buf_.size() < resumeAt_) return false;
      size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      if (ec == http::error::need_more) {
        ec = {};
        resumeAt_ = parser_->is_header_done() && parser_->chunked() ? kChunkedResume : 0;
        return false;
      }
      resumeAt_ = 0;
      if (ec) return true;
    }
    return true;
  }

  // The peer closed while a request was being read.
  boost::system::error_code endOfStream() {
    if (!parser_->got_some()) return http::error::end_of_stream;
    boost::system::error_code ec;
    parser_->put_eof(ec);
    return ec ? ec : http::error::partial_message;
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
                          std::lock_guard lock(self->mu_);
                          self->writing_ = false;
                          if (ec2) return self->onReadError(ec2);
                          self->guarded([&] { self->readBodyBytes(); });
                        });
      return;
    }
    readBodyBytes();
  }

  // The body is read here rather than by the library's read, which hands
  // the parser bytes it already asked more than (a debug check in the
  // parser aborts on an empty chunked body whose trailer is cut).
  void readBodyBytes() {
    // A small body is usually in the buffer already.
    boost::system::error_code ec;
    if (feed(false, ec)) {
      if (ec) return onReadError(ec);
      return onRequest();
    }
    // What the parser leaves is a chunk's size line or the trailer; the
    // chunks themselves go to the body as they come.
    if (buf_.size() >= kMaxBodyLeftover) return onReadError(http::error::bad_chunk);
    readMore(&session::readBodyBytes);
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
    fiber::Lane* fibers = core_->fibers(lane_);
    auto placed = opts.placement ? opts.placement(ex->req.Method(), ex->req.path)
                                 : HTTPServerOptions::Placement::Ordinary;
    if (placed == HTTPServerOptions::Placement::Instant && opts.instantWorkers) {
      lane = opts.instantWorkers.get();
      fibers = nullptr;
    } else if (placed == HTTPServerOptions::Placement::Heavy) {
      fibers = nullptr;
    }
    std::function<void()> task =
        [self = this->shared_from_this(), ex, keep = core_->shared_from_this(),
         guard = asio::make_work_guard(core_->ioc(lane_))]() mutable {
          {
            self->serve(*ex);
            if (!self->answerDirectly(*ex)) {
              auto exec = self->stream_.get_executor();
              asio::post(exec, [self = std::move(self), ex = std::move(ex)] {
                std::lock_guard lock(self->mu_);
                ex->done = true;
                self->doWrite();
              });
            }
          }
          // Everything that touches the I/O context is gone before the guard lets
          // its threads finish; the server itself goes last. The session too,
          // when it was answered here: its destructor unregisters from the
          // server.
          self.reset();
          ex.reset();
          guard.reset();
          keep.reset();
        };
    bool queued = fibers ? fibers->TrySubmit(std::move(task)) : lane->TrySubmit(std::move(task));
    if (!queued) {
      metrics::http().RequestDone(ex->timer, ex->req.routeTag, ex->req.Method(), 503, 0, 0);
      ex->cancel();
      return busy();
    }
    queue_.push_back(std::move(ex));
    // Read the next request while this one is handled.
    doRead();
  }

  // On a worker or a fiber: the handler, then the answer laid out.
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

  // On a worker or a fiber, once ex is served: when it is the only request in flight
  // and nothing else is being written, its answer goes out from here, as far
  // as the socket takes it without waiting. true: all of it went, and the
  // exchange is done with.
  bool answerDirectly(exchange& ex) {
    if constexpr (isTLS) {
      return false;
    } else {
      std::lock_guard lock(mu_);
      if (closed_ || writing_ || parked_ || noMore_ || !reading_ || queue_.size() != 1 ||
          queue_.front().get() != &ex || ex.abort || !ex.canned.empty() || !ex.keepAlive) {
        return false;
      }
      const std::string& head = ex.w.head();
      const std::string& body = ex.w.body();
      iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = body.empty() ? 1 : 2;
      ssize_t n = ::sendmsg(socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) return false;  // the strand writes it, and meets the error there
      ex.sent = static_cast<size_t>(n);
      if (ex.sent < head.size() + body.size()) return false;
      queue_.pop_front();
      // The idle clock runs from the answer; the timer meets the later
      // deadline when it fires.
      if (readDeadline_ != kNever) readDeadline_ = after(readLimit_);
      return true;
    }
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
      // What its worker wrote already is skipped.
      asio::const_buffer head = asio::buffer(ex->w.head()), body = asio::buffer(ex->w.body());
      size_t skip = ex->sent;
      if (skip >= head.size()) {
        bufs = {body + (skip - head.size()), asio::const_buffer()};
      } else {
        bufs = {head + skip, body};
      }
    }
    armWrite();
    asio::async_write(stream_, bufs, [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
      std::lock_guard lock(self->mu_);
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
                               std::lock_guard lock(self->mu_);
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
    timer_.cancel();
    boost::system::error_code ignored;
    if (!lingering_) socket().shutdown(tcp::socket::shutdown_send, ignored);
    socket().close(ignored);
  }

  core* core_;
  size_t lane_;  // the server's lane this connection runs on
  // Held by every handler of the session, and by the worker that answers
  // directly: the queue, the flags and the socket's closing are shared.
  std::mutex mu_;
  Stream stream_;
  std::string remote_;
  asio::steady_timer timer_;
  clock::time_point readDeadline_ = kNever;
  clock::time_point writeDeadline_ = kNever;
  clock::time_point timerAt_ = kNever;  // when the timer's wait ends; kNever: none
  uint64_t timerGen_ = 0;               // of the timer's latest wait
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
  size_t resumeAt_ = 0;  // the parser, having asked for more, gets the buffer again at this size
  bool served_ = false;  // a request head has been read
  bool noMore_ = false;  // no further requests are read on this connection
  bool linger_ = false;  // close by lingerClose
  bool lingering_ = false;
  bool closed_ = false;
};

}  // namespace

void startSession(core* c, size_t lane, std::string remote, tcp::socket socket, bool& made) {
  // The session starts on its own strand, where everything else it does runs.
  if (auto* ssl = c->ssl()) {
    auto s = std::make_shared<session<asio::ssl::stream<tcp::socket>>>(c, lane, std::move(remote), std::move(socket),
                                                                        *ssl);
    made = true;
    asio::dispatch(s->get_executor(), [s] { s->start(); });
  } else {
    auto s = std::make_shared<session<tcp::socket>>(c, lane, std::move(remote), std::move(socket));
    made = true;
    asio::dispatch(s->get_executor(), [s] { s->start(); });
  }
}

}  // namespace httpd::detail
