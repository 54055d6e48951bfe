/*
 * Checks that the guard's function runs exactly once per scope, whether the scope ends by an early
 * return, a normal return or an exception.
 */
#include "library/scope/scope.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(ScopeExitTest, RunsOnEveryWayOut) {
  int runs = 0;
  auto leave = [&](bool early) {
    scope::Exit count{[&] { ++runs; }};
    if (early) return 1;
    return 2;
  };
  EXPECT_EQ(leave(true), 1);
  EXPECT_EQ(leave(false), 2);
  EXPECT_EQ(runs, 2);
  EXPECT_THROW(
      {
        scope::Exit count{[&] { ++runs; }};
        throw std::runtime_error("out");
      },
      std::runtime_error);
  EXPECT_EQ(runs, 3);
}

}  // namespace
