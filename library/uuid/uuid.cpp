/*
 * Builds version 4 and version 1 UUIDs on one source of random bytes, getrandom. ReadRandom fills
 * the whole version 4 value, the node part of version 1 and the start value of the process-wide
 * counter that helps keep time-based ids apart. RandomUUID returns a failure of the source as an
 * error, while UUIDFromTime has no error result and passes it to errs::Panic.
 */
#include "library/uuid/uuid.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace uuid {

errs::Error ReadRandom(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    // One call may give fewer than n bytes or be interrupted by a signal, so p and n move on by
    // what arrived.
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errs::New(std::string("crypto/rand: ") + std::strerror(errno));
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

namespace {

uint32_t initialCounter() {
  uint8_t b[2];
  if (ReadRandom(b, 2)) return 0;
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8);
}

// Set at program start from two random bytes, the first as the low one.
std::atomic<uint32_t> clockSeq{initialCounter()};

}  // namespace

uint32_t ClockSequenceCounter() { return clockSeq.load(); }

std::string UUID::String() const {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[bytes[i] >> 4]);
    s.push_back(hex[bytes[i] & 15]);
  }
  return s;
}

errs::Result<UUID> RandomUUID() {
  UUID u;
  if (auto err = ReadRandom(u.bytes.data(), 16)) return {UUID{}, err};
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return {u, {}};
}

UUID UUIDFromTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t sub = ns % 1000000000;
  // Division rounds toward zero, so 1ns before 1970 gives sub = -1; this turns it into second -1
  // and 999999999.
  if (sub < 0) {
    sub += 1000000000;
    secs -= 1;
  }
  // Counts steps of 100ns from 1582-10-15, which lies 12219292800 seconds before 1970.
  uint64_t count = static_cast<uint64_t>((secs + 12219292800LL) * 10000000LL + sub / 100);
  UUID u;
  u.bytes[0] = static_cast<uint8_t>(count >> 24);
  u.bytes[1] = static_cast<uint8_t>(count >> 16);
  u.bytes[2] = static_cast<uint8_t>(count >> 8);
  u.bytes[3] = static_cast<uint8_t>(count);
  u.bytes[4] = static_cast<uint8_t>(count >> 40);
  u.bytes[5] = static_cast<uint8_t>(count >> 32);
  u.bytes[6] = static_cast<uint8_t>((count >> 56) & 0x0F);
  u.bytes[7] = static_cast<uint8_t>(count >> 48);
  // The atomic add gives concurrent callers different values, but only 14 bits survive the variant
  // mask below, so the sequence repeats after 16384 ids.
  uint32_t seq = clockSeq.fetch_add(1) + 1;
  u.bytes[8] = static_cast<uint8_t>(seq >> 8);
  u.bytes[9] = static_cast<uint8_t>(seq);
  if (auto err = ReadRandom(&u.bytes[10], 6)) {
    errs::Panic(err);
  }
  // The multicast bit marks the node as random, since a real network card address has it clear.
  u.bytes[10] |= 0x01;
  u.bytes[6] |= 0x10;
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

UUID TimeUUID() { return UUIDFromTime(std::chrono::system_clock::now()); }

}  // namespace uuid
