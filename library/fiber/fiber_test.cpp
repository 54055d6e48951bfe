#include "library/fiber/fiber.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <boost/asio/executor_work_guard.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// An event loop on its own thread, like a listener's.
struct loop {
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread th{[this] { ioc.run(); }};
  ~loop() {
    work.reset();
    th.join();
  }
};

struct pipeFds {
  int fd[2];
  pipeFds() { EXPECT_EQ(::pipe(fd), 0); }
  ~pipeFds() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

TEST(FiberLaneTest, WaitingTasksLeaveTheThreadToOthers) {
  // Every task waits on its own pipe, which only the last task writes: the
  // lane finishes only if a waiting task does not hold the thread.
  constexpr int kTasks = 8;
  std::vector<pipeFds> pipes(kTasks);
  std::atomic<int> done{0};
  std::promise<void> all;
  std::thread::id laneThread;
  {
    loop l;
    fiber::Lane lane(l.ioc, kTasks, 0);
    for (int k = 0; k < kTasks; ++k) {
      ASSERT_TRUE(lane.TrySubmit([&, k] {
        EXPECT_TRUE(fiber::Active());
        if (k == kTasks - 1) {
          laneThread = std::this_thread::get_id();
          for (auto& p : pipes) ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
        } else {
          EXPECT_EQ(fiber::Poll(pipes[k].fd[0], false, -1ms), 1);
          EXPECT_EQ(std::this_thread::get_id(), laneThread);
        }
        if (++done == kTasks) all.set_value();
      }));
    }
    ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(done, kTasks);
  EXPECT_FALSE(fiber::Active());
}

TEST(FiberLaneTest, TimeoutsSleepsAndFaults) {
  loop l;
  fiber::Lane lane(l.ioc, 2, 0);
  pipeFds p;
  std::promise<std::vector<int>> out;
  ASSERT_TRUE(lane.TrySubmit([] { throw std::runtime_error("a task's own fault"); }));
  ASSERT_TRUE(lane.TrySubmit([&] {
    std::vector<int> r;
    auto t0 = std::chrono::steady_clock::now();
    r.push_back(fiber::Poll(p.fd[0], false, 20ms));  // nothing to read: times out
    r.push_back(fiber::Poll(p.fd[1], true, 1000ms));  // room to write: ready at once
    fiber::Sleep(10ms);
    r.push_back(std::chrono::steady_clock::now() - t0 >= 30ms);
    r.push_back(fiber::Poll(-1, false, 10ms));  // not a descriptor
    out.set_value(r);
  }));
  auto f = out.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<int>{0, 1, 1, -1}));
  // Outside a fiber the same calls block the caller.
  EXPECT_EQ(fiber::Poll(p.fd[0], false, 10ms), 0);
  EXPECT_EQ(fiber::Poll(p.fd[1], true, 10ms), 1);
}

TEST(FiberLaneTest, AParkedFiberGoesOnWhenWokenOrAtItsTimeout) {
  loop l;
  fiber::Lane lane(l.ioc, 2, 0);
  fiber::Parking parking;
  std::promise<std::vector<int>> out;
  std::vector<int> r;
  ASSERT_TRUE(lane.TrySubmit([&] {
    auto t0 = std::chrono::steady_clock::now();
    r.push_back(parking.Park(20ms));  // nobody wakes it
    r.push_back(std::chrono::steady_clock::now() - t0 >= 20ms);
    r.push_back(parking.Park(10s));  // woken by the second task
    r.push_back(std::chrono::steady_clock::now() - t0 < 5s);
    out.set_value(r);
  }));
  ASSERT_TRUE(lane.TrySubmit([&] {
    fiber::Sleep(40ms);
    parking.Wake();
    parking.Wake();  // twice: still one resumption
  }));
  auto f = out.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<int>{0, 1, 1, 1}));
  parking.Wake();  // none parked: nothing
}

