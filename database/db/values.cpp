/*
 * Rewrites SQL with named parameters into numbered SQL, writes timestamps and bigint arrays in the
 * text form the server reads, and parses such texts back. The templates Arg and Scan call these
 * functions once the C++ type has picked the form. The parsers return an error for text they
 * cannot take, and no function keeps state between calls. Scan replaces a timestamp or array
 * parser's error with scanBad, so the message names the column.
 */
#include "database/db/values.hpp"

#include <chrono>
#include <cstdio>

#include "library/strs/strs.hpp"

namespace db {

namespace {

// The dot belongs to a name, so ":a.b" is one name and not "a" followed by ".b".
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         static_cast<unsigned char>(c) >= 0x80;  // letters beyond ASCII
}

// Reads exactly n decimal digits at pos. The bounds check lets callers pass a position at the end
// of the text, and out is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t k = pos; k < pos + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// A name's number is its place in names, so the parameters must be bound in that same order. "a =
// :id OR b = :id" becomes "a = $1 OR b = $2" with names id, id.
NamedQuery Rewrite(std::string_view sql) {
  NamedQuery q;
  q.sql.reserve(sql.size() + 8);
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c != ':') {
      q.sql.push_back(c);
      ++i;
      continue;
    }
    // Tested before the name scan, or the second colon would start a name. A cast therefore needs
    // four colons in the source: "x::::bigint" comes out as "x::bigint".
    if (i + 1 < sql.size() && sql[i + 1] == ':') {
      q.sql.push_back(':');
      i += 2;
      continue;
    }
    size_t start = i + 1, end = start;
    while (end < sql.size() && isNameChar(sql[end])) ++end;
    // A colon with no name after it stays in the SQL as it is.
    if (end == start) {
      q.sql.push_back(':');
      ++i;
      continue;
    }
    q.names.emplace_back(sql.substr(start, end - start));
    q.sql.push_back('$');
    q.sql += std::to_string(q.names.size());
    i = end;
  }
  return q;
}

errs::Error missingName(std::string_view name) {
  return strs::Errorf("could not find name %s in the argument", name);
}

std::string FormatTimestamp(const fields::Timestamp& t) {
  using namespace std::chrono;
  auto us = t.t.time_since_epoch();
  // floor goes to the earlier day even before 1970, so the rest is never negative: one microsecond
  // before the epoch is the previous day at 23:59:59.999999.
  auto day = floor<days>(t.t);
  year_month_day ymd{day};
  auto rest = duration_cast<microseconds>(t.t - day);
  hh_mm_ss<microseconds> hms{rest};
  char buf[64];
  int y = static_cast<int>(ymd.year());
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06lld%s", y < 0 ? -y + 1 : y,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()),
                y <= 0 ? " BC" : "");
  (void)us;
  return buf;
}

// An empty list gives "{}", which is an empty array and not NULL.
std::string FormatInt8Array(const std::vector<int64_t>& v) {
  std::string out = "{";
  for (size_t k = 0; k < v.size(); ++k) {
    if (k) out.push_back(',');
    out += std::to_string(v[k]);
  }
  out.push_back('}');
  return out;
}

