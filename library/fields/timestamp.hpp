#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace fields {

// A point in time with microsecond precision (PostgreSQL's), UTC based.
// JSON form: integer milliseconds since the epoch.
struct Timestamp {
  using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;
  TimePoint t{};
  // 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z: the instants every
  // form of a Timestamp (JSON, SQL text, the clock) can hold.
  static constexpr int64_t MinUnixMilli = -62135596800000;
  static constexpr int64_t MaxUnixMilli = 253402300799999;

  static Timestamp FromUnixMilli(int64_t ms) { return {TimePoint(std::chrono::milliseconds(ms))}; }
  static Timestamp Now() {
    return {std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now())};
  }
  int64_t UnixMilli() const {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  int64_t UnixMicro() const { return t.time_since_epoch().count(); }
  // 2024-03-05 07:08:09.123 +0300 MSK (local zone).
  std::string String() const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

}  // namespace fields
