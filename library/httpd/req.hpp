#pragma once
// The request wrapper handed to handlers and middleware: the parsed request,
// the router that dispatched it and the path parameters, with integer and
// form readers and JSON body decoding.
#include <cstdint>
#include <string>
#include <string_view>

#include "library/errs/errs.hpp"
#include "library/httpd/http.hpp"
#include "library/httpd/route.hpp"
#include "library/json/json.hpp"

namespace httpd {

class Router;

// An undecodable request body; the router answers it 400 with its text.
class BadRequestError final : public errs::ErrorBase {
 public:
  explicit BadRequestError(std::string text) : Text(std::move(text)) {}
  std::string Text;
  std::string Message() const override { return Text; }
};

errs::Error NewBadRequestError(std::string text);

class Req {
 public:
  Req(Request& r, Router* router, Params params) : raw_(r), router_(router), params_(std::move(params)) {}

  Request& Raw() { return raw_; }
  const Request& Raw() const { return raw_; }
  Router* GetRouter() const { return router_; }
  const httpd::Params& Params() const { return params_; }

  std::string_view Method() const { return raw_.Method(); }
  // The target exactly as sent: path and query, not decoded.
  std::string_view Target() const { return raw_.Target(); }
  // The decoded path.
  const std::string& Path() const { return raw_.path; }
  void SetPath(std::string path) { raw_.path = std::move(path); }
  std::string_view RawQuery() const { return raw_.RawQuery(); }
  std::string_view Header(std::string_view name) const { return raw_.Header(name); }
  void SetHeader(std::string_view name, std::string_view value);
  const std::string& Body() const { return raw_.msg.body(); }
  const std::string& RemoteAddr() const { return raw_.remoteAddr; }
  const ctx::Context& Context() const { return raw_.context; }
  // The connection itself is TLS.
  bool TLS() const { return raw_.tls; }

  // The value of a path parameter, or the empty text.
  std::string Param(std::string_view name) const { return std::string(params_.Get(name)); }
  int64_t Int(std::string_view name) const { return params_.Int(name); }
  int32_t Int32(std::string_view name) const { return params_.Int32(name); }
  int64_t Int64(std::string_view name) const { return params_.Int64(name); }

  // The first value of a form field: a form-encoded body (POST, PUT and PATCH
  // only) first, then the URL query. Empty when absent.
  std::string FormValue(std::string_view key) const;
  int64_t FormInt(std::string_view key) const { return ParseInt64(FormValue(key)); }
  int32_t FormInt32(std::string_view key) const { return ParseInt32(FormValue(key)); }
  int64_t FormInt64(std::string_view key) const { return ParseInt64(FormValue(key)); }

  // Decodes the first JSON value of the body into dst, in place.
  template <class T>
  errs::Error DecodeJSON(T& dst) const {
    auto [j, err] = json::ParseFirst(Body());
    if (!err) err = json::Decode(j, dst);
    if (err) return NewBadRequestError("Bad request: " + err.Message());
    return {};
  }

  // The connection is TLS, or a proxy says the client used https.
  bool IsHTTPS() const;

 private:
  Request& raw_;
  Router* router_;
  httpd::Params params_;
};

}  // namespace httpd
