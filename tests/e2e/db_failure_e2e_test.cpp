// A write stopped by the server's statement_timeout, through the built
// binary: the answer is a 500 with the failure logged, and nothing is stored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/pg_fixture.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Status line and body of one POST.
std::pair<int, std::string> post(uint16_t port, const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {0, ""};
  }
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (raw.size() < 12) return {0, raw};
  auto end = raw.find("\r\n\r\n");
  return {std::stoi(raw.substr(9, 3)), end == std::string::npos ? "" : raw.substr(end + 4)};
}

class DBFailureE2ETest : public testsupport::SchemaPgTest {};

TEST_F(DBFailureE2ETest, AStatementTimeoutOnAWriteAnswers500AndStoresNothing) {
  // Every insert into articles sleeps past the sessions' statement_timeout.
  ASSERT_EQ(Database().Exec("CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS "
                            "$$ BEGIN PERFORM pg_sleep(2); RETURN NEW; END $$;"
                            "CREATE TRIGGER slow_insert BEFORE INSERT ON articles "
                            "FOR EACH ROW EXECUTE FUNCTION slow_insert()"),
            "");
  // Every session of the daemon has a statement timeout of 300ms.
  ASSERT_EQ(Database().SetForSessions("statement_timeout", "300ms"), "");
  ASSERT_EQ(Database().Scalar("SHOW statement_timeout"), "300ms");
  fs::path dir = fs::temp_directory_path() / ("kb-dbfail-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  uint16_t port = freePort();
  // Single-quoted YAML: a quote inside is doubled.
  std::string dsn = DSN();
  std::string quoted = "'";
  for (char ch : dsn) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
  quoted += "'";
  std::ofstream(dir / "config.yaml") << "db:\n  type: pgdirect\n  connect: " << quoted << testsupport::DBConfigYAML()
                                     << "\n  retry_millis: 5\n"
                                        "logs:\n  console:\n    enabled: true\n    level: INFO\n"
                                        "  file:\n    enabled: false\n"
                                        "migrations:\n  path: '"
                                     << testsupport::SourceDir() << "/migrations'\n"
                                        "httpd:\n  listen: 127.0.0.1:"
                                     << port << "\n";
  testsupport::Process server({testsupport::BinaryPath(), "run", "--config", (dir / "config.yaml").string()},
                              dir.string());
  ASSERT_TRUE(server.WaitForStderr("HTTP listening to", std::chrono::seconds(30))) << server.Stderr();

  auto [status, body] = post(port, "/api/articles/article", R"({"Title":"slow","Content":"x","ProjectId":1})");
  EXPECT_EQ(status, 500) << body;
  EXPECT_EQ(body, "Internal server error\n");
  EXPECT_TRUE(server.WaitForStderr("57014", std::chrono::seconds(10))) << server.Stderr();
  EXPECT_EQ(Database().Scalar("SELECT count(*) FROM articles"), "0");
  // The server goes on serving.
  ASSERT_EQ(Database().Exec("DROP TRIGGER slow_insert ON articles"), "");
  auto [ok, okBody] = post(port, "/api/articles/article", R"({"Title":"fast","Content":"x","ProjectId":1})");
  EXPECT_EQ(ok, 200) << okBody;
  EXPECT_EQ(Database().Scalar("SELECT count(*) FROM articles"), "1");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(std::chrono::seconds(30)), 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
