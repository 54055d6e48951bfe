#pragma once
// The server behind HTTPServer and what its sessions need of it. Used inside
// daemons/httpd only.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/optional.hpp>

#include "daemons/httpd/http_server.hpp"
#include "library/async/async.hpp"
#include "library/fiber/fiber.hpp"

namespace httpd::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class core;

class sessionBase {
 public:
  virtual ~sessionBase() = default;
  // Asks the session, on its own strand, to close once no request is in flight.
  virtual void shutdown() = 0;
};

class core final : public HTTPServer, public std::enable_shared_from_this<core> {
 public:
  explicit core(HTTPServerOptions o)
      : opts_(std::move(o)),
        // One thread per context: it may skip waking others for work it queues.
        ioc_(opts_.ioThreads > 1 && opts_.fibers == 0 ? BOOST_ASIO_CONCURRENCY_HINT_DEFAULT : 1) {
    if (opts_.fibers > 0) {
      // A fiber resumes on the thread it started on: with fibers, each I/O
      // thread runs its own context and lane, and a connection stays on one.
      // Fibers and queue are split; a lane gets at least one of each.
      size_t n = static_cast<size_t>(std::max(opts_.ioThreads, 1));
      n = std::min(n, opts_.fibers);
      if (opts_.fiberQueue > 0) n = std::min(n, opts_.fiberQueue);
      for (size_t i = 0; i < n; i++) {
        auto& l = i == 0 ? lanes_.emplace_back(std::make_unique<lane>(ioc_))
                         : lanes_.emplace_back(std::make_unique<lane>());
        size_t fibers = opts_.fibers / n + (i < opts_.fibers % n ? 1 : 0);
        size_t queue = opts_.fiberQueue / n + (i < opts_.fiberQueue % n ? 1 : 0);
        l->fibers = std::make_unique<fiber::Lane>(l->ioc, fibers, queue);
      }
    }
    int64_t most = opts_.maxBodyBytes;
    for (const auto& [path, cap] : opts_.pathBodyBytes) most = most <= 0 || cap <= 0 ? 0 : std::max(most, cap);
    if (most > 0) headBodyLimit_ = static_cast<uint64_t>(most);
  }

  errs::Error ListenAndServe(const std::string& address) override;
  errs::Error Shutdown(std::chrono::steady_clock::time_point deadline) override;
  uint16_t Port() const override { return port_.load(); }

  bool closing() const { return closing_.load(std::memory_order_acquire); }
  const HTTPServerOptions& opts() const { return opts_; }
  // Where the connections of lane i run (without fibers, all on one).
  asio::io_context& ioc(size_t i) { return lanes_.empty() ? ioc_ : lanes_[i]->ioc; }
  fiber::Lane* fibers(size_t i) { return lanes_.empty() ? nullptr : lanes_[i]->fibers.get(); }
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
  void onAccept(const boost::system::error_code& ec, tcp::socket socket, size_t which);

  // A context with its own thread and fibers. The first lane runs on ioc_,
  // beside the acceptor; the others hold their context's loop open until
  // the acceptor closes.
  struct lane {
    lane() : owned(std::make_unique<asio::io_context>(1)), ioc(*owned), hold(asio::make_work_guard(ioc)) {}
    explicit lane(asio::io_context& shared) : ioc(shared) {}
    ~lane() {
      fibers.reset();  // the context has stopped: no fiber is left
      hold.reset();
    }
    std::unique_ptr<asio::io_context> owned;
    asio::io_context& ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> hold;
    std::unique_ptr<fiber::Lane> fibers;
  };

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
  size_t nextLane_ = 0;  // the lane of the next connection; on the acceptor's strand
  std::vector<std::unique_ptr<lane>> lanes_;  // empty: handlers run on workers
};

// Makes a session for an accepted connection of lane and starts it on its
// own strand. made turns true once the session exists: from then on its
// destructor gives the connection count back.
void startSession(core* c, size_t lane, std::string remote, tcp::socket socket, bool& made);

}  // namespace httpd::detail
