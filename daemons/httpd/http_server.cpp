// The listener: binds the address, accepts connections up to the cap, runs
// the I/O threads, and shuts down in order.
#include "daemons/httpd/http_server.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "daemons/httpd/http_server_internal.hpp"

namespace httpd {

const errs::Error ErrServerClosed = errs::New("http: Server closed");

namespace detail {

namespace {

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

}  // namespace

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
    // With fibers a thread per lane, each on its lane's context; without,
    // every thread on the one context.
    size_t n = lanes_.empty() ? static_cast<size_t>(std::max(opts_.ioThreads, 1)) : lanes_.size();
    running_ = static_cast<int>(n);
    for (size_t i = 0; i < n; i++) {
      threads_.emplace_back([self = shared_from_this(), &ioc = lanes_.empty() ? ioc_ : lanes_[i]->ioc] {
        for (;;) {
          // A handler that throws is logged; the thread goes on serving.
          try {
            ioc.run();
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
  // Connections are dealt to the lanes in turn.
  size_t which = lanes_.empty() ? 0 : nextLane_++ % lanes_.size();
  acceptor_->async_accept(asio::make_strand(ioc(which)), [self = shared_from_this(), which](
                                                              const boost::system::error_code& ec, tcp::socket socket) {
    self->onAccept(ec, std::move(socket), which);
  });
}

void core::onAccept(const boost::system::error_code& ec, tcp::socket socket, size_t which) {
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
    startSession(this, which, std::move(remote), std::move(socket), made);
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
    // No session is made after this: a lane's loop ends with its last one.
    for (auto& l : self->lanes_) l->hold.reset();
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

}  // namespace detail

std::shared_ptr<HTTPServer> HTTPServer::New(HTTPServerOptions options) {
  return std::make_shared<detail::core>(std::move(options));
}

}  // namespace httpd
