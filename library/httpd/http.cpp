/*
 * Keeps response headers as a flat list searched from the front, reads the query and headers out
 * of a parsed request, decodes request paths, and writes plain error answers. Lookups compare
 * names without regard to case and hand out views into the stored text, so a view lasts only until
 * that header map or message changes. PlainError ties the parts together: it fills the header map,
 * then sends the status, then the body.
 */
#include "library/httpd/http.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

namespace httpd {

namespace {
bool sameName(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }
}  // namespace

// An absent header and one with an empty value look the same here; Has tells them apart.
std::string_view HeaderMap::Get(std::string_view name) const {
  for (const auto& [k, v] : kv_) {
    if (sameName(k, name)) return v;
  }
  return {};
}

bool HeaderMap::Has(std::string_view name) const {
  for (const auto& e : kv_) {
    if (sameName(e.first, name)) return true;
  }
  return false;
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : kv_) {
    if (sameName(k, name)) out.emplace_back(v);
  }
  return out;
}

// Overwrites the first match in place, which keeps its position and the spelling of its name, and
// erases later duplicates. Without a match the pair goes to the end.
void HeaderMap::Set(std::string_view name, std::string_view value) {
  bool found = false;
  for (size_t i = 0; i < kv_.size();) {
    if (sameName(kv_[i].first, name)) {
      if (!found) {
        kv_[i].second.assign(value);
        found = true;
        i++;
      } else {
        // The index stays put, because the erase moves the next entry into this slot.
        kv_.erase(kv_.begin() + static_cast<ptrdiff_t>(i));
      }
    } else {
      i++;
    }
  }
  if (!found) kv_.emplace_back(std::string(name), std::string(value));
}

// Appends without looking for the name, so repeated headers stay separate entries that Values
// returns in order.
void HeaderMap::Add(std::string_view name, std::string_view value) { kv_.emplace_back(std::string(name), std::string(value)); }

void HeaderMap::Del(std::string_view name) {
  std::erase_if(kv_, [&](const Entry& e) { return sameName(e.first, name); });
}

// The result is still encoded, and a fragment is cut off: "/a?x=1#f" gives "x=1".
std::string_view Request::RawQuery() const {
  std::string_view t = Target();
  auto q = t.find('?');
  if (q == std::string_view::npos) return {};
  t.remove_prefix(q + 1);
  if (auto h = t.find('#'); h != std::string_view::npos) t = t.substr(0, h);
  return t;
}

std::string_view Request::Header(std::string_view name) const {
  // Beast's find ignores case and returns the first field of that name.
  auto it = msg.find(boost::beast::string_view(name.data(), name.size()));
  if (it == msg.end()) return {};
  return {it->value().data(), it->value().size()};
}

bool DecodePath(std::string_view target, std::string& path) {
  if (target == "*") {
    path.assign(1, '*');
    return true;
  }
  if (!target.empty() && target.front() == '/') {
    auto u = boost::urls::parse_origin_form(target);
    if (!u) return false;
    path = u->path();
    return true;
  }
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u) return false;
  path = u->path();
  return true;
}

// Replaces a Content-Type the handler may have set for its real content. Headers come before
// WriteHeader, and the caller must not have sent a status yet, since the first one wins.
void PlainError(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  (void)w.Write(body);
}

// The results are views of string literals, so they stay valid for the whole run.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

}  // namespace httpd
