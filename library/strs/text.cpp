// Text forms: numbers, durations (both ways) and quoted texts.
#include <charconv>
#include <cstdlib>

#include "library/strs/strs.hpp"
#include "library/strs/strs_internal.hpp"

namespace strs {

namespace detail {

// The longest value, -9223372036854775808, takes 20 characters, so the buffer suffices and the
// error code of to_chars need not be read. No terminating zero is written; r.ptr marks the end.
void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Without a format argument to_chars gives the shortest text that reads back as the same double,
// so 1.5 stays 1.5.
void appendFloat(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace detail

using detail::appendUint;

namespace {

// Appends the fractional part of v/prec without trailing zeros and leaves
// the integer part in v.
void appendFrac(std::string& out, uint64_t& v, int prec) {
  // Digits come off the low end and go in at the front, starting with the first nonzero one. With
  // v = 1500 and prec = 3 the two zeros are skipped, out gets .5 and v is left as 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) {
    out.push_back('.');
    out += digits;
  }
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  bool neg = n < 0;
  // Negating the smallest int64_t would overflow, so n + 1 is negated and the 1 is added back
  // after the cast to unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    // Must run before appendUint, because it cuts u down to the integer part.
    appendFrac(frac, u, prec);
    if (neg) out.push_back('-');
    appendUint(out, u);
    out += frac;
    out += unit;
    return out;
  }
  // For 123004ms the fraction is .004 and u becomes 123, which splits into 3 seconds and 2
  // minutes; tail grows leftwards to 2m3.004s.
  std::string frac;
  appendFrac(frac, u, 9);
  uint64_t secs = u % 60;
  u /= 60;
  std::string tail;
  appendUint(tail, secs);
  tail += frac;
  tail += "s";
  if (u > 0) {
    // u still includes the hours here, so a whole hour writes 0m before the hours go in front:
    // 1h0m0s.
    uint64_t mins = u % 60;
    u /= 60;
    std::string m;
    appendUint(m, mins);
    tail = m + "m" + tail;
    if (u > 0) {
      std::string h;
      appendUint(h, u);
      tail = h + "h" + tail;
    }
  }
  if (neg) out.push_back('-');
  out += tail;
  return out;
}

void AppendQuote(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    // Multi-byte: copy a valid UTF-8 sequence, escape a stray byte.
    size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The lead byte sets the length, and the bound is tested before the continuation bytes are
    // read. 0xD0 asks for 2 bytes; as the last byte of the text it is written as \xd0.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; k++) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      i++;
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

errs::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // Kept because s is eaten from the front while the error texts show the whole input.
  std::string orig(s);
  auto bad = [&] { return errs::Result<std::chrono::nanoseconds>{{}, errs::New("invalid duration " + strs::Quote(orig))}; };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return {std::chrono::nanoseconds(0), {}};
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      i++;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        i++;
        digits = true;
      }
    }
    if (!digits) return bad();
    // strtold needs a terminated string, which a view does not promise, hence the copy.
    long double v = std::strtold(std::string(s.substr(0, i)).c_str(), nullptr);
    s.remove_prefix(i);
    // The unit runs up to the next digit or dot, so 1h30m adds 3600e9 and then 1800e9, while 1h-2m
    // yields the unknown unit h-.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else if (unit.empty()) return {{}, errs::New("missing unit in duration " + strs::Quote(orig))};
    else return {{}, errs::New("unknown unit " + strs::Quote(unit) + " in duration " + strs::Quote(orig))};
    total += v * scale;
  }
  // The sign is applied last, so the limit is on the magnitude. The cast then drops any part of a
  // nanosecond: 1.5ns gives 1.
  if (total > 9.2233720368547758e18L) return bad();
  auto ns = static_cast<int64_t>(total);
  return {std::chrono::nanoseconds(neg ? -ns : ns), {}};
}

}  // namespace strs
