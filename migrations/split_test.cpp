#include <gtest/gtest.h>

#include "migrations/migrations.hpp"

namespace migrations {
namespace {

TEST(SplitStatements, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"", V{}},
      {"a;b", V{"a", "b"}},
      {"a;b;", V{"a", "b"}},
      {"a;;b", V{"a", "", "b"}},
      {"a; \n", V{"a", " \n"}},                       // white space only: dropped later by the trim
      {"SELECT 'x\\;y'", V{"SELECT 'x;y'"}},           // escaped ";" stays, backslash dropped
      {"a\\\\;b", V{"a;b"}},                          // two backslashes: both dropped, flag still set
      {"a\\b", V{"ab"}},                              // escape of an ordinary character
      {"$$ x; y $$", V{"$$ x", " y $$"}},             // no quoting rules
      {"é;ü", V{"é", "ü"}},
      {std::string("a\xff;b", 4), V{"a\xEF\xBF\xBD", "b"}},  // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitStatements(c.in), c.want);
  }
}

}  // namespace
}  // namespace migrations
