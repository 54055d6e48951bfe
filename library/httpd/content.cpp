// Content serving: conditional requests (If-Match, If-None-Match, the
// modification dates, If-Range), byte ranges, and the HTTP date forms.
#include "library/httpd/static.hpp"

#include <ctime>
#include <random>
#include <vector>

#include "library/httpd/req.hpp"
#include "library/httpd/static_internal.hpp"

namespace httpd {

using SysTime = std::chrono::system_clock::time_point;
using detail::cond;

namespace {

// A time at or before the 1970 epoch stands for an unknown modification date: setLastModified then
// writes no header, and the date checks have nothing to compare with.
bool isZeroTime(SysTime t) { return t.time_since_epoch().count() <= 0; }

// HTTP dates carry whole seconds. A file changed at 12:00:00.7 is announced as 12:00:00, and
// without the floor it would look newer than the very date the client sends back.
SysTime truncSeconds(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits an entity-tag list; "*" stands for any tag.
std::vector<std::string_view> etagList(std::string_view v) {
  // The results are views into v, so the header text must outlive them. Empty elements are
  // dropped.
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

// Drops the weak mark, so W/"a" and "a" compare equal in If-None-Match.
std::string_view weakless(std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; }

// Compares against the Etag already placed in the response headers, so a handler has to set it
// beforehand. Without the header the result is none, which lets the caller turn to
// If-Unmodified-Since; "*" passes even when no Etag is set.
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

// A date that does not parse, or an unknown modification time, gives none, so the header is
// ignored rather than failing the request. A change within the same second as the given date still
// passes.
cond checkIfUnmodifiedSince(const Req& r, SysTime modtime) {
  std::string_view ius = r.Header("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(modtime)) return cond::none;
  SysTime t;
  if (!ParseHTTPDate(ius, t)) return cond::none;
  return truncSeconds(modtime) <= t ? cond::yes : cond::no;
}

// Here no means that a tag matched: the client already holds this content, and the caller answers
// 304 or 412. The comparison is weak, and yes rules out the later look at If-Modified-Since.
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

}  // namespace

namespace detail {

// The answer no means unchanged since the client's date, which the caller turns into a 304. Equal
// seconds count as unchanged, since the client normally echoes the Last-Modified it was given.
cond checkIfModifiedSince(const Req& r, SysTime modtime) {
  if (!isGetOrHead(r)) return cond::none;
  std::string_view ims = r.Header("If-Modified-Since");
  if (ims.empty() || isZeroTime(modtime)) return cond::none;
  SysTime t;
  if (!ParseHTTPDate(ims, t)) return cond::none;
  return truncSeconds(modtime) <= t ? cond::no : cond::yes;
}

// A 304 has no body, so the headers describing one are removed before the status goes out.
// Last-Modified stays only when there is no Etag to identify the content.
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

}  // namespace detail

using detail::checkIfModifiedSince;
using detail::setLastModified;
using detail::writeNotModified;

namespace {

// Decides whether a Range may be honoured: no means the client's partial copy is of other content
// and it must get the whole. A leading quote or W/ marks a tag, anything else is read as a date.
// The date has to equal the modification second exactly, and an unknown time or unreadable date
// counts as a mismatch.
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

// Answers the preconditions; returns true when the answer is complete, and the
// Range header to honour.
bool checkPreconditions(ResponseWriter& w, const Req& r, SysTime modtime, std::string_view& range) {
  // The order matters: If-Match overrides If-Unmodified-Since, and If-None-Match overrides
  // If-Modified-Since. Each date is looked at only when its tag header gave none.
  cond ch = checkIfMatch(w, r);
  if (ch == cond::none) ch = checkIfUnmodifiedSince(r, modtime);
  if (ch == cond::no) {
    w.WriteHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(w, r)) {
    case cond::no:
      // A matching tag means "use your copy" for a read, but a failed precondition for other
      // methods.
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
  // A failed If-Range is no error. Clearing the range makes parseRange report none with an empty
  // list, and ServeContent sends the full content with 200.
  if (!range.empty() && checkIfRange(w, r, modtime) == cond::no) range = {};
  return false;
}

struct byteRange {
  int64_t start = 0;
  int64_t length = 0;
  std::string contentRange(int64_t size) const {
    // The last position is inclusive, hence the minus one: start 90 and length 10 of 100 bytes
    // give "bytes 90-99/100".
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

bool parseNonNegative(std::string_view s, int64_t& v) {
  // Eighteen digits stay below the int64_t limit of about 9.2e18, so the loop cannot overflow.
  // Signs and inner spaces are refused, and v is meaningful only on true.
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

enum class rangeErr { none, invalid, noOverlap };

// Turns a Range header into start and length pairs that lie within size. For 100 bytes,
// "bytes=0-9,-30" gives start 0 length 10 and start 70 length 30. One malformed element makes the
// whole header invalid, while empty elements between commas are passed over.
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
        // A suffix longer than the content means all of it; without the clamp the start would turn
        // negative.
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
            // The order of the ends is checked before the clamp. With 100 bytes, "90-200" is cut
            // to end 99, so the length is 99 - 90 + 1 = 10.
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
  // One usable range is enough to go on; the unsatisfiable ones are then silently left out.
  if (noOverlap && out.empty()) return rangeErr::noOverlap;
  return rangeErr::none;
}

std::string randomBoundary() {
  static constexpr char hex[] = "0123456789abcdef";
  // One generator per thread, seeded on the thread's first call, so concurrent requests share no
  // state and need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string b(30, '0');
  for (auto& c : b) c = hex[rng() & 15];
  return b;
}

std::string readRange(std::istream& in, int64_t start, int64_t length) {
  // An earlier read that ran into the end leaves the stream failed, and seekg would then do
  // nothing. The clear has to come first.
  in.clear();
  in.seekg(start);
  std::string out(static_cast<size_t>(length), '\0');
  in.read(out.data(), length);
  // A stream that ends early yields a shorter text instead of trailing zero bytes.
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

}  // namespace

// Settles the preconditions first, then the content type, the size and the ranges, and writes the
// status once the headers are complete. The handler sets Etag, and Content-Type if it knows it,
// before calling. The stream must be seekable, because its size is found by seeking to the end.
void ServeContent(ResponseWriter& w, const Req& r, std::string_view name, SysTime modtime, std::istream& content) {
  // Set before the preconditions, so that a 304 without an Etag still carries the date.
  setLastModified(w, modtime);
  std::string_view rangeHeader;
  if (checkPreconditions(w, r, modtime, rangeHeader)) return;

  int code = 200;
  // A copy rather than a view: the parts of a multipart answer repeat this type, and the header
  // itself is replaced later.
  std::string ctype(w.Header().Get("Content-Type"));
  // Has, not Get: a Content-Type set to the empty text also counts as the handler's choice and
  // turns detection off.
  if (!w.Header().Has("Content-Type")) {
    ctype = ContentTypeByExtension(name);
    if (ctype.empty()) {
      // DetectContentType looks at no more than 512 bytes, so reading further would gain nothing.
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
  // A stream that cannot seek reports its position as -1.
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
      // Tells the client the real size, so it can ask again with a range that fits.
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      PlainError(w, "invalid range: failed to overlap", 416);
      return;
    case rangeErr::none:
      break;
  }
  int64_t sum = 0;
  // For 100 bytes, "0-59,40-99" adds up to 60 + 60 = 120, so the list is emptied and the answer is
  // a plain 200.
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
      // Each part names its own range and the original type, as the outer Content-Type describes
      // just the envelope.
      body += boundary + "\r\nContent-Range: " + ranges[i].contentRange(size) + "\r\nContent-Type: " + ctype +
              "\r\n\r\n";
      body += readRange(content, ranges[i].start, ranges[i].length);
    }
    body += "\r\n--" + boundary + "--\r\n";
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.Header().Set("Content-Length", std::to_string(body.size()));
    // The body is built for HEAD too, because its size is the Content-Length; it is dropped only
    // after being measured.
    if (r.Method() == "HEAD") body.clear();
  } else {
    if (r.Method() != "HEAD") body = readRange(content, 0, size);
    w.Header().Set("Content-Length", std::to_string(size));
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // With a Content-Encoding set, the length computed above is withdrawn and the answer leaves here
  // without one.
  if (!w.Header().Get("Content-Encoding").empty()) w.Header().Del("Content-Length");
  w.WriteHeader(code);
  if (!body.empty()) (void)w.Write(body);
}

// Uses its own name tables, so the text does not depend on the process locale. Sixty seconds after
// the epoch gives "Thu, 01 Jan 1970 00:01:00 GMT".
std::string FormatHTTPDate(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Tries three date forms in turn and accepts one only if it consumes the whole text. On false, out
// is left untouched.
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
      // The limits are pulled in by one second, so that converting secs to the clock's finer unit
      // cannot overflow at either edge.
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

}  // namespace httpd
