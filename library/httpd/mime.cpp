// Content types: by file extension, and sniffed from the first bytes.
#include "library/httpd/static.hpp"

#include <utility>

#include <boost/beast/core/string.hpp>

namespace httpd {

namespace {

// The size test comes first, so a text shorter than the prefix is a plain mismatch.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && boost::beast::iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// Cuts the directory part first, so the dot in "v1.2/readme" is not taken for an extension. The
// last dot counts: "a.tar.gz" is looked up as ".gz". An empty result leads ServeContent to sniff
// the content.
std::string_view ContentTypeByExtension(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  // Extensions are compared whole and without regard to case, so the order of the entries does not
  // matter.
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (const auto& [e, t] : types) {
    if (boost::beast::iequals(e, ext)) return t;
  }
  return {};
}

// Runs from the most specific signs to the least: byte order marks, markup, binary signatures,
// then a scan for control bytes. Empty data reaches the end and counts as plain text.
std::string_view DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  // Byte order marks go first, since UTF-16 text is often full of zero bytes that the final scan
  // would take for binary.
  if (data.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (data.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (data.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // Markup may follow white space, so it is matched on this trimmed view; the binary signatures
  // below must start at the first byte of data.
  std::string_view text = data;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  static constexpr std::string_view html[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                              "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                              "<BODY", "<BR", "<P", "<!--"};
  // "<a href" matches "<A" because a space follows, while "<abbr>" does not, as the next character
  // is a letter.
  for (auto sig : html) {
    // The tag must end right after its name.
    if (startsWithFold(text, sig) && text.size() > sig.size() &&
        (text[sig.size()] == ' ' || text[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  // The size test keeps substr within the data. Bytes 4 to 7 hold the RIFF chunk size, which
  // varies, and are skipped.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (data.starts_with(std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (data.starts_with("\x1F\x8B\x08")) return "application/x-gzip";
  // The explicit length is needed: this signature begins with a zero byte, and a view made from
  // the bare literal would be empty and match any data.
  if (data.starts_with(std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  // Bytes from 0x80 up pass, so UTF-8 text is not taken for binary; the escape byte 0x1B is let
  // through too.
  for (unsigned char c : data) {
    // Control bytes other than white space mark binary content.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace httpd
