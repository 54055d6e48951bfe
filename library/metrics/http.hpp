#pragma once
// The HTTP families: requests by route pattern, method and status class,
// their duration by route, body bytes, requests in flight, open connections
// and requests refused before they reached a handler. The server calls these
// from its request path; each call is a few relaxed atomic adds.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "library/metrics/metrics.hpp"

namespace metrics {

class HTTP {
 public:
  // Route label slots; slot 0 is every request that matched no route, and
  // patterns past the last slot share it too, so label values stay bounded.
  static constexpr size_t kMaxRoutes = 64;
  static constexpr size_t kMethods = 8;  // GET HEAD POST PUT DELETE OPTIONS PATCH other
  static constexpr size_t kClasses = 5;  // 1xx..5xx
  static constexpr std::string_view kUnmatched = "unmatched";

  enum class Rejection { BadRequest, Unauthorized, Timeout, BodyTooLarge, HeadersTooLarge, Overloaded, Other, Count_ };

  HTTP();

  // The slot of a route pattern such as "/api/articles/article"; the same
  // pattern always gets the same slot. Set-up time only (takes a lock).
  uint32_t RouteSlot(std::string_view pattern);

  struct Timer {
    std::chrono::steady_clock::time_point start{};
    bool on = false;
  };
  // A request was read: one more in flight.
  Timer RequestStarted() {
    if (!Enabled()) return {};
    inFlight_.Add(0, 1);
    return {std::chrono::steady_clock::now(), true};
  }
  // Its answer is ready: counts it and its duration since RequestStarted.
  void RequestDone(const Timer& t, uint32_t route, std::string_view method, int status, uint64_t requestBytes,
                   uint64_t responseBytes);

  void ConnectionOpened() { connections_.Add(0, 1); }
  void ConnectionClosed() { connections_.Add(0, -1); }

  // A request answered by the server itself or refused by a check.
  void Rejected(Rejection why) {
    if (Enabled()) rejected_.Add(static_cast<size_t>(why), 1);
  }
  // The same by the status of the refusal (400, 401, 408, 413, 431, 503).
  void RejectedStatus(int status);

  static size_t MethodIndex(std::string_view method);
  void Collect(Writer& w) const;

 private:
  static constexpr size_t kBuckets = 14;
  std::mutex mu_;
  std::string routes_[kMaxRoutes];
  std::atomic<size_t> routeCount_{1};
  ShardedCells requests_{kMaxRoutes * kMethods * kClasses};
  ShardedCells durations_{kMaxRoutes * (kBuckets + 2)};  // buckets, +Inf, sum in ns
  ShardedCells bytes_{kMaxRoutes * 2};
  ShardedCells inFlight_{1};
  ShardedCells connections_{1};
  ShardedCells rejected_{static_cast<size_t>(Rejection::Count_)};
};

// The process-wide HTTP families (registered with Default() on first use).
HTTP& http();

// Counts one open connection for as long as it lives.
class ConnectionGauge {
 public:
  ConnectionGauge() { http().ConnectionOpened(); }
  ~ConnectionGauge() { http().ConnectionClosed(); }
  ConnectionGauge(const ConnectionGauge&) = delete;
  ConnectionGauge& operator=(const ConnectionGauge&) = delete;
};

}  // namespace metrics
