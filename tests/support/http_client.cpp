/*
 * Speaks plain HTTP/1.1 over blocking loopback sockets and builds the config text the daemon
 * reads. Request is the whole round trip: it connects, sends, reads until the peer closes, splits
 * the answer and hands it to RecordExchange. Tests that hold a connection open combine ConnectTo,
 * PostText, SendAll and ReadAnswer instead, and those exchanges are not recorded.
 */
#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <regex>

#include "tests/support/exchange_log.hpp"

namespace testsupport {

namespace {

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

uint16_t FreePort() {
  // The zeroed sin_port makes bind pick an unused port, which getsockname then reads back. The
  // socket is closed before returning, so the number is not reserved.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int ConnectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  for (size_t off = 0; off < data.size();) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Pass the same buf for each answer on a connection, since one recv may bring bytes of the next.
// If the stream ends inside the head, status stays 0; if it ends inside the body, status and head
// are set but body is empty and buf is left unconsumed.
Answer ReadAnswer(int fd, std::string& buf) {
  Answer a;
  char tmp[16384];
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return a;
    buf.append(tmp, static_cast<size_t>(n));
  }
  a.head = buf.substr(0, headEnd);
  a.status = std::stoi(a.head.substr(9, 3));
  std::smatch m;
  size_t length = 0;
  if (std::regex_search(a.head, m, std::regex("Content-Length: (\\d+)", std::regex::icase))) length = std::stoul(m[1]);
  while (buf.size() < headEnd + 4 + length) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return a;
    buf.append(tmp, static_cast<size_t>(n));
  }
  a.body = buf.substr(headEnd + 4, length);
  buf.erase(0, headEnd + 4 + length);
  return a;
}

Answer Request(uint16_t port, std::string_view method, std::string_view path, std::string_view body,
               std::string_view extraHeaders) {
  int fd = ConnectTo(port);
  if (fd < 0) return {};
  std::string req = std::string(method) + " " + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n" +
                    std::string(extraHeaders) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    std::string(body);
  // An answer sent before the whole body went out (a refusal) is still read.
  (void)SendAll(fd, req);
  std::string raw;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Answer a;
  size_t headEnd = raw.find("\r\n\r\n");
  // Twelve bytes reach the end of the status code: in "HTTP/1.1 200" the digits start at offset 9.
  if (raw.size() < 12 || headEnd == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.head = raw.substr(0, headEnd);
  a.body = raw.substr(headEnd + 4);
  std::string lhead = lower(a.head);
  if (auto p = lhead.find("\r\ncontent-type: "); p != std::string::npos) {
    // 16 is the length of the searched text, line break included. Lowering keeps every offset, so
    // the position also fits a.head, where the value keeps its case. For the last header find
    // returns npos and substr stops at the end.
    auto start = p + 16;
    a.contentType = a.head.substr(start, a.head.find("\r\n", start) - start);
  }
  RecordExchange(method, path, a.status, a.contentType, a.body);
  return a;
}

std::string PostText(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A quote inside single-quoted YAML is doubled: it's becomes 'it''s'.
std::string YAMLQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out.push_back('\'');
    out.push_back(ch);
  }
  return out + "'";
}

std::string DBSection(std::string_view dsn, std::string_view extraKeys) {
  std::string out = "db:\n  type: pgdirect\n  connect: " + YAMLQuote(dsn) + "\n" + std::string(extraKeys);
  // One switch turns the daemon's named statements off for every test of a run.
  const char* named = std::getenv("KB_TEST_NAMED_STATEMENTS");
  if (named && std::string_view(named) == "false") out += "  named_statements: false\n";
  return out;
}

}  // namespace testsupport
