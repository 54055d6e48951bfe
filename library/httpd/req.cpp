/*
 * Reads form values out of a request and answers whether the client came over https. FormValue
 * draws on up to three sources, a form-encoded body, the query and a multipart body, and the first
 * one holding the key wins. The helpers work on views of the request text and copy only the value
 * they find. The wrapper refers to the underlying request instead of copying it, so a header set
 * here is seen by later readers of the same request.
 */
#include "library/httpd/req.hpp"

#include <boost/beast/core/string.hpp>

namespace httpd {

errs::Error NewBadRequestError(std::string text) {
  return errs::Error(std::make_shared<BadRequestError>(std::move(text)));
}

// Replaces the existing fields of that name, so views of the old value must not be used
// afterwards.
void Req::SetHeader(std::string_view name, std::string_view value) {
  raw_.msg.set(boost::beast::string_view(name.data(), name.size()),
               boost::beast::string_view(value.data(), value.size()));
}

namespace {

// Returns -1 for a character that is no hex digit, which unescape treats as a broken escape.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query component ("+" is a space); false on a broken escape.
bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // An escape needs two more characters, so a text ending in "%4" is refused before the reads
      // below.
      if (i + 2 >= s.size()) return false;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// The first value of key in a form-encoded text; pairs that do not decode are skipped.
bool lookup(std::string_view query, std::string_view key, std::string& value) {
  std::string k;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The query moves on before the pair is examined, so each continue below goes to the next
    // pair.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    // A key without "=" counts as present with an empty value.
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!unescape(rawKey, k) || k != key) continue;
    // A broken value does not end the search; a later pair with the same key can still supply one.
    if (!unescape(rawValue, value)) continue;
    return true;
  }
  return false;
}

}  // namespace

namespace {

// The value of the field key of a multipart/form-data body (file parts
// are not form values); false when the body holds none.
bool multipartValue(std::string_view contentType, std::string_view body, std::string_view key, std::string& out) {
  std::string_view ct = contentType;
  std::string_view type = ct.substr(0, ct.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  if (!boost::beast::iequals(type, "multipart/form-data")) return false;
  size_t b = ct.find("boundary=");
  if (b == std::string_view::npos) return false;
  std::string_view boundary = ct.substr(b + 9);
  boundary = boundary.substr(0, boundary.find(';'));
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  if (boundary.empty()) return false;
  // In the body, delimiter lines are the boundary with two dashes in front.
  std::string delim = "--" + std::string(boundary);
  size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    size_t start = pos + delim.size();
    if (body.substr(start, 2) == "--") return false;  // the closing delimiter
    size_t headersEnd = body.find("\r\n\r\n", start);
    if (headersEnd == std::string_view::npos) return false;
    std::string_view headers = body.substr(start, headersEnd - start);
    // The line break before a delimiter belongs to the delimiter, so searching for both together
    // keeps it out of the value. A part with no delimiter after it is cut short and ends the
    // search.
    size_t next = body.find("\r\n" + delim, headersEnd + 4);
    if (next == std::string_view::npos) return false;
    std::string_view content = body.substr(headersEnd + 4, next - headersEnd - 4);
    std::string wanted = "name=\"" + std::string(key) + "\"";
    // Content-Disposition: form-data; name="key" (no filename: not a file).
    for (size_t lineStart = 0; lineStart < headers.size();) {
      size_t lineEnd = headers.find("\r\n", lineStart);
      if (lineEnd == std::string_view::npos) lineEnd = headers.size();
      std::string_view line = headers.substr(lineStart, lineEnd - lineStart);
      if (line.size() > 20 && boost::beast::iequals(line.substr(0, 20), "content-disposition:") &&
          line.find("filename=") == std::string_view::npos) {
        size_t n = line.find(wanted);
        // The character before the match must be a space or semicolon, so a longer parameter name
        // that merely ends in name= is not accepted. The index n - 1 is valid, because the line
        // begins with the 20-character header name.
        if (n != std::string_view::npos && (line[n - 1] == ' ' || line[n - 1] == ';')) {
          out.assign(content);
          return true;
        }
      }
      lineStart = lineEnd + 2;
    }
    // Skips the line break, so pos lands on the next delimiter, as the loop expects.
    pos = next + 2;
  }
  return false;
}

}  // namespace

// A form-encoded body is read for POST, PUT and PATCH and takes precedence over the query; a
// multipart body comes last. An absent field and an empty one both give the empty text.
std::string Req::FormValue(std::string_view key) const {
  std::string value;
  std::string_view m = Method();
  if (m == "POST" || m == "PUT" || m == "PATCH") {
    std::string_view ct = Header("Content-Type");
    ct = ct.substr(0, ct.find(';'));
    while (!ct.empty() && ct.back() == ' ') ct.remove_suffix(1);
    if (boost::beast::iequals(ct, "application/x-www-form-urlencoded") && lookup(Body(), key, value)) return value;
  }
  if (lookup(RawQuery(), key, value)) return value;
  if (multipartValue(Header("Content-Type"), Body(), key, value)) return value;
  // Returns a fresh empty text, because value may hold the start of one that failed to decode.
  return {};
}

bool Req::IsHTTPS() const {
  if (raw_.tls) return true;
  auto startsHTTPS = [](std::string_view v) {
    // Five characters are compared, so a list such as "https, http" counts by its first entry.
    return v.size() >= 5 && boost::beast::iequals(v.substr(0, 5), "https");
  };
  return startsHTTPS(Header("X-Forwarded-Proto")) || startsHTTPS(Header("X-Forwarded-Host"));
}

}  // namespace httpd
