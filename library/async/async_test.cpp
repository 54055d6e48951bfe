/*
 * Checks the service life cycle and groups on real threads: a loop runs at most once, errors land
 * in the start or the stop slot, and a group stops its members when one fails or the group is
 * stopped. Many cases use serving, whose loop signals at once and then waits for cancellation.
 * Sleeps of 20 ms give threads time to reach a state; other steps wait on events.
 */
#include "library/async/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A loop that signals started (unless told not to) and runs until cancelled.
async::ServiceLoop serving(std::atomic<int>* runs = nullptr, errs::Error stopErr = {}) {
  // runs is a plain pointer, so the counter must outlive the loop. stopErr is returned after
  // started is signalled and so counts as a stop failure.
  return [runs, stopErr](const ctx::Context& c, const async::Event& started) -> errs::Error {
    if (runs) (*runs)++;
    started.Signal();
    c.Wait();
    return stopErr;
  };
}

TEST(Service, StopBeforeStart) {
  std::atomic<int> runs{0};
  auto s = async::NewService(serving(&runs));
  auto stopped = s->Stop();
  EXPECT_TRUE(stopped.IsSet());
  EXPECT_TRUE(s->Started().IsSet());
  EXPECT_FALSE(s->StartError());
  EXPECT_FALSE(s->StopError());
  // The stop already used up the one start, so Start hands back a signalled event and launches
  // nothing.
  EXPECT_TRUE(s->Start().IsSet());
  EXPECT_TRUE(s->Stop().IsSet());
  // Gives a thread that was wrongly launched time to raise the counter.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 0);
}

TEST(Service, StartTwiceRunsOnce) {
  std::atomic<int> runs{0};
  auto s = async::NewService(serving(&runs));
  auto e1 = s->Start();
  auto e2 = s->Start();
  EXPECT_FALSE(s->StartAndWait());
  EXPECT_TRUE(e1.IsSet() && e2.IsSet());
  EXPECT_FALSE(s->StopAndWait());
  EXPECT_EQ(runs.load(), 1);
}

TEST(Service, LoopResultsLandInTheRightSlot) {
  auto failStart = async::NewService([](const ctx::Context&, const async::Event&) { return errs::New("no port"); });
  EXPECT_EQ(failStart->StartAndWait().Message(), "no port");
  EXPECT_FALSE(failStart->StopError());
  // Started is signalled a moment before Stopped, so the test waits instead of reading the flag.
  EXPECT_TRUE(failStart->Stopped().WaitFor(5s));

  // Returning without an error and without signalling still ends the wait for the start, with no
  // start error.
  auto quiet = async::NewService([](const ctx::Context&, const async::Event&) { return errs::Error(); });
  EXPECT_FALSE(quiet->StartAndWait());
  quiet->Stopped().Wait();

  auto failStop = async::NewService(serving(nullptr, errs::New("stop failed")));
  EXPECT_FALSE(failStop->StartAndWait());
  EXPECT_FALSE(failStop->StartError());
  EXPECT_EQ(failStop->StopAndWait().Message(), "stop failed");
}

TEST(Service, NullAndEmptyLoopsFault) {
  try {
    (void)async::NewService(std::vector<async::ServiceLoop>{});
    FAIL();
  } catch (const errs::Fault& f) {
    EXPECT_EQ(f.Text(), "async: empty service loops");
  }
  try {
    (void)async::NewService(std::vector<async::ServiceLoop>{serving(), nullptr});
    FAIL();
  } catch (const errs::Fault& f) {
    EXPECT_EQ(f.Text(), "async: nil service loop");
  }
}

TEST(Group, SecondMemberFailsToStart) {
  std::atomic<int> stopped{0};
  auto member = [&](errs::Error startErr) {
    return async::NewService([&stopped, startErr](const ctx::Context& c, const async::Event& started) -> errs::Error {
      if (startErr) return startErr;
      started.Signal();
      c.Wait();
      stopped++;
      return {};
    });
  };
  auto a = member({}), b = member(errs::New("b failed")), c = member({});
  auto g = async::NewService(async::Group({a, b, c}));
  EXPECT_EQ(g->StartAndWait().Message(), "b failed");
  g->Stopped().Wait();
  EXPECT_TRUE(a->Stopped().IsSet() && b->Stopped().IsSet() && c->Stopped().IsSet());
  // a and c reach the counter and b returns before it. c counts because the group starts the three
  // before it looks at the first result.
  EXPECT_EQ(stopped.load(), 2);
}

TEST(Group, StoppedWhileAMemberIsStarting) {
  // The second member never signals started; the first one's stop failure
  // becomes the group's start failure, since the group never started.
  auto slow = async::NewService([](const ctx::Context& c, const async::Event&) -> errs::Error {
    c.Wait();
    return {};
  });
  auto fine = async::NewService(serving(nullptr, errs::New("interrupted")));
  auto g = async::NewService(async::Group({fine, slow}));
  g->Start();
  std::this_thread::sleep_for(20ms);
  g->Stop().Wait();
  EXPECT_EQ(g->StartError().Message(), "interrupted");
  EXPECT_TRUE(fine->Stopped().IsSet());
  EXPECT_TRUE(slow->Stopped().IsSet());
}

TEST(Group, EmptyGroupAndMultiLoopService) {
  auto g = async::NewService(async::Group({}));
  EXPECT_FALSE(g->StartAndWait());
  EXPECT_FALSE(g->StopAndWait());

  auto two = async::NewService(std::vector<async::ServiceLoop>{serving(), serving(nullptr, errs::New("second"))});
  EXPECT_FALSE(two->StartAndWait());
  // The first member stops without an error, so the search goes on to the second one's.
  EXPECT_EQ(two->StopAndWait().Message(), "second");
}

TEST(Group, ConcurrentStartStop) {
  for (int i = 0; i < 20; i++) {
    std::vector<async::ServicePtr> members;
    for (int k = 0; k < 4; k++) members.push_back(async::NewService(serving()));
    auto g = async::NewService(async::Group(members));
    std::thread t1([&] { g->Start(); });
    std::thread t2([&] { g->Stop(); });
    t1.join();
    t2.join();
    g->Stopped().Wait();
    // If Stop won the race, the group's loop did not run and its members were never started.
    // Stopping them here signals their stopped events, so the waits end.
    for (auto& m : members) {
      m->Stop();
      m->Stopped().Wait();
    }
  }
}

}  // namespace
