#include "library/json/json.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace {

struct Stamped {
  fields::Timestamp At;
  fields::Timestamp Seen;
  std::optional<fields::Timestamp> Maybe;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Named("At", "at"), self.At);
    v(fields::Named("Seen", "seen", fields::OmitEmpty), self.Seen);
    v(fields::Named("Maybe", "maybe", fields::OmitEmpty), self.Maybe);
  }
};

// The Timestamp hooks live in this namespace, not beside the type, so they
// must be found when a record holding one is decoded or tested for empty.
TEST(TimestampHooks, DecodeAndEmpty) {
  Stamped s;
  ASSERT_FALSE(json::Unmarshal(R"({"At":1500,"Seen":"x","Maybe":-2})", s));
  EXPECT_EQ(s.At.UnixMilli(), 1500);
  EXPECT_EQ(s.Seen.UnixMilli(), 0);
  ASSERT_TRUE(s.Maybe);
  EXPECT_EQ(s.Maybe->UnixMilli(), -2);

  EXPECT_TRUE(json::IsEmpty(fields::Timestamp{}));
  EXPECT_FALSE(json::IsEmpty(fields::Timestamp::FromUnixMilli(1)));
  EXPECT_EQ(json::Marshal(s), R"({"At":1500,"Maybe":-2})");
}

// Milliseconds past the years 1..9999 would overflow the clock or be refused
// by the database: the body is refused instead of storing a wrong time.
TEST(TimestampHooks, OutOfRangeRefused) {
  struct Case {
    const char* body;
    bool ok;
  };
  for (const Case& tc : std::initializer_list<Case>{
           {R"({"At":253402300799999})", true},
           {R"({"At":-62135596800000})", true},
           {R"({"At":253402300800000})", false},
           {R"({"At":-62135596800001})", false},
           {R"({"At":9223372036854775807})", false},
           {R"({"Maybe":-9223372036854775808})", false},
       }) {
    SCOPED_TRACE(tc.body);
    Stamped s;
    auto err = json::Unmarshal(tc.body, s);
    EXPECT_EQ(!err, tc.ok) << (err ? err.Message() : "");
  }
}

TEST(ParseFirst, ReadsOnlyTheFirstValue) {
  struct Case {
    const char* text;
    const char* want;  // serialized value, or null for an error
  };
  const Case cases[] = {
      {"5", "5"},           {" null ", "null"},  {"[1,2] [3]", "[1,2]"}, {R"({"a":1}x)", R"({"a":1})"},
      {"", nullptr},        {" \n", nullptr},    {"{", nullptr},         {R"({"a":1,})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [v, err] = json::ParseFirst(c.text);
    if (c.want) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(boost::json::serialize(v), c.want);
    } else {
      EXPECT_TRUE(err);
    }
  }
}

}  // namespace
