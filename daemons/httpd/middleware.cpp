// The middleware chain every routed request passes, and the host-name check
// behind the origin and referer middlewares.
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "daemons/httpd/server.hpp"
#include "database/db/db.hpp"
#include "library/metrics/http.hpp"
#include "schema/error.hpp"

namespace httpd {

namespace {

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
// 127 become where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Quotes the whole text it is given, so a refused URL is reported in full even when only its part
// before the path was parsed.
errs::Error parseError(std::string_view text, const boost::system::error_code& ec) {
  return strs::Errorf("parse %q: %s", text, ec.message());
}

}  // namespace

errs::Error checkHostname(std::string_view u, const std::vector<std::string>& allowedOrigins) {
  // A request URI: an absolute URL, or an absolute path (which has no host).
  std::string scheme, host;
  if (!u.empty() && u.front() == '/') {
    // A path has no host; its characters do not matter.
  } else {
    // Browsers send [ ] | ^ { } and stray % unescaped in paths and queries.
    // Only the host is compared, so the URL is cut before its path.
    std::string_view head = u;
    if (size_t sep = u.find("://"); sep != std::string_view::npos) {
      if (size_t cut = u.find_first_of("/?#", sep + 3); cut != std::string_view::npos) head = u.substr(0, cut);
    }
    auto p = boost::urls::parse_uri(head);
    if (!p) return parseError(u, p.error());
    scheme = lower(p->scheme());
    host = lower(p->host_address());
  }
  bool hostFound = false;
  for (const auto& entry : allowedOrigins) {
    std::string entryScheme, entryHost;
    // An entry without a colon is a bare host: entryScheme stays empty, and the host is then
    // allowed under any scheme.
    if (entry.find(':') == std::string::npos) {
      entryHost = lower(entry);
    } else {
      // host:port reads as a scheme without a host and so matches nothing;
      // an address with a port does not parse at all.
      auto p = boost::urls::parse_uri_reference(entry);
      if (!p) return parseError(entry, p.error());
      entryScheme = lower(p->scheme());
      entryHost = lower(p->host_address());
    }
    // A host under the wrong scheme is only remembered, since a later entry may name the same host
    // with the right one. The flag then picks the more exact of the two refusals.
    if (entryHost == host) {
      if (entryScheme.empty() || entryScheme == scheme) return {};
      hostFound = true;
    }
  }
  return errs::New(hostFound ? "scheme is not allowed" : "domain is not allowed");
}

// Hangs the request's ID, client address and user agent on a derived context, which the inner
// handlers get in place of c.
errs::Error Server::contextMiddleware(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp,
                                      const httpd::Handler& next) {
  std::string_view forwarded = req.Header("X-Forwarded-For");
  std::string ip(forwarded.substr(0, forwarded.find(',')));
  if (ip.empty()) {
    const std::string& remote = req.RemoteAddr();
    // Cutting at the last colon drops just the port, so "[::1]:5000" becomes "[::1]"; the first
    // colon would cut into an IPv6 address.
    ip = remote.substr(0, remote.rfind(':'));
  }
  std::string id(req.Header("X-Request-ID"));
  if (id.empty()) {
    id = ctx::NewID();
    // Whoever reads the request later sees the same ID.
    req.SetHeader("X-Request-ID", id);
  }
  // id is moved away here, so the request header has to be set before this.
  ctx::Context derived =
      c.WithValue("id", std::move(id)).WithValue("ip", std::move(ip)).WithValue("ua", std::string(req.Header("User-Agent")));
  // A caller that must read what it has just written pins its reads to the
  // primary (standbys may lag behind it by up to db.replica_max_lag).
  if (std::string_view pin = req.Header("X-Read-Primary"); !pin.empty() && pin != "0" && pin != "false") {
    derived = derived.WithValue(std::string(db::kReadPrimaryKey), "1");
  }
  return next(derived, req, resp);
}

// Logs after next has returned, because the status and the byte count are known only then. The
// error itself is passed on untouched.
errs::Error Server::loggerMiddleware(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp,
                                     const httpd::Handler& next) {
  using namespace std::chrono;
  // Both ends are cut to whole milliseconds before the subtraction: 10.9 to 11.1 ms is logged as
  // 1ms, 10.1 to 10.9 ms as 0s.
  auto start = floor<milliseconds>(system_clock::now());
  errs::Error err = next(c, req, resp);
  milliseconds took = floor<milliseconds>(system_clock::now()) - start;
  log_.Debugf(c, "%v %v %d %v %db", req.Method(), req.Target(), resp.Status(), took, resp.TotalBytes());
  return err;
}

// The headers are set before next runs, so refusals and error answers from further in carry them
// too.
errs::Error Server::corsMiddleware(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp,
                                   const httpd::Handler& next) {
  std::string_view origin = req.Header("Origin");
  auto& h = resp.Header();
  h.Set("Access-Control-Allow-Origin", origin.empty() ? std::string_view("*") : origin);
  h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Access-Control-Allow-Methods", "GET, HEAD, POST, OPTIONS");
  h.Set("Access-Control-Allow-Headers",
        "Accept, Accept-Encoding, Accept-Language, Access-Control-Request-Headers, Access-Control-Request-Method, "
        "Authorization, Cache-Control, Connection, Content-Type, Cookie, Host, Origin, Pragma, Referer, "
        "X-Requested-With, User-Agent");
  // A preflight ends here and never reaches next. Browsers send it without an Authorization
  // header, so a token check further in would turn it down.
  if (req.Method() == "OPTIONS") {
    resp.WriteHeader(200);
    return {};
  }
  return next(c, req, resp);
}

// Checks only requests that carry an Origin, and only when a list is configured. An Origin that
// does not parse, such as "null", is refused like a foreign host.
errs::Error Server::originMiddleware(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp,
                                     const httpd::Handler& next) {
  std::string_view origin = req.Header("Origin");
  const auto& allowed = config_.Httpd.AllowedOrigins;
  if (origin.empty() || allowed.empty()) return next(c, req, resp);
  errs::Error err = checkHostname(origin, allowed);
  if (!err) return next(c, req, resp);
  log_.Warnf(c, "Access forbidden, origin is not allowed, origin=%v, err=%v", origin, err);
  return resp.Error("Forbidden.\n", 403);
}

// Works as originMiddleware does, but on a full page URL, of which checkHostname compares the
// scheme and host alone.
errs::Error Server::refererMiddleware(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp,
                                      const httpd::Handler& next) {
  std::string_view referer = req.Header("Referer");
  const auto& allowed = config_.Httpd.AllowedReferers;
  if (referer.empty() || allowed.empty()) return next(c, req, resp);
  errs::Error err = checkHostname(referer, allowed);
  if (!err) return next(c, req, resp);
  log_.Warnf(c, "Access forbidden, referer is not allowed, referer=%v, err=%v", referer, err);
  return resp.Error("Forbidden.\n", 403);
}

// Turns whatever next throws or returns into an answer. Errors with a schema form give the client
// their own text and status; for the others the details go to the log and the client sees a fixed
// 500 text.
errs::Error Server::errorMiddleware(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp,
                                    const httpd::Handler& next) {
  errs::Error err;
  try {
    err = next(c, req, resp);
  } catch (...) {
    log_.Stackf(c, "Panic %v %v %v", req.Method(), req.Target(), errs::FaultText(std::current_exception()));
    return resp.Error("Internal server error", 500);
  }
  if (!err) return {};
  if (errs::Error domain = schema::NewErrorFromErr(err)) {
    const auto* e = domain.As<schema::Error>();
    log_.Error(c, e->Text);
    return resp.Error(e->Text, e->Status());
  }
  // A cancelled request is passed up without an answer or an ERROR line.
  if (errs::IsCancellation(err)) return err;
  log_.Errorf(c, "Internal server error, err=%v", err);
  return resp.Error("Internal server error", 500);
}

errs::Error Server::tokenMiddleware(const ctx::Context& c, httpd::Req& req, httpd::Resp& resp,
                                    const httpd::Handler& next) {
  std::string_view auth = req.Header("Authorization");
  bool ok = false;
  // The size test demands at least one character after the scheme, and the scheme is matched in
  // either case, so "bearer x" is read too.
  if (auth.size() > 7 && boost::beast::iequals(auth.substr(0, 7), "Bearer ")) {
    std::string_view token = auth.substr(7);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    // Digests of equal length, compared in constant time against every token.
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
    // Entries of tokens_ are SHA-256 digests, not token texts: 32 bytes of each are read. Using |=
    // without a break keeps the time from telling which entry matched.
    for (const auto& t : tokens_) ok |= CRYPTO_memcmp(t.data(), digest, sizeof digest) == 0;
  }
  if (ok) return next(c, req, resp);
  log_.Warn(c, "Access denied, missing or unknown API token");
  metrics::http().Rejected(metrics::HTTP::Rejection::Unauthorized);
  resp.Header().Set("WWW-Authenticate", "Bearer");
  return resp.Error("Unauthorized", 401);
}

}  // namespace httpd
