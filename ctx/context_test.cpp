/*
 * Checks request contexts from the outside: values and IDs along a chain, cancellation, deadlines,
 * and deriving children while another thread cancels their root. The tests build short chains and
 * read them back through Done, Err, Value and ID. Calls to Wait have no time limit, so a lost
 * cancellation shows up as a hang, not as a failed check.
 */
#include "ctx/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Context, ValuesAndIDs) {
  ctx::Context root;
  EXPECT_EQ(root.ID(), "");
  auto c = ctx::New(root);
  EXPECT_EQ(c.ID().size(), 36u);
  // The newer "id" link hides the one New added, and the lookup passes over the "ua" link to reach
  // it.
  auto d = c.WithID("x").WithValue("ua", "curl");
  EXPECT_EQ(d.ID(), "x");
  EXPECT_EQ(c.ID().size(), 36u);  // the parent keeps its own
  ASSERT_NE(d.Value("ua"), nullptr);
  EXPECT_EQ(*d.Value("ua"), "curl");
  EXPECT_EQ(d.Value("ip"), nullptr);
  EXPECT_NE(ctx::New(root).ID(), c.ID());
}

TEST(Context, NewIDsAreDistinctVersion4UUIDs) {
  // Past one batch of random bytes, so that the refill is exercised.
  std::set<std::string> seen;
  for (int k = 0; k < 1000; ++k) {
    std::string id = ctx::NewID();
    ASSERT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 (8+1+4+1) opens the third group and holds the version.
    // Index 19 opens the fourth, whose top two bits are 10, hence 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(Context, CancellationPropagatesAndRunsCallbacks) {
  auto [parent, cancel] = ctx::Context::Background().WithCancel();
  auto child = parent.WithValue("k", "v");
  auto [grandchild, cancel2] = child.WithCancel();
  std::atomic<int> calls{0};
  auto reg = grandchild.OnCancel([&] { calls++; });
  // Adds 100 so that the total tells the callbacks apart: 1 means only reg's ran, 101 that the
  // dropped one ran too.
  auto dropped = grandchild.OnCancel([&] { calls += 100; });
  dropped.Reset();
  EXPECT_FALSE(grandchild.Done());
  std::thread t([&] { grandchild.Wait(); });
  cancel();
  t.join();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), errs::ErrCanceled);
  EXPECT_EQ(calls.load(), 1);
  // Registering on a cancelled context runs the callback at once.
  auto late = grandchild.OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  cancel2();  // idempotent
  EXPECT_EQ(grandchild.Err(), errs::ErrCanceled);
}

TEST(Context, DeadlinesExpire) {
  auto [c, cancel] = ctx::Context::Background().WithTimeout(30ms);
  ASSERT_TRUE(c.Deadline().has_value());
  EXPECT_FALSE(c.Done());
  EXPECT_TRUE(c.WaitFor(2s));
  EXPECT_EQ(c.Err(), errs::ErrDeadlineExceeded);
  EXPECT_TRUE(errs::IsCancellation(errs::Wrap(c.Err(), "wrapped")));
  // A child made of a cancelled parent is cancelled at once, with its reason.
  auto [d, cancel2] = c.WithCancel();
  EXPECT_EQ(d.Err(), errs::ErrDeadlineExceeded);
  // An early cancel wins over the deadline.
  auto [e, cancel3] = ctx::Context::Background().WithTimeout(10s);
  cancel3();
  EXPECT_EQ(e.Err(), errs::ErrCanceled);
}

TEST(Context, ConcurrentCancelAndDerive) {
  auto [root, cancel] = ctx::Context::Background().WithCancel();
  std::vector<std::thread> threads;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, r = root] {
      for (int k = 0; k < 200; k++) {
        auto [c, cf] = r.WithCancel();
        // Earlier children are dropped without being cancelled. The last one waits for the root,
        // so each thread adds exactly one, even if it derives that child after the cancel.
        if (k == 199) {
          c.Wait();
          cancelled++;
        }
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(cancelled.load(), 8);
}

}  // namespace