TEST(FiberLaneTest, ConcurrencyAndQueueAreBounded) {
  loop l;
  constexpr size_t kConcurrency = 3, kQueued = 4;
  fiber::Lane lane(l.ioc, kConcurrency, kQueued);
  const int total = static_cast<int>(kConcurrency + kQueued);
  std::vector<pipeFds> gates(total);
  std::atomic<int> running{0}, most{0}, finished{0};
  std::promise<void> all;
  for (int k = 0; k < total; ++k) {
    ASSERT_TRUE(lane.TrySubmit([&, &gate = gates[k]] {
      int now = ++running;
      for (int m = most; m < now && !most.compare_exchange_weak(m, now);) {
      }
      char c;
      EXPECT_EQ(fiber::Poll(gate.fd[0], false, -1ms), 1);
      EXPECT_EQ(::read(gate.fd[0], &c, 1), 1);
      --running;
      if (++finished == total) all.set_value();
    }));
  }
  EXPECT_FALSE(lane.TrySubmit([] {}));  // running and queued are full
  for (int k = 0; k < 1000 && running < static_cast<int>(kConcurrency); ++k) std::this_thread::sleep_for(1ms);
  for (auto& gate : gates) ASSERT_EQ(::write(gate.fd[1], "x", 1), 1);
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(most, static_cast<int>(kConcurrency));
  // Finished tasks free their places.
  std::promise<void> again;
  ASSERT_TRUE(lane.TrySubmit([&] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

TEST(FiberLaneTest, AWatchKeepsItsDescriptorBetweenWaits) {
  auto watch = std::make_unique<fiber::Watch>();
  auto p = std::make_unique<pipeFds>();
  std::promise<std::vector<int>> out;
  {
    loop l;
    fiber::Lane lane(l.ioc, 1, 0);
    ASSERT_TRUE(lane.TrySubmit([&] {
      std::vector<int> r;
      char c;
      for (int k = 0; k < 3; ++k) {
        // Bytes already there before the wait are seen: the registration is re-armed.
        EXPECT_EQ(::write(p->fd[1], "x", 1), 1);
        r.push_back(fiber::Poll(p->fd[0], false, 1000ms, watch.get()));
        EXPECT_EQ(::read(p->fd[0], &c, 1), 1);
      }
      r.push_back(fiber::Poll(p->fd[0], false, 10ms, watch.get()));  // drained: times out
      // A new descriptor, likely under the same number once the old one is forgotten.
      watch->Reset();
      p = std::make_unique<pipeFds>();
      EXPECT_EQ(::write(p->fd[1], "y", 1), 1);
      r.push_back(fiber::Poll(p->fd[0], false, 1000ms, watch.get()));
      out.set_value(r);
    }));
    auto f = out.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), (std::vector<int>{1, 1, 1, 0, 1}));
  }
  // The lane and its loop went first; the watch is let go afterwards.
  watch.reset();
}

// Whether any epoll set of this process holds fd (from /proc/self/fdinfo).
bool inAnEpollSet(int fd) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(e.path());
    std::string word;
    while (in >> word) {
      int target = -1;
      if (word == "tfd:" && in >> target && target == fd) return true;
    }
  }
  return false;
}

TEST(FiberLaneTest, AWaitOffTheLaneTakesTheDescriptorOutOfItsLoop) {
  fiber::Watch watch;
  pipeFds p;
  loop l;
  fiber::Lane lane(l.ioc, 1, 0);
  // A byte written, then waited for on a fiber of the lane.
  auto waitOnFiber = [&] {
    // Shared: a fiber late past the wait below still finds its promise.
    auto done = std::make_shared<std::promise<int>>();
    if (!lane.TrySubmit([&, done] {
          EXPECT_EQ(::write(p.fd[1], "x", 1), 1);
          done->set_value(fiber::Poll(p.fd[0], false, 1000ms, &watch));
        })) {
      return -2;
    }
    auto f = done->get_future();
    return f.wait_for(10s) == std::future_status::ready ? f.get() : -3;
  };
  EXPECT_EQ(waitOnFiber(), 1);
  EXPECT_TRUE(inAnEpollSet(p.fd[0]));
  // A worker thread now waits on it: the loop must not wake for what arrives.
  EXPECT_EQ(fiber::Poll(p.fd[0], false, 1000ms, &watch), 1);
  EXPECT_FALSE(inAnEpollSet(p.fd[0]));
  char c;
  EXPECT_EQ(::read(p.fd[0], &c, 1), 1);
  // Back on a fiber, it is registered again.
  EXPECT_EQ(waitOnFiber(), 1);
  EXPECT_TRUE(inAnEpollSet(p.fd[0]));
  watch.Reset();
}

}  // namespace
