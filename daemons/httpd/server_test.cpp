#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "daemons/httpd/server.hpp"
#include "daemons/httpd/test_api.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

// A self-signed certificate and key for localhost, written as PEM.
void makeCertificate(const std::string& certPath, const std::string& keyPath) {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  ASSERT_NE(key, nullptr);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(certPath.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(keyPath.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

// A blocking client over one connection, plain or TLS.
class Client {
 public:
  explicit Client(uint16_t port, bool tls = false) : tls_(tls) {
    sslCtx_.set_verify_mode(asio::ssl::verify_none);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    stream_.next_layer().connect(ep);
    if (tls_) stream_.handshake(asio::ssl::stream_base::client);
  }
  void send(std::string_view raw) {
    if (tls_) {
      asio::write(stream_, asio::buffer(raw));
    } else {
      asio::write(stream_.next_layer(), asio::buffer(raw));
    }
  }
  Response read() {
    Response r;
    if (tls_) {
      http::read(stream_, buf_, r);
    } else {
      http::read(stream_.next_layer(), buf_, r);
    }
    return r;
  }
  Response get(std::string_view target) {
    send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return read();
  }
  // True when the server closed the connection.
  bool closedByPeer() {
    boost::system::error_code ec;
    char c;
    stream_.next_layer().read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  void close() { stream_.next_layer().close(); }

 private:
  bool tls_;
  asio::io_context ioc_;
  asio::ssl::context sslCtx_{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> stream_{ioc_, sslCtx_};
  boost::beast::flat_buffer buf_;
};

bool refused(uint16_t port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return ec == asio::error::connection_refused;
}

struct ServerTest : ::testing::Test {
  logs::Captured cap = logs::NewCaptured();
  std::shared_ptr<testing::TestAPI> api = std::make_shared<testing::TestAPI>();
  config::Config cfg;
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("kb-server-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());

  ServerTest() {
    std::filesystem::create_directories(dir);
    cfg.Httpd.Listen = "127.0.0.1:0";
    cfg.Httpd.ListenTLS = "127.0.0.1:0";
    cfg.Httpd.Certificate = (dir / "cert.pem").string();
    cfg.Httpd.Key = (dir / "key.pem").string();
  }
  ~ServerTest() override { std::filesystem::remove_all(dir); }

  size_t count(std::string_view text) { return cap.writer->Grep(text).size(); }
};

TEST_F(ServerTest, ServesHTTPAndHTTPSThenStopsGracefully) {
  makeCertificate(cfg.Httpd.Certificate, cfg.Httpd.Key);
  cfg.Httpd.EnableTLS = true;
  cfg.Httpd.MaxBodyBytes = 1024;
  auto srv = newServer(cfg, cap.logs, api);
  ASSERT_FALSE(srv->StartAndWait());
  EXPECT_EQ(count("HTTP listening to 127.0.0.1:0"), 1u);
  EXPECT_EQ(count("TLS listening to 127.0.0.1:0"), 1u);
  uint16_t port = srv->Port(false), tlsPort = srv->Port(true);
  ASSERT_NE(port, 0);
  ASSERT_NE(tlsPort, 0);

  {
    SCOPED_TRACE("pipelined requests are answered in order");
    Client c(port);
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
    SCOPED_TRACE("an oversize body is refused before it is read");
    Client c(port);
    c.send("POST /api/size HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.result_int(), 413);
    EXPECT_EQ(r.body(), "Request Entity Too Large\n");
    EXPECT_TRUE(c.closedByPeer());
    Client chunked(port);
    chunked.send("POST /api/size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("800\r\n") +
                 std::string(2048, 'a') + "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.read().result_int(), 413);
    Client fits(port);
    fits.send("POST /api/size HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'a'));
    EXPECT_EQ(fits.read().body(), "1024");
  }
  {
    SCOPED_TRACE("a client that leaves cancels its request's context");
    Client c(port);
    c.send("GET /api/wait HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.close();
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
    Client slow(port);
    Client idle(port);
    EXPECT_EQ(idle.get("/api/ok").result_int(), 200);
    slow.send("GET /api/slow?ms=1500 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto stopped = std::async(std::launch::async, [&] { return srv->StopAndWait(); });
    EXPECT_TRUE(idle.closedByPeer());  // idle connections close at once
    auto r = slow.read();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "slow 1500");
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
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  cfg.Httpd.Listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto srv = newServer(cfg, cap.logs, api);
  auto start = std::chrono::steady_clock::now();
  errs::Error err = srv->StartAndWait();
  ASSERT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_NE(err.Message().find("address already in use"), std::string::npos) << err.Message();
  auto failed = cap.writer->Grep("Failed to listen to " + cfg.Httpd.Listen + ", err=listen tcp");
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_EQ(count("HTTP listening"), 0u);
  (void)srv->StopAndWait();
}

TEST_F(ServerTest, MissingCertificateFailsBothLoops) {
  cfg.Httpd.EnableTLS = true;
  auto srv = newServer(cfg, cap.logs, api);
  errs::Error err = srv->StartAndWait();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("cert.pem"), std::string::npos) << err.Message();
  (void)srv->StopAndWait();
  EXPECT_EQ(count("Failed to listen to 127.0.0.1:0, err=open "), 1u);
  EXPECT_EQ(count("HTTP stopped"), 1u);
  EXPECT_EQ(count("TLS listening"), 0u);
}

TEST_F(ServerTest, StopDuringTheFirstSecond) {
  auto srv = newServer(cfg, cap.logs, api);
  srv->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  uint16_t port = srv->Port(false);
  EXPECT_FALSE(srv->StopAndWait());
  EXPECT_EQ(count("Stopping HTTP..."), 1u);
  EXPECT_EQ(count("HTTP stopped"), 1u);
  EXPECT_EQ(count("listening to"), 0u);
  EXPECT_EQ(count("\tDEBUG\thttpd2\tTLS is disabled"), 1u);
  EXPECT_EQ(count("TLS stopped"), 0u);
  if (port) {
    EXPECT_TRUE(refused(port));
  }
}

}  // namespace
}  // namespace server
