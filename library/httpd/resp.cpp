/*
 * Sends answers through the wrapped writer while keeping the status and the byte count. The text
 * and JSON answers set their headers first, then send the status, then the body, because headers
 * set after the status would come too late. Cookie::String and QueryEscape build header values.
 */
#include "library/httpd/resp.hpp"

#include <charconv>

#include "library/httpd/req.hpp"
#include "library/httpd/static.hpp"

namespace httpd {

void Resp::WriteHeader(int status) {
  status_ = status;
  w_.WriteHeader(status);
}

errs::Result<size_t> Resp::Write(std::string_view b) {
  auto r = w_.Write(b);
  // Counts what the writer reports as written, not b.size(), so a short write adds only its own
  // bytes.
  totalBytes_ += static_cast<int64_t>(r.value);
  return r;
}

void Resp::SetContentLength(int64_t length) {
  // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, length);
  (void)ec;
  Header().Set("Content-Length", std::string_view(buf, static_cast<size_t>(end - buf)));
}

errs::Error Resp::TextStatus(std::string_view text, int status) {
  SetContentType("text/plain; charset=utf-8");
  SetContentLength(static_cast<int64_t>(text.size()));
  WriteHeader(status);
  (void)Write(text);
  return {};
}

errs::Error Resp::JSONBytes(std::string_view bytes, int status) {
  SetContentType("application/json; charset=utf-8");
  SetContentLength(static_cast<int64_t>(bytes.size()));
  WriteHeader(status);
  (void)Write(bytes);
  return {};
}

errs::Error Resp::Error(std::string_view text, int status) {
  // Passes this Resp rather than w_, so that the status and body sent are recorded here.
  PlainError(*this, text, status);
  return {};
}

errs::Error Resp::RespWithStatus(int status) {
  WriteHeader(status);
  return {};
}

errs::Error Resp::File(const Req& req, std::string_view name, std::chrono::system_clock::time_point modtime,
                       std::istream& content) {
  ServeContent(*this, req, name, modtime, content);
  return {};
}

errs::Error Resp::Attachment(const Req& req, std::string_view name, std::chrono::system_clock::time_point modtime,
                             std::istream& content) {
  // Must come before File, which sends the headers along with the content.
  Header().Set("Content-Disposition", "attachment; filename=" + QueryEscape(name));
  return File(req, name, modtime, content);
}

std::string QueryEscape(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  // The byte is unsigned so that c >> 4 stays within 0 to 15; a negative char would index outside
  // hex. Byte 0xC3 gives %C3.
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string Cookie::String() const {
  std::string out = Name + "=";
  bool quote = Value.find_first_of(" ,") != std::string::npos;
  if (quote) out += '"';
  out += Value;
  if (quote) out += '"';
  if (!Path.empty()) out += "; Path=" + Path;
  if (!Domain.empty()) out += "; Domain=" + Domain;
  if (Expires) out += "; Expires=" + FormatHTTPDate(*Expires);
  if (MaxAge > 0) out += "; Max-Age=" + std::to_string(MaxAge);
  // Zero already means that no attribute is written, so a negative MaxAge is what produces
  // Max-Age=0.
  if (MaxAge < 0) out += "; Max-Age=0";
  if (HttpOnly) out += "; HttpOnly";
  if (Secure) out += "; Secure";
  if (!SameSite.empty()) out += "; SameSite=" + SameSite;
  return out;
}

}  // namespace httpd
