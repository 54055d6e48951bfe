#pragma once
// HTTP over loopback for the tests that drive the built binary: free ports,
// raw connections, one request per connection, and the pieces of the daemon's
// config file that every such test writes.
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

// A TCP port on 127.0.0.1 that nothing listens on right now.
uint16_t FreePort();

// A connected socket to 127.0.0.1:port, or -1.
int ConnectTo(uint16_t port);

// Sends all of data; false once the peer no longer takes bytes.
bool SendAll(int fd, std::string_view data);

struct Answer {
  int status = 0;  // 0: no answer
  std::string head;         // status line and headers, without the blank line
  std::string contentType;  // the Content-Type value, or empty
  std::string body;
};

// Reads one answer with a Content-Length from fd; buf keeps what follows it.
Answer ReadAnswer(int fd, std::string& buf);

// One request on a connection of its own ("Connection: close", a JSON
// content type); extraHeaders are whole header lines. The exchange is
// recorded for the OpenAPI check (see exchange_log.hpp).
Answer Request(uint16_t port, std::string_view method, std::string_view path, std::string_view body = "",
               std::string_view extraHeaders = "");

// The text of a POST with a JSON body, for a connection the test holds.
std::string PostText(std::string_view path, std::string_view body);

// s as a single-quoted YAML scalar.
std::string YAMLQuote(std::string_view s);

// The "db:" section of a daemon config for a pgdirect database on dsn;
// extraKeys are more lines of the section, each indented by two spaces.
// KB_TEST_NAMED_STATEMENTS=false adds "named_statements: false".
std::string DBSection(std::string_view dsn, std::string_view extraKeys = "");

}  // namespace testsupport
