/*
 * Checks the text forms, both formatters and the duration parser through their public functions.
 * The tables pair an input with the exact text wanted, and a loop compares row by row with
 * EXPECT_EQ, so one wrong row does not hide the others. Durations are tested in both directions:
 * what DurationString writes is fed to ParseDuration, and a list of malformed texts must be
 * refused.
 */
#include "library/strs/strs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;

// Has a String method and no conversion to a text, so Arg takes it through the HasStringMethod
// constructor.
struct named {
  std::string String() const { return "NAMED"; }
};

TEST(Sprintf, VerbsAndTextForms) {
  // A default Error tests false, so Arg picks the Null kind for it and prints <nil>.
  errs::Error nullErr;
  errs::Error err = errs::New("boom");
  std::optional<int> none;
  struct row {
    std::string got, want;
  } rows[] = {
      {strs::Format("n=%d", 5), "n=5"},
      {strs::Format("%s|%v", "a", "b"), "a|b"},
      {strs::Format("%q", "a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\""},
      {strs::Format("%q", "привет"), "\"привет\""},
      {strs::Format("err=%v", err), "err=boom"},
      {strs::Format("err=%v", nullErr), "err=<nil>"},
      {strs::Format("%v", nullptr), "<nil>"},
      {strs::Format("%v", none), "<nil>"},
      {strs::Format("%v %v", true, 1.5), "true 1.5"},
      {strs::Format("%v", named{}), "NAMED"},
      {strs::Format("%v", 1500ms), "1.5s"},
      {strs::Format("100%%"), "100%"},
      {strs::Format("%d", "x"), "%!d(string=x)"},
      {strs::Format("%v %v", 1), "1 %!v(MISSING)"},
      {strs::Format("%v", 1, 2), "1%!(EXTRA int=2)"},
      {strs::Format("%d", uint64_t(18446744073709551615ULL)), "18446744073709551615"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

// In the last case the error is not a text but its neighbour is, and one text is enough to leave
// out the blank.
TEST(Sprint, BlanksOnlyBetweenNonTexts) {
  EXPECT_EQ(strs::Join("a", "b"), "ab");
  EXPECT_EQ(strs::Join(1, 2), "1 2");
  EXPECT_EQ(strs::Join("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(strs::Join("Internal server error", errs::New("x")), "Internal server errorx");
}

// The rows cover each unit below a second, zeros inside a fraction (1050us keeps the 0 in 1.05ms)
// and zero parts that must stay, as in 1h0m0s.
TEST(DurationString, ShortestForms) {
  struct row {
    std::chrono::nanoseconds d;
    const char* want;
  } rows[] = {
      {0ns, "0s"},         {15ms, "15ms"},          {1500ms, "1.5s"},          {123004ms, "2m3.004s"},
      {1h, "1h0m0s"},      {1500ns, "1.5µs"},       {999ns, "999ns"},          {-1500ms, "-1.5s"},
      {60s, "1m0s"},       {1050us, "1.05ms"},
  };
  for (const auto& r : rows) EXPECT_EQ(strs::DurationString(r.d), r.want) << r.want;
}

TEST(Formatter, ParsesPlaceholders) {
  struct row {
    const char* format;
    const char* want;
  } rows[] = {
      {"a${X}b", "a1b"},        // value in place
      {"a${Y}b", "ab"},         // absent name shows nothing
      {"a${X", "a${X"},         // no closing brace: literal
      {"}a${X}", "}a1"},        // brace before any placeholder is literal
      {"${}", "E"},             // empty name
      {"${ X }", ""},           // blanks belong to the name
      {"$X", "$X"},
  };
  std::map<std::string, strs::Arg, std::less<>> values = {{"X", strs::Arg(1)}, {"", strs::Arg("E")}};
  for (const auto& r : rows) EXPECT_EQ(strs::Formatter(r.format).Format(values), r.want) << r.format;
  EXPECT_EQ(strs::Formatter("${a}-${b}-${a}").Params(), (std::vector<std::string>{"a", "b", "a"}));
  // The name is present but holds a null, so <nil> appears, unlike the absent name above.
  std::map<std::string, strs::Arg, std::less<>> nulls = {{"X", strs::Arg(nullptr)}};
  EXPECT_EQ(strs::Formatter("${X}").Format(nulls), "<nil>");
}

// Every text DurationString writes reads back as the same duration.
TEST(Durations, WrittenTextsReadBack) {
  using namespace std::chrono;
  for (nanoseconds d : {nanoseconds(0), nanoseconds(1500), nanoseconds(milliseconds(15)),
                        nanoseconds(milliseconds(1500)), nanoseconds(minutes(2) + milliseconds(3004)),
                        nanoseconds(hours(1)), -nanoseconds(milliseconds(2))}) {
    std::string text = strs::DurationString(d);
    SCOPED_TRACE(text);
    auto [back, err] = strs::ParseDuration(text);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(back, d);
  }
  // In order: nothing at all, a number without a unit, an unknown unit, a dot without digits, and
  // an inner sign, which makes the first unit read as h-.
  for (const char* bad : {"", "5", "1x", ".s", "1h-2m"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(strs::ParseDuration(bad).err);
  }
}

}  // namespace
