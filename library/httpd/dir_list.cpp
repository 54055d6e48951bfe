// The HTML listing of a directory that has no index page.
#include <algorithm>
#include <filesystem>
#include <vector>

#include "library/httpd/static_internal.hpp"

namespace httpd {

namespace {

// Makes a file name fit for element text: a<b becomes a&lt;b.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Percent-encodes a name for use in a link. Bytes are taken as unsigned, so both hex indexes stay
// within 0 to 15; a space, 0x20, becomes %20, and a percent sign becomes %25.
std::string pathEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  // A first segment with a colon would read as a scheme.
  auto slash = out.find('/');
  // The name "a:b" becomes "./a:b", which stays relative to the listed directory.
  if (out.substr(0, slash).find(':') != std::string::npos) out = "./" + out;
  return out;
}

}  // namespace

namespace detail {

// Collects the names before writing anything, so a failure halfway through can still be answered
// with a 500.
void dirList(ResponseWriter& w, const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code sec;
    // Symbolic links are not followed, so a link to a directory gets no slash, nor does an entry
    // whose status cannot be read.
    if (fs::is_directory(it->symlink_status(sec))) name += "/";
    names.push_back(std::move(name));
  }
  if (ec) {
    PlainError(w, "Error reading directory", 500);
    return;
  }
  // Directory iteration has no defined order; sorting keeps the listing stable.
  std::sort(names.begin(), names.end());
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<pre>\n";
  for (const auto& n : names) body += "<a href=\"" + pathEscape(n) + "\">" + htmlEscape(n) + "</a>\n";
  body += "</pre>\n";
  (void)w.Write(body);
}

}  // namespace detail

}  // namespace httpd
