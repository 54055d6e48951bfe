/*
 * Unwraps an instant that may be missing; the optional overload defers to the pointer one, which
 * supplies year 1.
 */
#include "schema/types.hpp"

namespace schema {

Timestamp::TimePoint ToTimeNil(const Timestamp* t) {
  if (t) return t->t;
  using namespace std::chrono;
  return time_point_cast<microseconds>(sys_days{year{1} / January / 1});
}

Timestamp::TimePoint ToTimeNil(const std::optional<Timestamp>& t) { return ToTimeNil(t ? &*t : nullptr); }

}  // namespace schema
