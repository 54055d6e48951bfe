#pragma once
// The answers of the HTTP server: what a handler writes, collected so that the
// session puts it on the wire in one write, and the answers the server gives
// itself. Used inside daemons/httpd only.
#include <string>
#include <string_view>

#include "library/httpd/http.hpp"

namespace httpd::detail {

// Collects one answer; the session puts it on the wire in one write.
class responseWriter final : public httpd::ResponseWriter {
 public:
  httpd::HeaderMap& Header() override;
  void WriteHeader(int status) override;
  errs::Result<size_t> Write(std::string_view b) override;

  // Lays out the status line and headers; drops the body where none may go.
  void finish(bool head, bool keepAlive);

  int status() const { return status_; }
  const std::string& head() const { return out_; }
  const std::string& body() const { return body_; }

 private:
  httpd::HeaderMap header_;
  httpd::HeaderMap sent_;
  bool wrote_ = false;
  bool detached_ = false;
  int status_ = 200;
  std::string body_;
  std::string out_;
};

// An answer the server gives itself, in plain text; the connection closes after it.
std::string cannedText(int status, std::string_view text, std::string_view extraHeaders = {});

}  // namespace httpd::detail
