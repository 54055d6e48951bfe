#include "library/httpd/static.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "library/httpd/req.hpp"
#include "library/httpd/resp.hpp"

namespace httpd {

using SysTime = std::chrono::system_clock::time_point;

namespace {

bool isZeroTime(SysTime t) { return t.time_since_epoch().count() <= 0; }

SysTime truncSeconds(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && boost::beast::iequals(s.substr(0, prefix.size()), prefix);
}

enum class cond { none, yes, no };

// Splits an entity-tag list; "*" stands for any tag.
std::vector<std::string_view> etagList(std::string_view v) {
  std::vector<std::string_view> out;
  while (!v.empty()) {
    auto comma = v.find(',');
    auto t = trim(v.substr(0, comma));
    if (!t.empty()) out.push_back(t);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

std::string_view weakless(std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; }

cond checkIfMatch(ResponseWriter& w, const Req& r) {
  std::string_view im = r.Header("If-Match");
  if (im.empty()) return cond::none;
  std::string_view etag = w.Header().Get("Etag");
  for (auto t : etagList(im)) {
    if (t == "*") return cond::yes;
    // Strong comparison: weak tags never match.
    if (!t.starts_with("W/") && !etag.starts_with("W/") && !etag.empty() && t == etag) return cond::yes;
  }
  return cond::no;
}

cond checkIfUnmodifiedSince(const Req& r, SysTime modtime) {
  std::string_view ius = r.Header("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(modtime)) return cond::none;
  SysTime t;
  if (!ParseHTTPDate(ius, t)) return cond::none;
  return truncSeconds(modtime) <= t ? cond::yes : cond::no;
}

cond checkIfNoneMatch(ResponseWriter& w, const Req& r) {
  std::string_view inm = r.Header("If-None-Match");
  if (inm.empty()) return cond::none;
  std::string_view etag = w.Header().Get("Etag");
  for (auto t : etagList(inm)) {
    if (t == "*") return cond::no;
    if (!etag.empty() && weakless(t) == weakless(etag)) return cond::no;
  }
  return cond::yes;
}

bool isGetOrHead(const Req& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

cond checkIfModifiedSince(const Req& r, SysTime modtime) {
  if (!isGetOrHead(r)) return cond::none;
  std::string_view ims = r.Header("If-Modified-Since");
  if (ims.empty() || isZeroTime(modtime)) return cond::none;
  SysTime t;
  if (!ParseHTTPDate(ims, t)) return cond::none;
  return truncSeconds(modtime) <= t ? cond::no : cond::yes;
}

cond checkIfRange(ResponseWriter& w, const Req& r, SysTime modtime) {
  if (!isGetOrHead(r)) return cond::none;
  std::string_view ir = r.Header("If-Range");
  if (ir.empty()) return cond::none;
  if (ir.starts_with("\"") || ir.starts_with("W/")) {
    std::string_view etag = w.Header().Get("Etag");
    return !ir.starts_with("W/") && !etag.empty() && ir == etag ? cond::yes : cond::no;
  }
  if (isZeroTime(modtime)) return cond::no;
  SysTime t;
  if (!ParseHTTPDate(ir, t)) return cond::no;
  return truncSeconds(modtime) == t ? cond::yes : cond::no;
}

void writeNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

void setLastModified(ResponseWriter& w, SysTime modtime) {
  if (!isZeroTime(modtime)) w.Header().Set("Last-Modified", FormatHTTPDate(modtime));
}

// Answers the preconditions; returns true when the answer is complete, and the
// Range header to honour.
bool checkPreconditions(ResponseWriter& w, const Req& r, SysTime modtime, std::string_view& range) {
  cond ch = checkIfMatch(w, r);
  if (ch == cond::none) ch = checkIfUnmodifiedSince(r, modtime);
  if (ch == cond::no) {
    w.WriteHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(w, r)) {
    case cond::no:
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case cond::none:
      if (checkIfModifiedSince(r, modtime) == cond::no) {
        writeNotModified(w);
        return true;
      }
      break;
    case cond::yes:
      break;
  }
  range = r.Header("Range");
  if (!range.empty() && checkIfRange(w, r, modtime) == cond::no) range = {};
  return false;
}

struct byteRange {
  int64_t start = 0;
  int64_t length = 0;
  std::string contentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

bool parseNonNegative(std::string_view s, int64_t& v) {
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

enum class rangeErr { none, invalid, noOverlap };

rangeErr parseRange(std::string_view s, int64_t size, std::vector<byteRange>& out) {
  if (s.empty()) return rangeErr::none;
  if (!s.starts_with("bytes=")) return rangeErr::invalid;
  s.remove_prefix(6);
  bool noOverlap = false;
  while (true) {
    auto comma = s.find(',');
    std::string_view ra = trim(s.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return rangeErr::invalid;
      std::string_view start = trim(ra.substr(0, dash)), end = trim(ra.substr(dash + 1));
      byteRange r;
      int64_t i;
      bool skip = false;
      if (start.empty()) {
        // A suffix: the last N bytes.
        if (!parseNonNegative(end, i)) return rangeErr::invalid;
        if (i > size) i = size;
        r.start = size - i;
        r.length = size - r.start;
      } else {
        if (!parseNonNegative(start, i)) return rangeErr::invalid;
        if (i >= size) {
          // Starts past the end: ignored, unless no range overlaps at all.
          noOverlap = true;
          skip = true;
        } else {
          r.start = i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            if (!parseNonNegative(end, i) || r.start > i) return rangeErr::invalid;
            if (i >= size) i = size - 1;
            r.length = i - r.start + 1;
          }
        }
      }
      if (!skip) out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return rangeErr::noOverlap;
  return rangeErr::none;
}

std::string randomBoundary() {
  static constexpr char hex[] = "0123456789abcdef";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string b(30, '0');
  for (auto& c : b) c = hex[rng() & 15];
  return b;
}

std::string readRange(std::istream& in, int64_t start, int64_t length) {
  in.clear();
  in.seekg(start);
  std::string out(static_cast<size_t>(length), '\0');
  in.read(out.data(), length);
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

}  // namespace

void ServeContent(ResponseWriter& w, const Req& r, std::string_view name, SysTime modtime, std::istream& content) {
  setLastModified(w, modtime);
  std::string_view rangeHeader;
  if (checkPreconditions(w, r, modtime, rangeHeader)) return;

  int code = 200;
  std::string ctype(w.Header().Get("Content-Type"));
  if (!w.Header().Has("Content-Type")) {
    ctype = ContentTypeByExtension(name);
    if (ctype.empty()) {
      char buf[512];
      content.clear();
      content.seekg(0);
      content.read(buf, sizeof buf);
      ctype = DetectContentType(std::string_view(buf, static_cast<size_t>(content.gcount())));
    }
    w.Header().Set("Content-Type", ctype);
  }

  content.clear();
  content.seekg(0, std::ios::end);
  int64_t size = static_cast<int64_t>(content.tellg());
  if (size < 0) {
    PlainError(w, "seeker can't seek", 500);
    return;
  }

  std::vector<byteRange> ranges;
  switch (parseRange(rangeHeader, size, ranges)) {
    case rangeErr::invalid:
      PlainError(w, "invalid range", 416);
      return;
    case rangeErr::noOverlap:
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      PlainError(w, "invalid range: failed to overlap", 416);
      return;
    case rangeErr::none:
      break;
  }
  int64_t sum = 0;
  for (const auto& ra : ranges) sum += ra.length;
  // Ranges that ask for more than the whole content are answered with all of it.
  if (sum > size) ranges.clear();

  std::string body;
  if (ranges.size() == 1) {
    code = 206;
    w.Header().Set("Content-Range", ranges[0].contentRange(size));
    if (r.Method() != "HEAD") body = readRange(content, ranges[0].start, ranges[0].length);
    w.Header().Set("Content-Length", std::to_string(ranges[0].length));
  } else if (ranges.size() > 1) {
    code = 206;
    std::string boundary = randomBoundary();
    for (size_t i = 0; i < ranges.size(); i++) {
      body += i == 0 ? "--" : "\r\n--";
      body += boundary + "\r\nContent-Range: " + ranges[i].contentRange(size) + "\r\nContent-Type: " + ctype +
              "\r\n\r\n";
      body += readRange(content, ranges[i].start, ranges[i].length);
    }
    body += "\r\n--" + boundary + "--\r\n";
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.Header().Set("Content-Length", std::to_string(body.size()));
    if (r.Method() == "HEAD") body.clear();
  } else {
    if (r.Method() != "HEAD") body = readRange(content, 0, size);
    w.Header().Set("Content-Length", std::to_string(size));
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (!w.Header().Get("Content-Encoding").empty()) w.Header().Del("Content-Length");
  w.WriteHeader(code);
  if (!body.empty()) (void)w.Write(body);
}

std::string_view ContentTypeByExtension(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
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

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  if (data.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (data.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (data.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  std::string_view text = data;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  static constexpr std::string_view html[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                              "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                              "<BODY", "<BR", "<P", "<!--"};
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
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (data.starts_with(std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (data.starts_with("\x1F\x8B\x08")) return "application/x-gzip";
  if (data.starts_with(std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  for (unsigned char c : data) {
    // Control bytes other than white space mark binary content.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string FormatHTTPDate(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool ParseHTTPDate(std::string_view text, SysTime& out) {
  std::string s(text);
  static constexpr const char* layouts[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                            "%a %b %d %H:%M:%S %Y"};
  for (const char* layout : layouts) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), layout, &tm);
    if (end && *end == '\0') {
      // The clock holds about 292 years either side of 1970; a date beyond
      // that (a client may send year 9999) is the clock's first or last
      // instant, which compares with any file time as the date itself would.
      using seconds = std::chrono::seconds;
      constexpr auto lo = std::chrono::duration_cast<seconds>(SysTime::min().time_since_epoch()).count() + 1;
      constexpr auto hi = std::chrono::duration_cast<seconds>(SysTime::max().time_since_epoch()).count() - 1;
      std::time_t secs = timegm(&tm);
      if (secs < lo) {
        out = SysTime::min();
      } else if (secs > hi) {
        out = SysTime::max();
      } else {
        out = SysTime(std::chrono::duration_cast<SysTime::duration>(seconds(secs)));
      }
      return true;
    }
  }
  return false;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  while (!p.empty()) {
    auto slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
        dotdots++;
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

void localRedirect(ResponseWriter& w, const Req& r, std::string target) {
  if (auto q = r.RawQuery(); !q.empty()) target += "?" + std::string(q);
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

void fileError(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    PlainError(w, "404 page not found", 404);
  } else if (err == EACCES || err == EPERM) {
    PlainError(w, "403 Forbidden", 403);
  } else {
    PlainError(w, "500 Internal Server Error", 500);
  }
}

struct fileInfo {
  bool dir = false;
  SysTime modtime;
};

// Opens and stats the file; errno-style failure code, 0 on success.
int statFile(const std::string& path, fileInfo& info) {
  if (path.find('\0') != std::string::npos) return ENOENT;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  if (err) return err;
  info.dir = S_ISDIR(st.st_mode);
  info.modtime = SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return 0;
}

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
  if (out.substr(0, slash).find(':') != std::string::npos) out = "./" + out;
  return out;
}

void dirList(ResponseWriter& w, const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code sec;
    if (fs::is_directory(it->symlink_status(sec))) name += "/";
    names.push_back(std::move(name));
  }
  if (ec) {
    PlainError(w, "Error reading directory", 500);
    return;
  }
  std::sort(names.begin(), names.end());
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<pre>\n";
  for (const auto& n : names) body += "<a href=\"" + pathEscape(n) + "\">" + htmlEscape(n) + "</a>\n";
  body += "</pre>\n";
  (void)w.Write(body);
}

void serveFile(ResponseWriter& w, const Req& r, const std::string& root, const std::string& name) {
  constexpr std::string_view indexPage = "/index.html";
  const std::string& url = r.Path();
  if (url.ends_with(indexPage)) {
    localRedirect(w, r, "./");
    return;
  }
  std::string full = root + name;
  fileInfo info;
  if (int err = statFile(full, info)) {
    fileError(w, err);
    return;
  }
  if (info.dir) {
    if (url.empty() || url.back() != '/') {
      localRedirect(w, r, baseName(url) + "/");
      return;
    }
  } else if (!url.empty() && url.back() == '/') {
    localRedirect(w, r, "../" + baseName(url));
    return;
  }
  if (info.dir) {
    std::string index = full;
    while (!index.empty() && index.back() == '/') index.pop_back();
    index += indexPage;
    fileInfo ii;
    if (statFile(index, ii) == 0) {
      full = index;
      info = ii;
    }
  }
  if (info.dir) {
    if (checkIfModifiedSince(r, info.modtime) == cond::no) {
      writeNotModified(w);
      return;
    }
    setLastModified(w, info.modtime);
    dirList(w, full);
    return;
  }
  std::ifstream in(full, std::ios::binary);
  if (!in) {
    fileError(w, errno ? errno : EIO);
    return;
  }
  ServeContent(w, r, baseName(full), info.modtime, in);
}

}  // namespace

Handler NewStaticHandler(std::string root) {
  if (root.empty()) root = ".";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();
  return [root = std::move(root)](const ctx::Context&, Req& req, Resp& resp) -> errs::Error {
    std::string upath = req.Param("path");
    if (!upath.starts_with("/")) upath = "/" + upath;
    req.SetPath(upath);
    // Cleaning the rooted path resolves every ".." at "/", so the name stays below root.
    serveFile(resp, req, root, CleanPath(upath));
    return {};
  };
}

}  // namespace httpd
