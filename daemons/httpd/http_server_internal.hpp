#pragma once
// The server behind HTTPServer and what its sessions need of it. Used inside
// daemons/httpd only.
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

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
        // One thread: the context may skip waking others for work it queues.
        ioc_(opts_.ioThreads > 1 ? BOOST_ASIO_CONCURRENCY_HINT_DEFAULT : 1) {
    // A fiber resumes on the thread it started on: one I/O thread only.
    if (opts_.fibers > 0 && opts_.ioThreads <= 1) {
      fibers_ = std::make_unique<fiber::Lane>(ioc_, opts_.fibers, opts_.fiberQueue);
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
  asio::io_context& ioc() { return ioc_; }
  fiber::Lane* fibers() { return fibers_.get(); }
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
  std::unique_ptr<fiber::Lane> fibers_;  // null: handlers run on workers
};

// Makes a session for an accepted connection and starts it on its own strand.
// made turns true once the session exists: from then on its destructor gives
// the connection count back.
void startSession(core* c, std::string remote, tcp::socket socket, bool& made);

}  // namespace httpd::detail
