#pragma once
// UUIDs: random (version 4) and time-based (version 1, random node).
#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "library/errs/errs.hpp"

namespace uuid {

struct UUID {
  std::array<uint8_t, 16> bytes{};
  // 36 lower-case characters, dashes at 8, 13, 18 and 23.
  std::string String() const;
};

errs::Result<UUID> RandomUUID();
UUID TimeUUID();
UUID UUIDFromTime(std::chrono::system_clock::time_point t);

// The process-wide clock sequence counter (for tests).
uint32_t ClockSequenceCounter();

// Fills buf from the system's cryptographic random source.
errs::Error ReadRandom(void* buf, size_t n);

}  // namespace uuid