// "YYYY-MM-DD HH:MM:SS[.ffffff][+HH[:MM[:SS]]][ BC]"; an offset (timestamptz)
// is taken out so the result is the instant.
errs::Error ParseTimestamp(std::string_view s, fields::Timestamp& out) {
  using namespace std::chrono;
  auto bad = [&] { return strs::Errorf("cannot parse %q as a timestamp", std::string(s)); };
  // The year may have more than four digits, so its end is found by the first dash rather than by
  // a fixed width.
  size_t dash = s.find('-', 1);
  if (dash == std::string_view::npos) return bad();
  int year = 0, mon = 0, day = 0, hh = 0, mm = 0, ss = 0;
  if (!digits(s, 0, dash, year)) return bad();
  size_t p = dash;
  // From the dash, "-MM-DD HH:MM:SS" is 15 characters, so this one size check covers each fixed
  // index below.
  if (s.size() < p + 15 || s[p] != '-' || !digits(s, p + 1, 2, mon) || s[p + 3] != '-' ||
      !digits(s, p + 4, 2, day) || s[p + 6] != ' ' || !digits(s, p + 7, 2, hh) || s[p + 9] != ':' ||
      !digits(s, p + 10, 2, mm) || s[p + 12] != ':' || !digits(s, p + 13, 2, ss)) {
    return bad();
  }
  p += 15;
  int64_t micros = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    int n = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits past the sixth are read but dropped, so the fraction is cut and not rounded.
      if (n < 6) {
        micros = micros * 10 + (s[p] - '0');
        ++n;
      }
      ++p;
    }
    // Pads a short fraction to microseconds: ".5" is read as 5 and becomes 500000.
    for (; n < 6; ++n) micros *= 10;
  }
  int64_t offset = 0;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!digits(s, p + 1, 2, oh)) return bad();
    p += 3;
    if (p < s.size() && s[p] == ':') {
      if (!digits(s, p + 1, 2, om)) return bad();
      p += 3;
      if (p < s.size() && s[p] == ':') {
        if (!digits(s, p + 1, 2, os)) return bad();
        p += 3;
      }
    }
    // The sign covers minutes and seconds too. "+05:30" gives 19800, and subtracting it below
    // turns 12:00 into 06:30 UTC.
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  // The calendar type has a year 0, which is 1 BC, so 2 BC becomes -1.
  if (s.substr(p) == " BC") {
    year = 1 - year;
    p = s.size();
  }
  if (p != s.size()) return bad();
  year_month_day ymd{std::chrono::year(year), month(static_cast<unsigned>(mon)), std::chrono::day(static_cast<unsigned>(day))};
  // Refuses dates that do not exist, such as February 30. out is still untouched here, as on each
  // earlier error.
  if (!ymd.ok()) return bad();
  sys_days d{ymd};
  out.t = time_point_cast<microseconds>(d) + hours(hh) + minutes(mm) + seconds(ss) + microseconds(micros) -
          seconds(offset);
  return {};
}

// Takes one-dimensional arrays of plain numbers. "{}" gives an empty list, and out may hold the
// elements read before an error.
errs::Error ParseInt8Array(std::string_view s, std::vector<int64_t>& out) {
  out.clear();
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return errs::New("not an array");
  std::string_view body = s.substr(1, s.size() - 2);
  while (!body.empty()) {
    size_t comma = body.find(',');
    std::string_view item = body.substr(0, comma);
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    // The whole item must be a number, so a NULL element is an error here.
    if (ec != std::errc() || ptr != item.data() + item.size()) return errs::New("bad array element");
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    body.remove_prefix(comma + 1);
  }
  return {};
}

// The prefix picks the format: a backslash and x mean hex pairs, and other text is read as
// escapes.
errs::Error DecodeBytea(std::string_view s, std::string& out) {
  out.clear();
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
    // An even number of hex digits is what lets the loop below read s[k + 1] without a further
    // check.
    if ((s.size() - 2) % 2) return errs::New("bad bytea");
    out.reserve((s.size() - 2) / 2);
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (size_t k = 2; k < s.size(); k += 2) {
      int hi = hex(s[k]), lo = hex(s[k + 1]);
      if (hi < 0 || lo < 0) return errs::New("bad bytea");
      out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return {};
  }
  // The old escape format.
  for (size_t k = 0; k < s.size(); ++k) {
    if (s[k] != '\\') {
      out.push_back(s[k]);
    } else if (k + 1 < s.size() && s[k + 1] == '\\') {
      out.push_back('\\');
      ++k;
    } else if (k + 3 < s.size()) {
      out.push_back(static_cast<char>((s[k + 1] - '0') * 64 + (s[k + 2] - '0') * 8 + (s[k + 3] - '0')));
      k += 3;
    } else {
      // A backslash needs a second one or three more characters after it; a text that ends sooner
      // is refused.
      return errs::New("bad bytea");
    }
  }
  return {};
}

// Used by Scan for destinations that have no way to hold NULL; an optional destination takes it
// instead.
errs::Error scanNull(const Cell& c, std::string_view want) {
  return strs::Errorf("sql: Scan error on column %q: converting NULL to %s is unsupported", std::string(c.column),
                      want);
}

// Only the first 64 bytes of the cell are quoted, which keeps a large value from filling the
// message.
errs::Error scanBad(const Cell& c, std::string_view want) {
  return strs::Errorf("sql: Scan error on column %q: cannot convert %q to %s", std::string(c.column),
                      std::string(c.text.substr(0, 64)), want);
}

}  // namespace db
