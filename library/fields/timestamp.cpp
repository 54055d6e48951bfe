/*
 * Formats a Timestamp as local time, with a fraction only when the microseconds are not zero.
 */
#include "library/fields/timestamp.hpp"

#include <cstdio>
#include <ctime>

namespace fields {

std::string Timestamp::String() const {
  int64_t us = UnixMicro();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  // Division truncates toward zero, so before the epoch a second is borrowed: -1 us becomes secs
  // -1, frac 999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t wholeSecs = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&wholeSecs, &tm);
  char buf[96];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  // Trailing zeros go, so 120000 prints as .12; a nonzero digit always stops the trimming.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  n = std::strftime(buf, sizeof buf, " %z %Z", &tm);
  out.append(buf, n);
  return out;
}

}  // namespace fields
