#pragma once
// Helpers for handler tests: a response writer that records the answer, and
// requests built without a server.
#include <string>
#include <string_view>

#include "library/httpd/http.hpp"

namespace httpd {

// Records what a handler sends, like a server would put it on the wire.
class Recorder final : public ResponseWriter {
 public:
  HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    Code = status;
    Sent = header_;
  }
  errs::Result<size_t> Write(std::string_view b) override {
    if (!wrote_) WriteHeader(200);
    Body.append(b);
    return {b.size(), {}};
  }
  bool Wrote() const { return wrote_; }

  int Code = 200;    // the status sent (200 when nothing was)
  std::string Body;  // the body written
  HeaderMap Sent;    // the headers as they were when the status went out

 private:
  HeaderMap header_;
  bool wrote_ = false;
};

// A request as the server would hand it over; target must be a valid origin form.
inline Request NewRequest(std::string_view method, std::string_view target, std::string body = {}) {
  Request r;
  r.msg.method_string(boost::beast::string_view(method.data(), method.size()));
  r.msg.target(boost::beast::string_view(target.data(), target.size()));
  r.msg.version(11);
  r.msg.body() = std::move(body);
  if (!DecodePath(target, r.path)) r.path = std::string(target);
  r.remoteAddr = "127.0.0.1:40000";
  return r;
}

}  // namespace httpd
