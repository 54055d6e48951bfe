#pragma once
// The HTTP/1.1 server under each listener loop: asynchronous accept, read and
// write on a few I/O threads; handlers run as fibers of the I/O thread or on
// the worker pool, and their answers are written in request order. Idle connections hold
// no thread, only their socket and a small buffer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemons/httpd/pool.hpp"
#include "library/errs/errs.hpp"
#include "library/httpd/router.hpp"

namespace httpd {

// What ListenAndServe returns once Shutdown has begun.
extern const errs::Error ErrServerClosed;  // "http: Server closed"

struct HTTPServerOptions {
  std::shared_ptr<httpd::Router> handler;
  std::shared_ptr<WorkerPool> workers;  // a full queue is answered 503
  // Where placement(method, decoded path) puts a request: Instant ones run
  // on instantWorkers, so that handlers stuck on the database never hold
  // them back (probes, preflights, routing errors); Heavy ones on workers
  // even when fibers are on. Null: all Ordinary.
  enum class Placement { Ordinary, Instant, Heavy };
  std::shared_ptr<WorkerPool> instantWorkers;
  std::function<Placement(std::string_view method, std::string_view path)> placement;
  // With fibers > 0, Ordinary requests run as fibers of their connection's
  // I/O thread, up to fibers at once (further ones queue as on workers): a
  // handler waiting on the database holds no thread, and nothing is handed
  // between threads. Each I/O thread then has its own event loop, fibers
  // and queue (the two bounds split between them, no thread with fewer than
  // one of each), and connections are dealt to the threads in turn. Zero:
  // all run on workers, and the I/O threads share one loop.
  size_t fibers = 0;
  size_t fiberQueue = 0;  // requests waiting for a fiber (0: no bound)
  int64_t maxBodyBytes = 0;  // <= 0: no cap
  // Decoded paths with a body cap of their own instead of maxBodyBytes.
  std::vector<std::pair<std::string, int64_t>> pathBodyBytes;
  // Body bytes of requests read and not yet handled, shared by the servers
  // of one process; past it requests are answered 503. Null: no bound.
  std::shared_ptr<ByteBudget> bodyBudget;
  int64_t maxConnections = 0;  // <= 0: no cap; more are closed at once
  // Deadlines, zero or less for none: TLS handshake; request head (from the
  // accept on a new connection, from its first byte on a kept-alive one);
  // body; writing one answer; a kept-alive connection waiting for its next
  // request. The client's clock stops while it waits for our answers.
  std::chrono::nanoseconds handshakeTimeout{0};
  std::chrono::nanoseconds headerTimeout{0};
  std::chrono::nanoseconds bodyTimeout{0};
  std::chrono::nanoseconds writeTimeout{0};
  std::chrono::nanoseconds idleTimeout{0};
  // Threads running the I/O. Without fibers, one never has to wake another.
  int ioThreads = 1;
  bool tls = false;
  std::string certificate;  // PEM chain, read when serving starts
  std::string key;          // PEM private key
  std::function<void(uint16_t port)> onListen;  // called once bound
  // An exception escaped serving a request (the request is answered 500);
  // its text. Must not throw.
  std::function<void(const std::string& text)> onFault;
};

class HTTPServer {
 public:
  static std::shared_ptr<HTTPServer> New(HTTPServerOptions options);
  virtual ~HTTPServer() = default;

  // Listens on address ("host:port", an empty host for every interface) and
  // serves until Shutdown. Returns the failure to listen, or ErrServerClosed.
  virtual errs::Error ListenAndServe(const std::string& address) = 0;
  // Stops accepting, closes connections with no request in flight and waits
  // for the requests in flight until deadline; requests still running then
  // are not interrupted.
  virtual errs::Error Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
  // The bound port, 0 until listening.
  virtual uint16_t Port() const = 0;
};

}  // namespace httpd
