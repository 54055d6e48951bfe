/*
 * Checks the printed layout of both kinds of UUID, the counter in time-based ones and how the
 * clock value is split over the first three groups.
 */
#include "library/uuid/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

void expectLayout(const std::string& s, char version) {
  ASSERT_EQ(s.size(), 36u);
  for (size_t i = 0; i < s.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(s[i], '-');
    } else {
      EXPECT_TRUE((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f')) << s;
    }
  }
  // Position 14 opens the third group and holds the version; position 19 opens the fourth, where
  // the variant bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(s[14], version);
  EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
}

TEST(UUID, RandomAndTimeLayouts) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    auto [u, err] = uuid::RandomUUID();
    ASSERT_FALSE(err);
    expectLayout(u.String(), '4');
    seen.insert(u.String());
    expectLayout(uuid::TimeUUID().String(), '1');
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UUID, ClockSequenceIsConsecutive) {
  auto a = uuid::TimeUUID();
  auto b = uuid::TimeUUID();
  auto seq = [](const uuid::UUID& u) { return ((u.bytes[8] & 0x3F) << 8) | u.bytes[9]; };
  // Masked to 14 bits so that 0x3FFF followed by 0 passes.
  EXPECT_EQ((seq(a) + 1) & 0x3FFF, seq(b));
}

TEST(UUID, TimeFieldsFollowTheClock) {
  // 1970-01-01 is 0x01B21DD213814000 intervals after 1582-10-15.
  auto u = uuid::UUIDFromTime(std::chrono::system_clock::time_point{});
  // The low 32 bits come first, then 1DD2, then 01B2 with the version in its top digit: 11b2.
  EXPECT_EQ(u.String().substr(0, 18), "13814000-1dd2-11b2");
  EXPECT_EQ(u.bytes[10] & 1, 1);
}

}  // namespace
