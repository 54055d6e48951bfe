#pragma once
// The few HTTP types shared by the router, the request and response wrappers
// and the server: a header map, the response-writer abstraction and the
// parsed request.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "library/errs/errs.hpp"

namespace httpd {

// Response headers in insertion order; names compare without regard to case.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of name, or the empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { kv_.clear(); }
  bool Empty() const { return kv_.empty(); }
  const std::vector<Entry>& Entries() const { return kv_; }

 private:
  std::vector<Entry> kv_;
};

// What a handler writes an answer to. The status goes out once: the first
// WriteHeader wins, and a Write before any WriteHeader sends 200.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HeaderMap& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual errs::Result<size_t> Write(std::string_view b) = 0;
};

using Message = boost::beast::http::request<boost::beast::http::string_body>;

// A parsed request as the server hands it to the router.
struct Request {
  Message msg;             // method and target as sent, headers, body
  std::string path;        // the decoded path of the target
  std::string remoteAddr;  // "host:port", IPv6 hosts in brackets
  bool tls = false;        // arrived over a TLS connection
  ctx::Context context;    // cancelled when the client goes away or the answer is done
  uint32_t routeTag = 0;   // Tag of the route the router matched (metrics)

  std::string_view Method() const { return {msg.method_string().data(), msg.method_string().size()}; }
  std::string_view Target() const { return {msg.target().data(), msg.target().size()}; }
  // The query part of the target, without "?".
  std::string_view RawQuery() const;
  // The first value of a request header, or the empty text.
  std::string_view Header(std::string_view name) const;
};

// The decoded path of a request target (origin form, absolute URL or "*");
// false when the target does not parse.
bool DecodePath(std::string_view target, std::string& path);

// The plain error answer: text content type, nosniff, status, message and a
// line break.
void PlainError(ResponseWriter& w, std::string_view message, int status);

// The standard reason phrase of a status ("Not Found"), empty when unknown.
std::string_view StatusText(int status);

}  // namespace httpd
