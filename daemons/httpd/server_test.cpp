/*
 * Drives a real server over loopback sockets and checks what a client sees, then tests the worker
 * pool on its own. A typical server test adjusts the fixture's configuration, starts the server,
 * asks it for the port it was given, talks to it through Client and stops it, with the captured
 * log as a second witness. Tests that need a busy server park a handler on a signal held by the
 * shared test API, wait until the handler reports itself blocked, and release it later. Timings
 * are bounds with room to spare: a positive wait ends early, while a check that nothing happens
 * has to sit out its timeout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "daemons/httpd/pool.hpp"
#include "daemons/httpd/server.hpp"
#include "daemons/httpd/testing.hpp"
#include "library/logs/testing.hpp"

namespace httpd {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

// A self-signed certificate and key for localhost, written as PEM.
void makeCertificate(const std::string& certPath, const std::string& keyPath) {
  // A failed ASSERT in here leaves only this helper; the calling test carries on and then fails
  // when the server cannot load the files.
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  ASSERT_NE(key, nullptr);
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day from now, so a clock that is slightly off does not make the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  // The name still belongs to the certificate: it is edited in place and must not be freed
  // separately.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject, plus a signature by the certificate's own key, is what makes it
  // self-signed. Signing comes last because the signature covers the fields set above.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(certPath.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(keyPath.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  // The certificate holds its own reference to the key, so both objects are released here.
  EVP_PKEY_free(key);
}

// A client over one connection, plain or TLS; every read gives up after a
// few seconds, so that a server that never answers fails the test instead of
// hanging it.
class Client {
 public:
  // maxTLS: the highest TLS version offered (0: the library's). rcvbuf: a
  // small receive buffer (0: the default), so that the server's writes block.
  explicit Client(uint16_t port, bool tls = false, int maxTLS = 0, int rcvbuf = 0) : tls_(tls) {
    sslCtx_.set_verify_mode(asio::ssl::verify_none);
    if (maxTLS) {
      // The stream's own settings: it copied the context's when it was made.
      SSL* ssl = stream_.native_handle();
      // At OpenSSL's usual security level the client itself could decline TLS 1.0 and 1.1. Level 0
      // lets it offer them, so a refusal seen by a test comes from the server.
      SSL_set_security_level(ssl, 0);
      SSL_set_cipher_list(ssl, "DEFAULT:@SECLEVEL=0");
      // Zero means the lowest version the library supports; only the upper end is limited by
      // maxTLS.
      SSL_set_min_proto_version(ssl, 0);
      SSL_set_max_proto_version(ssl, maxTLS);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    // Opened separately from the connect because the receive buffer must be set before the TCP
    // handshake, when the window scale is settled.
    stream_.next_layer().open(tcp::v4());
    if (rcvbuf) stream_.next_layer().set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    stream_.next_layer().connect(ep);
    // A failed handshake throws boost::system::system_error out of the constructor, which is how
    // the TLS version test detects a refusal.
    if (tls_) stream_.handshake(asio::ssl::stream_base::client);
  }
  // Each write leaves at once rather than waiting to be joined with the next.
  void noDelay() { stream_.next_layer().set_option(tcp::no_delay(true)); }
  // Blocks until all of raw is written and throws when the connection is gone, so a test that
  // expects to be cut off while sending must catch.
  void send(std::string_view raw) {
    if (tls_) {
      asio::write(stream_, asio::buffer(raw));
    } else {
      asio::write(stream_.next_layer(), asio::buffer(raw));
    }
  }
  // The next answer; status 0 when none came in time or the connection ended.
  Response read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Bytes received past the end of this answer stay in buf_ and start the next read, so
    // pipelined answers can be read one call at a time. A read that timed out with nothing
    // received may simply be repeated.
    Response r;
    boost::system::error_code ec = run(
        [&](auto done) {
          if (tls_) {
            http::async_read(stream_, buf_, r, [done](auto e, size_t) { done(e); });
          } else {
            http::async_read(stream_.next_layer(), buf_, r, [done](auto e, size_t) { done(e); });
          }
        },
        timeout);
    // A fresh Response already says 200, so a failure has to overwrite the status or it would look
    // like success.
    if (ec) r.result(0u);
    return r;
  }
  // Returns the next answer on the connection, which belongs to this request only if all earlier
  // answers have been read.
  Response get(std::string_view target) {
    send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return read();
  }
  // True when the server ends the connection within the timeout.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Reads the raw socket, below TLS and past buf_. A byte that arrives instead of the end yields
    // false, as does a timeout, so an expected answer must be read first.
    char c;
    boost::system::error_code ec = run(
        [&](auto done) { stream_.next_layer().async_read_some(asio::buffer(&c, 1), [done](auto e, size_t) { done(e); }); },
        timeout);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  // Reads until the server ends the connection; the bytes read.
  size_t drain(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Starts from what an earlier read left in buf_. The count is of raw bytes, heads included,
    // and not of body bytes alone.
    size_t total = buf_.size();
    std::vector<char> chunk(65536);
    // One deadline covers the whole loop; each read gets only what is left of it, so a steady
    // trickle cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t n = 0;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return total;
      boost::system::error_code ec = run(
          [&](auto done) {
            stream_.next_layer().async_read_some(asio::buffer(chunk), [done, &n](auto e, size_t got) {
              n = got;
              done(e);
            });
          },
          left);
      // Added before the error is looked at, so bytes delivered with the final read still count.
      total += n;
      if (ec) return total;
    }
  }
  // Sends nothing more; the server still answers.
  void halfClose() { stream_.next_layer().shutdown(tcp::socket::shutdown_send); }
  // Leaves abruptly: a reset instead of an orderly close.
  void abort() {
    // Linger with a zero timeout makes the close send a reset and drop unsent data, unlike close()
    // below, which ends in the ordinary way.
    stream_.next_layer().set_option(asio::socket_base::linger(true, 0));
    stream_.next_layer().close();
  }
  void close() { stream_.next_layer().close(); }

 private:
  // Runs one operation for at most timeout; timed_out when it did not finish.
  template <class Start>
  boost::system::error_code run(Start start, std::chrono::milliseconds timeout) {
    // The pair holds whether the operation finished and with what error. The flag is needed
    // because a default error code means success and could not tell a finished operation from a
    // pending one.
    auto state = std::make_shared<std::pair<bool, boost::system::error_code>>(false, boost::system::error_code());
    start([state](boost::system::error_code e) {
      state->first = true;
      state->second = e;
    });
    // A context that ran out of work stays stopped, and would return at once from the next run
    // without this. The handlers run on the calling thread, so a Client is for one thread at a
    // time.
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!state->first) {
      boost::system::error_code ignored;
      // Cancelling is not enough: the second run lets the aborted handler finish, so nothing
      // refers to the caller's local buffers once this returns. The socket stays open and usable.
      stream_.next_layer().cancel(ignored);
      ioc_.restart();
      ioc_.run();
      return asio::error::timed_out;
    }
    return state->second;
  }

  bool tls_;
  // The order of these members matters: stream_ is built from ioc_ and sslCtx_, so both must be
  // declared before it and are destroyed after it.
  asio::io_context ioc_;
  asio::ssl::context sslCtx_{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> stream_{ioc_, sslCtx_};
  boost::beast::flat_buffer buf_;
};

// True only for an active refusal, meaning nobody listens on the port. A connection that succeeds
// or fails in another way gives false.
bool refused(uint16_t port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return ec == asio::error::connection_refused;
}

// A fresh log, API and configuration for every test. The directory name carries the process id and
// the test's name, so tests running in parallel do not share certificate files.
struct ServerTest : ::testing::Test {
  logs::Captured cap = logs::NewCaptured();
  std::shared_ptr<testing::TestAPI> api = std::make_shared<testing::TestAPI>();
  config::Config cfg;
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("kb-server-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());

  ServerTest() {
    std::filesystem::create_directories(dir);
    // Port 0 lets the system pick a free port; tests learn it from Port() after the start.
    cfg.Httpd.Listen = "127.0.0.1:0";
    cfg.Httpd.ListenTLS = "127.0.0.1:0";
    // Only the paths are set here. The files exist once a test calls makeCertificate, and one test
    // relies on their absence.
    cfg.Httpd.Certificate = (dir / "cert.pem").string();
    cfg.Httpd.Key = (dir / "key.pem").string();
  }
  ~ServerTest() override { std::filesystem::remove_all(dir); }

  // Counts matching log lines, so a test can demand exactly one, which also catches a line logged
  // twice.
  size_t count(std::string_view text) { return cap.writer->Grep(text).size(); }
};

TEST_F(ServerTest, ServesHTTPAndHTTPSThenStopsGracefully) {
  makeCertificate(cfg.Httpd.Certificate, cfg.Httpd.Key);
  cfg.Httpd.EnableTLS = true;
  // The limit for the oversize cases below: 2048 bytes must fail and exactly 1024 must pass.
  cfg.Httpd.MaxBodyBytes = 1024;
  auto srv = newServer(cfg, cap.logs, api);
  // An errs::Error converts to true when it holds an error, so ASSERT_FALSE means the start
  // succeeded.
  ASSERT_FALSE(srv->StartAndWait());
  // The log shows the configured address, hence port 0 and not the port in use.
  EXPECT_EQ(count("HTTP listening to 127.0.0.1:0"), 1u);
  EXPECT_EQ(count("TLS listening to 127.0.0.1:0"), 1u);
  uint16_t port = srv->Port(false), tlsPort = srv->Port(true);
  ASSERT_NE(port, 0);
  ASSERT_NE(tlsPort, 0);

  {
    SCOPED_TRACE("pipelined requests are answered in order");
    Client c(port);
    // All three requests go out in one write. The first takes 300 ms, so an answer sent as soon as
    // it is ready would put "ok" ahead of "slow 300" and fail the reads below.
    c.send(
        "GET /api/slow?ms=300 HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /api/ok HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /api/size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(c.read().body(), "slow 300");
    EXPECT_EQ(c.read().body(), "ok");
    auto r = c.read();
    EXPECT_EQ(r.body(), "5");
    EXPECT_EQ(r["Access-Control-Allow-Origin"], "*");
    EXPECT_FALSE(r["Date"].empty());
    EXPECT_EQ(c.get("/nope").result_int(), 404);  // the connection stays open
  }
  {
    SCOPED_TRACE("HTTPS serves the same routes");
    Client c(tlsPort, true);
    auto r = c.get("/api/ok");
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "ok");
    EXPECT_EQ(c.get("/api/ctx").result_int(), 200);
  }
  {
    SCOPED_TRACE("plain calls run as fibers, heavy ones and TLS ones on threads");
    Client c(port);
    EXPECT_EQ(c.get("/api/where").body(), "fiber");
    EXPECT_EQ(c.get("/api/where-heavy").body(), "thread");
    Client t(tlsPort, true);
    EXPECT_EQ(t.get("/api/where").body(), "thread");
  }
  {
    SCOPED_TRACE("an oversize body is refused before it is read");
    Client c(port);
    // Announces 2048 bytes but sends none: the 413 can only come from the declared length.
    c.send("POST /api/size HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.result_int(), 413);
    EXPECT_EQ(r.body(), "Request Entity Too Large\n");
    EXPECT_TRUE(c.closedByPeer());
    Client chunked(port);
    // Chunk sizes are hexadecimal, and 800 is 2048 bytes. No total is declared here, so the limit
    // has to be applied while the body arrives.
    chunked.send("POST /api/size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("800\r\n") +
                 std::string(2048, 'a') + "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.read().result_int(), 413);
    // Neither is a trailer that never ends held in memory.
    Client trailer(port);
    // The body itself is empty, ended by the zero chunk, so its limit does not apply. The 80 KiB
    // trailer field without a line end is rejected as a bad request, hence 400 and not 413.
    trailer.send("POST /api/size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
                 std::string(80 * 1024, 'a'));
    EXPECT_EQ(trailer.read().result_int(), 400);
    Client fits(port);
    // Exactly at the limit, which is still allowed.
    fits.send("POST /api/size HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'a'));
    EXPECT_EQ(fits.read().body(), "1024");
  }
  {
    SCOPED_TRACE("a client that leaves cancels its request's context");
    Client c(port);
    c.send("GET /api/wait HTTP/1.1\r\nHost: x\r\n\r\n");
    // Gives the request time to reach its handler, so that the reset arrives while the handler is
    // waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.abort();
    EXPECT_TRUE(api->waitCanceled.WaitFor(std::chrono::seconds(3)));
  }
  {
    SCOPED_TRACE("a malformed request gets 400");
    Client c(port);
    c.send("GARBAGE\r\n\r\n");
    EXPECT_EQ(c.read().result_int(), 400);
  }
  {
    SCOPED_TRACE("a request in flight during the stop is completed");
    // One connection for each state a stop can find: a running handler, idle after an answer, part
    // of a head, part of a body, and connected to the TLS port without starting a handshake.
    Client slow(port);
    Client idle(port);
    Client halfHead(port);
    Client halfBody(port);
    Client handshaking(tlsPort, false);
    EXPECT_EQ(idle.get("/api/ok").result_int(), 200);
    halfHead.send("GET /api/ok HTTP/1.1\r\nHost:");
    halfBody.send("POST /api/size HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    slow.send("GET /api/slow?ms=1500 HTTP/1.1\r\nHost: x\r\n\r\n");
    // Lets the server take in all of the above before the stop begins; about 1300 ms of the slow
    // call remain for the checks that follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // On its own thread because the call blocks until the slow request is done, while this thread
    // watches the connections.
    auto stopped = std::async(std::launch::async, [&] { return srv->StopAndWait(); });
    // Connections with no request in flight close at once, half-read ones too.
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_TRUE(halfHead.closedByPeer());
    EXPECT_TRUE(halfBody.closedByPeer());
    EXPECT_TRUE(handshaking.closedByPeer());
    // A zero wait only polls: the stop must still be pending, since the slow handler has not
    // finished.
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    auto r = slow.read();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "slow 1500");
    // The last answer tells the client that the connection will not be reused.
    EXPECT_EQ(r["Connection"], "close");
    EXPECT_FALSE(stopped.get());
  }
  EXPECT_TRUE(refused(port));
  EXPECT_TRUE(refused(tlsPort));
  for (const char* line : {"Stopping HTTP...", "HTTP stopped", "TLS stopping...", "TLS stopped",
                           "HTTP server exited, error=http: Server closed", "TLS server exited, error=http: Server closed"}) {
    EXPECT_EQ(count(line), 1u) << line;
  }
}

TEST_F(ServerTest, PortInUseFailsTheStart) {
  asio::io_context ioc;
  // Holds the port for the whole test, so the server's own attempt to listen on it must fail.
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  cfg.Httpd.Listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto srv = newServer(cfg, cap.logs, api);
  auto start = std::chrono::steady_clock::now();
  errs::Error err = srv->StartAndWait();
  ASSERT_TRUE(err);
  // A start that sat out a full second before reporting would fail this; a listen error has to
  // come back at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_NE(err.Message().find("address already in use"), std::string::npos) << err.Message();
  auto failed = cap.writer->Grep("Failed to listen to " + cfg.Httpd.Listen + ", err=listen tcp");
  EXPECT_EQ(failed.size(), 1u);
  // The success line must not have been logged before the failure was known.
  EXPECT_EQ(count("HTTP listening"), 0u);
  (void)srv->StopAndWait();
}

TEST_F(ServerTest, MissingCertificateFailsBothLoops) {
  // TLS is switched on but no certificate was written, so the HTTPS loop fails when it opens the
  // file.
  cfg.Httpd.EnableTLS = true;
  auto srv = newServer(cfg, cap.logs, api);
  errs::Error err = srv->StartAndWait();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("cert.pem"), std::string::npos) << err.Message();
  (void)srv->StopAndWait();
  EXPECT_EQ(count("Failed to listen to 127.0.0.1:0, err=open "), 1u);
  // The plain loop had nothing wrong with it, yet it is brought down too: one failed loop fails
  // the whole service.
  EXPECT_EQ(count("HTTP stopped"), 1u);
  EXPECT_EQ(count("TLS listening"), 0u);
}

TEST_F(ServerTest, StopDuringTheFirstSecond) {
  auto srv = newServer(cfg, cap.logs, api);
  // Start is not waited for, so the stop arrives while the service is still starting.
  srv->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  uint16_t port = srv->Port(false);
  EXPECT_FALSE(srv->StopAndWait());
  EXPECT_EQ(count("Stopping HTTP..."), 1u);
  EXPECT_EQ(count("HTTP stopped"), 1u);
  // The listening line must not appear for a start that was cut short, although the port may
  // already have been open.
  EXPECT_EQ(count("listening to"), 0u);
  EXPECT_EQ(count("\tDEBUG\thttpd2\tTLS is disabled"), 1u);
  EXPECT_EQ(count("TLS stopped"), 0u);
  // Zero means the loop had not listened yet, and then there is no port to check.
  if (port) {
    EXPECT_TRUE(refused(port));
  }
}

// A plain POST with a body of n bytes.
std::string post(std::string_view target, size_t n, std::string_view extra = "") {
  // The declared length and the body are both made from n. Each header in extra must bring its own
  // line end, because Content-Length follows it directly.
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'a');
}

TEST_F(ServerTest, BodyCapDependsOnTheCall) {
  // Two limits with a gap between them: a 2048-byte body passes under the import limit and fails
  // under the ordinary one, which shows which of the two was applied.
  cfg.Httpd.MaxBodyBytes = 1024;
  cfg.Httpd.MaxImportBodyBytes = 4096;
  auto srv = newServer(cfg, cap.logs, api);
  ASSERT_FALSE(srv->StartAndWait());
  uint16_t port = srv->Port(false);
  // Sizes sit on both sides of each limit (1024 and 1025, 4096 and 4097), and both ways of framing
  // a body are covered, because a chunked one has no length to check in advance.
  struct Case {
    std::string target;
    size_t size;
    bool chunked;
    int status;
    std::string body;
  } cases[] = {
      {"/api/size", 1024, false, 200, "1024"},
      {"/api/size", 1025, false, 413, "Request Entity Too Large\n"},
      {"/api/size", 2048, true, 413, "Request Entity Too Large\n"},
      {"/api/articles/import", 4096, false, 200, "import 4096"},
      {"/api/articles/import", 3000, true, 200, "import 3000"},
      {"/api/articles/import", 4097, false, 413, "Request Entity Too Large\n"},
      {"/api/articles/import", 5000, true, 413, "Request Entity Too Large\n"},
      // Another spelling of the path gets the ordinary cap.
      {"/api/articles/import/", 2048, false, 413, "Request Entity Too Large\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target + " " + std::to_string(tc.size) + (tc.chunked ? " chunked" : ""));
    Client c(port);
    if (tc.chunked) {
      char len[32];
      // Writes the chunk size in hexadecimal: 3000 becomes "bb8", 5000 becomes "1388".
      std::snprintf(len, sizeof len, "%zx\r\n", tc.size);
      c.send("POST " + tc.target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + len +
             std::string(tc.size, 'a') + "\r\n0\r\n\r\n");
    } else {
      c.send(post(tc.target, tc.size));
    }
    auto r = c.read();
    EXPECT_EQ(r.result_int(), tc.status);
    EXPECT_EQ(r.body(), tc.body);
    if (tc.status == 413) {
      EXPECT_TRUE(c.closedByPeer());
    }
  }
  EXPECT_FALSE(srv->StopAndWait());
}

TEST_F(ServerTest, WithFibersOffEveryCallRunsOnAThread) {
  // Compare the first test, where the same plain call reports "fiber" with the default setting.
  cfg.Httpd.Fibers = false;
  auto srv = newServer(cfg, cap.logs, api);
  ASSERT_FALSE(srv->StartAndWait());
  Client c(srv->Port(false));
  EXPECT_EQ(c.get("/api/where").body(), "thread");
  EXPECT_EQ(c.get("/api/where-heavy").body(), "thread");
  EXPECT_FALSE(srv->StopAndWait());
}

TEST_F(ServerTest, EachIOThreadServesItsOwnConnectionsWithItsOwnFibers) {
  cfg.Httpd.IOThreads = 2;
  cfg.Httpd.Workers = 2;  // one fiber per thread
  auto srv = newServer(cfg, cap.logs, api);
  ASSERT_FALSE(srv->StartAndWait());
  uint16_t port = srv->Port(false);
  // Dealt to the threads in turn: a and c share one, b has the other.
  Client a(port), b(port), c(port);
  a.send("GET /api/block HTTP/1.1\r\nHost: x\r\n\r\n");
  // Polls for up to five seconds until the handler is really inside its call; sending the request
  // alone does not prove that the fiber is taken.
  for (int i = 0; i < 500 && api->blocked.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(api->blocked.load(), 1);
  // An answer here, while a's call is still blocked, shows that the other thread is not held up by
  // it.
  EXPECT_EQ(b.get("/api/where").body(), "fiber");
  std::string other = b.get("/api/thread").body();
  c.send("GET /api/thread HTTP/1.1\r\nHost: x\r\n\r\n");
  // Read on another thread so that this one can check that no answer comes and then release a's
  // call.
  auto cAnswer = std::async(std::launch::async, [&] { return c.read().body(); });
  EXPECT_EQ(cAnswer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "c's thread has no fiber free until a's call ends";
  api->release.Signal();
  EXPECT_EQ(a.read().body(), "released");
  std::string own = cAnswer.get();
  EXPECT_FALSE(own.empty());
  // Different values confirm that b and c were served by different threads, and so that c was
  // really waiting for a's.
  EXPECT_NE(own, other);
  EXPECT_FALSE(srv->StopAndWait());
}

TEST_F(ServerTest, FullQueueAndBodyBudgetAnswer503) {
  // One worker, one waiting request and 1500 bytes of bodies: small enough to fill each limit with
  // a few clients.
  cfg.Httpd.Workers = 1;
  cfg.Httpd.MaxQueuedRequests = 1;
  cfg.Httpd.MaxQueuedBodyBytes = 1500;
  auto srv = newServer(cfg, cap.logs, api);
  ASSERT_FALSE(srv->StartAndWait());
  uint16_t port = srv->Port(false);
  // The complete shape of an overload answer: status, retry hint, body, content type, and a
  // connection that is closed afterwards.
  auto busy = [](const Response& r) {
    return r.result_int() == 503 && r["Retry-After"] == "1" && r.body() == "Service Unavailable\n" &&
           r["Content-Type"] == "text/plain; charset=utf-8" && r["Connection"] == "close";
  };

  Client running(port);
  running.send("GET /api/block HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 500 && api->blocked.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(api->blocked.load(), 1);

  // Two bodies that do not fit the budget together: one waits, one is refused.
  Client first(port), second(port);
  // Together 2000 bytes against a budget of 1500. Which of the two arrives first is not fixed, so
  // the loop below finds out which was refused.
  first.send(post("/api/size", 1000));
  second.send(post("/api/size", 1000));
  Response refused;
  Client* waiting = nullptr;
  for (auto* c : {&first, &second}) {
    auto r = c->read(std::chrono::milliseconds(1000));
    // Status 0 means no answer within the second, so this request was accepted and is waiting for
    // the worker. Its connection can still be read later.
    if (r.result_int() == 0) {
      waiting = c;
    } else {
      refused = r;
    }
  }
  EXPECT_TRUE(busy(refused)) << refused;
  ASSERT_NE(waiting, nullptr);

  // The queue holds one request: the next is refused, before any handler runs.
  {
    Client c(port);
    // A GET carries no body, so the byte budget cannot be the reason for this refusal, only the
    // full queue.
    auto r = c.get("/api/ok");
    EXPECT_TRUE(busy(r)) << r;
    EXPECT_TRUE(c.closedByPeer());
  }

  api->release.Signal();
  EXPECT_EQ(running.read().body(), "released");
  EXPECT_EQ(waiting->read().body(), "1000");
  // Everything is given back.
  Client after(port);
  // 1400 bytes fit into 1500 only if the 1000 held by the earlier request were returned; otherwise
  // this would get a 503.
  after.send(post("/api/size", 1400));
  EXPECT_EQ(after.read().body(), "1400");
  EXPECT_EQ(after.get("/api/ok").body(), "ok");
  EXPECT_FALSE(srv->StopAndWait());
}

TEST_F(ServerTest, PipelinedBodyWaitsForTheAnswersBeforeIt) {
  auto srv = newServer(cfg, cap.logs, api);
  ASSERT_FALSE(srv->StartAndWait());
  Client c(srv->Port(false));
  // The second request's body is not asked for until the first is answered.
  c.send("GET /api/block HTTP/1.1\r\nHost: x\r\n\r\n"
         "POST /api/size HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  for (int i = 0; i < 500 && api->blocked.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Neither the first answer nor the 100 Continue may arrive while the first handler is blocked.
  EXPECT_EQ(c.read(std::chrono::milliseconds(300)).result_int(), 0);  // nothing yet
  api->release.Signal();
  EXPECT_EQ(c.read().body(), "released");
  // The interim 100 is read as a message of its own; the final answer comes after the body is
  // sent.
  EXPECT_EQ(c.read().result_int(), 100);
  c.send("hello");
  EXPECT_EQ(c.read().body(), "5");
  EXPECT_FALSE(srv->StopAndWait());
}

// A log writer that fails like memory running out: on the line of the
// trigger, and on the line after it.
struct FailingWriter : logs::Writer {
  // Set by the trigger line and used up by the line that follows it, so exactly two writes fail in
  // a row and later ones are recorded again.
  std::atomic<bool> next{false};
  logs::MemoryWriter lines;
  void WriteLine(std::string_view line) override {
    if (line.find("oom-trigger") != std::string_view::npos) {
      next = true;
      throw std::bad_alloc();
    }
    // The exchange tests and clears in one step, so only one caller can take the second failure
    // even if threads log together.
    if (next.exchange(false)) throw std::bad_alloc();
    lines.WriteLine(line);
  }
};

TEST_F(ServerTest, FaultEscapingTheHandlerIsAnswered500) {
  // Declared first because the sink keeps a plain pointer to it: it must outlive the logs and the
  // server, which the inner scope ends earlier.
  FailingWriter writer;
  std::vector<std::unique_ptr<logs::Sink>> sinks;
  sinks.push_back(std::make_unique<logs::Sink>(logs::DEBUG, logs::LoggerConfig{}, &writer));
  auto failing = std::make_shared<logs::Logs>(std::move(sinks));
  {
    auto srv = newServer(cfg, failing, api);
    ASSERT_FALSE(srv->StartAndWait());
    Client c(srv->Port(false));
    // The router's own recovery fails too: the exception leaves it.
    c.send("GET /api/oom HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.read(std::chrono::seconds(30));  // two stack dumps come first
    EXPECT_EQ(r.result_int(), 500);
    EXPECT_EQ(r.body(), "Internal Server Error\n");
    EXPECT_TRUE(c.closedByPeer());
    // The third line after the trigger is the first to get through: both failures were spent
    // earlier, so this report from outside the router is recorded.
    EXPECT_EQ(writer.lines.Grep("Panic serving a request, err=std::bad_alloc").size(), 1u);
    // Only the faulty connection is closed; the server goes on serving new ones.
    Client again(srv->Port(false));
    EXPECT_EQ(again.get("/api/ok").body(), "ok");
    EXPECT_FALSE(srv->StopAndWait());
  }
}

TEST_F(ServerTest, AnAnswerTheSocketTakesInPartsArrivesWhole) {
  // A write deadline, but one that a slow machine (or a sanitizer) cannot
  // reach while the client keeps reading.
  cfg.Httpd.WriteTimeout = std::chrono::seconds(10);
  auto srv = newServer(cfg, cap.logs, api);
  ASSERT_FALSE(srv->StartAndWait());
  // The answer of 6291456 bytes is 96 times the 65536 requested for the receive buffer, so the
  // server has to continue its write many times.
  Client c(srv->Port(false), false, 0, 65536);
  auto r = c.get("/api/big?n=6291456");
  EXPECT_EQ(r.body().size(), size_t(6291456));
  // The size alone would not reveal a part sent twice or a wrong offset into other memory; any
  // byte that is not 'b' would.
  EXPECT_EQ(r.body().find_first_not_of('b'), std::string::npos);
  EXPECT_FALSE(srv->StopAndWait());
}

TEST_F(ServerTest, DeadlinesEndSlowClients) {
  makeCertificate(cfg.Httpd.Certificate, cfg.Httpd.Key);
  cfg.Httpd.EnableTLS = true;
  auto ms = [](int n) { return std::chrono::milliseconds(n); };
  // All five limits are equally short, so each block below provokes its case by what the client
  // does, not by its own settings.
  cfg.Httpd.HandshakeTimeout = ms(300);
  cfg.Httpd.ReadHeaderTimeout = ms(300);
  cfg.Httpd.ReadBodyTimeout = ms(300);
  cfg.Httpd.IdleTimeout = ms(300);
  cfg.Httpd.WriteTimeout = ms(300);
  auto srv = newServer(cfg, cap.logs, api);
  ASSERT_FALSE(srv->StartAndWait());
  uint16_t port = srv->Port(false), tlsPort = srv->Port(true);
  {
    SCOPED_TRACE("a head that never ends, or never starts");
    Client partial(port), silent(port);
    // The blank line that ends the head is missing; the second client sends nothing at all.
    partial.send("GET /api/ok HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(partial.closedByPeer());
    EXPECT_TRUE(silent.closedByPeer());
  }
  {
    SCOPED_TRACE("a head sent a byte at a time past the deadline");
    Client c(port);
    std::string head = "GET /api/ok HTTP/1.1\r\nHost: x\r\n\r\n";
    bool closed = false;
    // 33 bytes at 40 ms each take about 1.3 s. No single gap comes near 300 ms, so the limit must
    // cover the whole head and not restart with every byte.
    for (char ch : head) {
      try {
        c.send(std::string_view(&ch, 1));
      } catch (const boost::system::system_error&) {
        // Writing to a connection the server has closed may throw. Depending on timing the end
        // shows up here or in the read below, and both count.
        closed = true;
        break;
      }
      std::this_thread::sleep_for(ms(40));
    }
    EXPECT_TRUE(closed || c.read().result_int() == 0);
  }
  {
    SCOPED_TRACE("a body that stops coming");
    Client c(port);
    // Three of ten announced bytes, then silence.
    c.send("POST /api/size HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    SCOPED_TRACE("an idle kept-alive connection");
    Client c(port);
    EXPECT_EQ(c.get("/api/ok").body(), "ok");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    SCOPED_TRACE("the idle clock starts at the answer, not at the request");
    Client c(port);
    // The call takes 500 ms and the pause 100 ms. Counted from the request, 600 ms would exceed
    // the 300 ms limit; counted from the answer, the connection is still good.
    EXPECT_EQ(c.get("/api/slow?ms=500").body(), "slow 500");
    std::this_thread::sleep_for(ms(100));
    EXPECT_EQ(c.get("/api/ok").body(), "ok");
  }
  {
    SCOPED_TRACE("a client that waits for a slow answer is not cut off");
    Client c(port);
    // The handler runs for 800 ms, longer than any of the limits, and a second request is already
    // waiting behind it. Neither may cause a cut-off.
    c.send("GET /api/slow?ms=800 HTTP/1.1\r\nHost: x\r\n\r\nGET /api/ok HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read().body(), "slow 800");
    EXPECT_EQ(c.read().body(), "ok");
  }
  {
    SCOPED_TRACE("a client that does not read its answer");
    // A tiny receive buffer and 16 MiB of answer: far more than the socket buffers take, so the
    // server's write stalls.
    Client c(port, false, 0, 4096);
    c.send("GET /api/big?n=16777216 HTTP/1.1\r\nHost: x\r\n\r\n");
    // Four times the write limit without reading. After that, drain finds only what was already on
    // its way, which is less than the full body.
    std::this_thread::sleep_for(ms(1200));
    EXPECT_LT(c.drain(), size_t(16777216));
  }
  {
    SCOPED_TRACE("a TLS handshake that never comes");
    Client c(tlsPort, false);
    EXPECT_TRUE(c.closedByPeer());
    // A peer that stalls must not keep the TLS listener from serving others.
    Client ok(tlsPort, true);
    EXPECT_EQ(ok.get("/api/ok").body(), "ok");
  }
  EXPECT_FALSE(srv->StopAndWait());
}

TEST_F(ServerTest, RequestsSplitAnywhereAreReadWhole) {
  auto srv = newServer(cfg, cap.logs, api);
  ASSERT_FALSE(srv->StartAndWait());
  uint16_t port = srv->Port(false);
  // Four requests in one stream: a body with a length, a chunked one, an empty chunked one with a
  // trailer, and one without a body. Their answers are 5, 3, 0 and ok.
  const std::string raw =
      "POST /api/size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /api/size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      // An empty chunked body with a trailer field: its last chunk comes
      // right after the head.
      "POST /api/size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n"
      "GET /api/ok HTTP/1.1\r\nHost: x\r\n\r\n";
  // Cuts after every byte but the last, so each boundary inside a line end, a chunk size or a body
  // falls between two reads once.
  for (size_t cut = 1; cut < raw.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Client c(port);
    c.send(std::string_view(raw).substr(0, cut));
    // A short pause makes it likely that the server reads the first piece by itself and not joined
    // with the second.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    c.send(std::string_view(raw).substr(cut));
    EXPECT_EQ(c.read().body(), "5");
    EXPECT_EQ(c.read().body(), "3");
    EXPECT_EQ(c.read().body(), "0");
    EXPECT_EQ(c.read().body(), "ok");
  }
  {
    SCOPED_TRACE("a byte at a time");
    Client c(port);
    // Without this the system could gather the single bytes into larger segments, and the server
    // would hardly see them one at a time.
    c.noDelay();
    for (char b : raw) {
      c.send(std::string_view(&b, 1));
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    EXPECT_EQ(c.read().body(), "5");
    EXPECT_EQ(c.read().body(), "3");
    EXPECT_EQ(c.read().body(), "0");
    EXPECT_EQ(c.read().body(), "ok");
  }
  EXPECT_FALSE(srv->StopAndWait());
}

TEST_F(ServerTest, AShorterDeadlineAfterALongerOneStillHolds) {
  // The idle wait is long; the head that then starts must still end in time.
  cfg.Httpd.IdleTimeout = std::chrono::seconds(30);
  // Far below the idle limit: the pending 30 s wait has to be replaced by a 300 ms one when the
  // next head starts.
  cfg.Httpd.ReadHeaderTimeout = std::chrono::milliseconds(300);
  auto srv = newServer(cfg, cap.logs, api);
  ASSERT_FALSE(srv->StartAndWait());
  Client c(srv->Port(false));
  EXPECT_EQ(c.get("/api/ok").body(), "ok");
  // Past the first head's deadline: the timer now waits for the idle one.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // An unfinished head starts the shorter limit.
  c.send("GET /api/ok HTTP/1.1\r\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closedByPeer(std::chrono::seconds(3)));
  // Expected after about 300 ms. A timer still set for the idle limit would not fire for half a
  // minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(srv->StopAndWait());
}

TEST_F(ServerTest, ConnectionsPastTheCapAreClosedAtOnce) {
  cfg.Httpd.MaxConnections = 2;
  auto srv = newServer(cfg, cap.logs, api);
  ASSERT_FALSE(srv->StartAndWait());
  uint16_t port = srv->Port(false);
  // Held by pointer so the test can drop this connection midway and free its place.
  auto a = std::make_unique<Client>(port);
  Client b(port);
  // Both answers are read before the third client connects, so the server has certainly counted
  // these two.
  EXPECT_EQ(a->get("/api/ok").body(), "ok");
  EXPECT_EQ(b.get("/api/ok").body(), "ok");
  // Connecting succeeds, since the system completes the TCP handshake; the server closes the
  // connection afterwards.
  Client over(port);
  EXPECT_TRUE(over.closedByPeer(std::chrono::seconds(2)));
  // A connection that goes makes room for the next.
  a.reset();
  bool served = false;
  // The server learns of the closed connection a little later, so early attempts may still be
  // turned away. Each attempt's client ends with its iteration and does not occupy a place.
  for (int i = 0; i < 100 && !served; i++) {
    Client c(port);
    c.send("GET /api/ok HTTP/1.1\r\nHost: x\r\n\r\n");
    served = c.read(std::chrono::milliseconds(500)).body() == "ok";
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(b.get("/api/ok").body(), "ok");
  EXPECT_FALSE(srv->StopAndWait());
}

TEST_F(ServerTest, HalfClosedClientGetsItsAnswer) {
  auto srv = newServer(cfg, cap.logs, api);
  ASSERT_FALSE(srv->StartAndWait());
  Client c(srv->Port(false));
  c.send("GET /api/pause?ms=300 HTTP/1.1\r\nHost: x\r\n\r\n");
  // The server now sees the end of input while the handler is running. Unlike the reset in the
  // first test, this must not cancel the request.
  c.halfClose();
  auto r = c.read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "paused");
  // No further request can come from this client, so the server ends the connection after the
  // answer.
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_FALSE(srv->StopAndWait());
}

TEST_F(ServerTest, TLSBelow12IsRefused) {
  makeCertificate(cfg.Httpd.Certificate, cfg.Httpd.Key);
  cfg.Httpd.EnableTLS = true;
  auto srv = newServer(cfg, cap.logs, api);
  ASSERT_FALSE(srv->StartAndWait());
  uint16_t tlsPort = srv->Port(true);
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    SCOPED_TRACE(version);
    // The handshake runs in the constructor, so building the Client is already the whole check.
    EXPECT_THROW(Client(tlsPort, true, version), boost::system::system_error);
  }
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    Client c(tlsPort, true, version);
    EXPECT_EQ(c.get("/api/ok").body(), "ok");
  }
  EXPECT_FALSE(srv->StopAndWait());
}

TEST_F(ServerTest, StopWhileClientsConnect) {
  // With several I/O threads, each has its own loop to end.
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    cfg.Httpd.IOThreads = threads;
    auto srv = newServer(cfg, cap.logs, api);
    ASSERT_FALSE(srv->StartAndWait());
    uint16_t port = srv->Port(false);
    // Set only after the stop has returned, so the clients keep connecting through all of it.
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; i++) {
      clients.emplace_back([&] {
        while (!stop) {
          asio::io_context ioc;
          tcp::socket s(ioc);
          // Connect and write report through ec: an exception leaving a thread's function would
          // end the whole test program.
          boost::system::error_code ec;
          s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
          // Refusals are expected once the listener is gone; the loop just tries again until it is
          // told to end.
          if (ec) continue;
          asio::write(s, asio::buffer(std::string_view("GET /api/ok HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(srv->StopAndWait());
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_TRUE(refused(port));
  }
}

}  // namespace
}  // namespace httpd

namespace httpd {
namespace {

// With one worker, tasks must run in the order they were submitted. No lock guards order: only
// that worker appends to it, and it is read after the pool is gone.
TEST(WorkerPoolTest, TasksWaitInOrderUpToTheBound) {
  std::vector<int> order;
  std::promise<void> go;
  std::shared_future<void> release = go.get_future().share();
  std::atomic<bool> running{false};
  {
    // One thread, and room for three waiting tasks.
    WorkerPool pool(1, 3);
    ASSERT_TRUE(pool.TrySubmit([&, release] {
      // The flag shows that the worker has taken this task off the queue. Only then do exactly
      // three more fit, and the fourth is refused.
      running = true;
      release.wait();
    }));
    while (!running) std::this_thread::yield();
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(pool.TrySubmit([&, k] { order.push_back(k); }));
    EXPECT_FALSE(pool.TrySubmit([] {}));
    go.set_value();
    // Submitted after the worker is released, so they may overlap with the first three running,
    // yet must still come out as 3 to 9 behind them.
    for (int k = 3; k < 10; ++k) pool.Submit([&, k] { order.push_back(k); });
  }  // the destructor runs what is queued before it returns
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(WorkerPoolTest, EveryTaskRunsOnceUnderConcurrentSubmitters) {
  std::atomic<int> ran{0};
  {
    // Destroying the pool at the end of this scope finishes the queued tasks, so the count is
    // final when it is compared.
    WorkerPool pool(4);
    auto submit = [&] {
      // Two submitters of 2000 tasks each: a lost task would leave the count below 4000, and one
      // run twice would push it above.
      for (int k = 0; k < 2000; ++k) pool.Submit([&] { ran++; });
    };
    std::thread a(submit), b(submit);
    a.join();
    b.join();
  }
  EXPECT_EQ(ran.load(), 4000);
}

TEST(WorkerPoolTest, ThePoolMayEndInsideItsOwnTask) {
  auto pool = std::make_shared<WorkerPool>(2);
  std::promise<void> submitted, done;
  auto finished = done.get_future();
  // The task holds its own reference to the pool and first waits for the signal. The lambda is
  // mutable because it resets that reference itself.
  pool->Submit([p = pool, after = submitted.get_future().share(), &done]() mutable {
    after.wait();
    p.reset();  // the last owner: the pool is destroyed on its own thread
    done.set_value();
  });
  // Dropped before the signal is given: in the other order the task could let go first, and the
  // pool would then be destroyed on this thread.
  pool.reset();
  submitted.set_value();
  // A pool that tried to join the thread it is being destroyed on would not get here properly; the
  // bounded wait reports a hang as a failure.
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace httpd
