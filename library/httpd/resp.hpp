#pragma once
// The response wrapper: a response writer that records the status sent and
// counts the body bytes, with ready-made answers (text, JSON, plain errors,
// files and attachments).
#include <chrono>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "library/errs/errs.hpp"
#include "library/httpd/http.hpp"
#include "library/httpd/router.hpp"
#include "library/json/json.hpp"
#include "library/scope/scope.hpp"

namespace httpd {

class Req;

// A cookie in the standard Set-Cookie form.
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::optional<std::chrono::system_clock::time_point> Expires;
  int MaxAge = 0;  // < 0: delete now; 0: no Max-Age
  bool Secure = false;
  bool HttpOnly = false;
  std::string SameSite;  // "Lax", "Strict", "None" or empty
  std::string String() const;
};

class Resp final : public ResponseWriter {
 public:
  Resp(Router* router, ResponseWriter& w) : router_(router), w_(w) {}

  Router* GetRouter() const { return router_; }
  ResponseWriter& Writer() { return w_; }
  // The last status sent through this Resp; 0 until one is sent.
  int Status() const { return status_; }
  // Body bytes written through this Resp.
  int64_t TotalBytes() const { return totalBytes_; }

  HeaderMap& Header() override { return w_.Header(); }
  void WriteHeader(int status) override;
  errs::Result<size_t> Write(std::string_view b) override;

  void SetContentType(std::string_view ctype) { Header().Set("Content-Type", ctype); }
  void SetContentLength(int64_t length);
  void SetCookie(const Cookie& cookie) { Header().Add("Set-Cookie", cookie.String()); }

  errs::Error Text(std::string_view text) { return TextStatus(text, 200); }
  errs::Error TextStatus(std::string_view text, int status);

  template <class T>
  errs::Error JSON(const T& v) { return JSONStatus(v, 200); }
  template <class T>
  errs::Error JSONError(const T& v) { return JSONStatus(v, 500); }
  // Encodes v into a pooled buffer and sends it in one write.
  template <class T>
  errs::Error JSONStatus(const T& v, int status) {
    std::string buf = router_ ? router_->getBuffer() : std::string();
    scope::Exit release{[&] {
      if (router_) router_->releaseBuffer(std::move(buf));
    }};
    try {
      json::EncodeTo(buf, v);
    } catch (const errs::Fault& f) {
      return f.HoldsError() ? f.Err() : errs::New(f.Text());
    }
    buf.push_back('\n');
    return JSONBytes(buf, status);
  }
  errs::Error JSONBytes(std::string_view bytes, int status);

  errs::Error Error(std::string_view text, int status);
  errs::Error ErrorWithText(std::string_view text, int status) { return Error(text, status); }
  errs::Error Error404(std::string_view text) { return Error(text, 404); }
  errs::Error Error500(std::string_view text) { return Error(text, 500); }
  errs::Error ErrorBadRequest() { return Error("Bad request", 400); }
  errs::Error ErrorInternal() { return Error("Internal server error", 500); }
  errs::Error StatusAccepted() { return RespWithStatus(202); }
  errs::Error RespWithStatus(int status);

  // Serves content with content type, Last-Modified, conditional and range
  // requests; a zero modtime sends no Last-Modified.
  errs::Error File(const Req& req, std::string_view name, std::chrono::system_clock::time_point modtime,
                   std::istream& content);
  // As File, with "Content-Disposition: attachment".
  errs::Error Attachment(const Req& req, std::string_view name, std::chrono::system_clock::time_point modtime,
                         std::istream& content);

 private:
  Router* router_;
  ResponseWriter& w_;
  int status_ = 0;
  int64_t totalBytes_ = 0;
};

// name escaped as a URL query component (space as "+").
std::string QueryEscape(std::string_view name);

}  // namespace httpd
