/*
 * Counts HTTP traffic by route, method, status class and duration, and writes the totals at scrape
 * time. A route pattern is first turned into a slot number by RouteSlot; RequestDone then uses
 * that number to find its cells in flat arrays, and Collect walks the same arrays with the same
 * index formulas, so the two must change together. Slot 0 collects requests without a usable slot
 * of their own. http() creates the shared instance and registers its Collect.
 */
#include "library/metrics/http.hpp"

namespace metrics {

namespace {

// Upper bounds in seconds: sub-millisecond answers up to slow imports.
const Buckets kDurationBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                 0.1,    0.25,  0.5,    1,     2.5,   5,     10};
// MethodIndex returns positions in this list, so reordering it would mislabel the counts.
constexpr std::string_view kMethodNames[HTTP::kMethods] = {"GET",     "HEAD",  "POST", "PUT", "DELETE",
                                                           "OPTIONS", "PATCH", "other"};
constexpr std::string_view kClassNames[HTTP::kClasses] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
// Indexed by the numeric value of Rejection, so the order must follow that enum, with one name for
// each value below Count_.
constexpr std::string_view kRejectionNames[] = {"bad_request",       "unauthorized", "timeout", "body_too_large",
                                                "headers_too_large", "overloaded",   "other"};

}  // namespace

HTTP::HTTP() { routes_[0] = kUnmatched; }

// Returns the same slot when a pattern is registered again. Once the table is full, new patterns
// share slot 0 instead of failing. Names are only appended, so a slot number stays valid.
uint32_t HTTP::RouteSlot(std::string_view pattern) {
  std::lock_guard lock(mu_);
  // Relaxed is enough here, since the count changes only under the mutex held by this call.
  size_t n = routeCount_.load(std::memory_order_relaxed);
  for (size_t i = 1; i < n; ++i) {
    if (routes_[i] == pattern) return static_cast<uint32_t>(i);
  }
  if (n >= kMaxRoutes) return 0;
  routes_[n] = std::string(pattern);
  // Published after the name is written: a scrape reads only complete slots.
  routeCount_.store(n + 1, std::memory_order_release);
  return static_cast<uint32_t>(n);
}

// Choosing by length first leaves at most two comparisons. The match is case-sensitive, so "get"
// falls through to 7, "other".
size_t HTTP::MethodIndex(std::string_view m) {
  switch (m.size()) {
    case 3:
      if (m == "GET") return 0;
      if (m == "PUT") return 3;
      break;
    case 4:
      if (m == "POST") return 2;
      if (m == "HEAD") return 1;
      break;
    case 5:
      if (m == "PATCH") return 6;
      break;
    case 6:
      if (m == "DELETE") return 4;
      break;
    case 7:
      if (m == "OPTIONS") return 5;
      break;
  }
  return 7;
}

void HTTP::RequestDone(const Timer& t, uint32_t route, std::string_view method, int status, uint64_t requestBytes,
                       uint64_t responseBytes) {
  // A timer that is not on changes no counter, the in-flight gauge included.
  if (!t.on) return;
  auto elapsed = std::chrono::steady_clock::now() - t.start;
  inFlight_.Add(0, -1);
  // Keeps the index calculations below within the arrays.
  if (route >= kMaxRoutes) route = 0;
  // 404 gives 404 / 100 - 1 = 3, "4xx". A status outside 100 to 599 is counted as "5xx".
  size_t cls = status >= 100 && status < 600 ? static_cast<size_t>(status / 100 - 1) : 4;
  // With 8 methods and 5 classes, a POST on route 2 answered with 404 lands in cell (2 * 8 + 2) *
  // 5 + 3 = 93.
  requests_.Add((route * kMethods + MethodIndex(method)) * kClasses + cls, 1);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  double seconds = static_cast<double>(ns) / 1e9;
  // Finds the first bound that is not below the time: 3 ms passes 0.0005, 0.001 and 0.0025 and
  // stops at index 3, 0.005. A time equal to a bound belongs to it, and one above 10 s ends in the
  // extra cell at kBuckets.
  size_t b = 0;
  while (b < kBuckets && seconds > kDurationBounds[b]) ++b;
  // Each route owns kBuckets + 2 cells: one per bound, one for slower requests and one for the
  // summed time, kept in whole nanoseconds and divided by 1e9 in Collect.
  size_t base = route * (kBuckets + 2);
  durations_.Add(base + b, 1);
  durations_.Add(base + kBuckets + 1, ns);
  bytes_.Add(route * 2, static_cast<int64_t>(requestBytes));
  bytes_.Add(route * 2 + 1, static_cast<int64_t>(responseBytes));
}

// Statuses without a reason of their own are counted as Other, so no refusal is dropped.
void HTTP::RejectedStatus(int status) {
  switch (status) {
    case 400: return Rejected(Rejection::BadRequest);
    case 401: return Rejected(Rejection::Unauthorized);
    case 408: return Rejected(Rejection::Timeout);
    case 413: return Rejected(Rejection::BodyTooLarge);
    case 431: return Rejected(Rejection::HeadersTooLarge);
    case 503: return Rejected(Rejection::Overloaded);
    default: return Rejected(Rejection::Other);
  }
}

void HTTP::Collect(Writer& w) const {
  // Pairs with the release store in RouteSlot: the names of all slots below this count are fully
  // written and can be read without the mutex. A route added during the scrape appears in the next
  // one.
  size_t routes = routeCount_.load(std::memory_order_acquire);
  w.Family("knowledgebase_http_requests_total", "HTTP requests answered, by route pattern, method and status class.",
           "counter");
  for (size_t r = 0; r < routes; ++r) {
    for (size_t m = 0; m < kMethods; ++m) {
      for (size_t c = 0; c < kClasses; ++c) {
        int64_t v = requests_.Sum((r * kMethods + m) * kClasses + c);
        // Unused combinations are skipped; with 8 methods and 5 classes each route would otherwise
        // write 40 lines, mostly zeros.
        if (v == 0) continue;
        w.SampleInt("knowledgebase_http_requests_total",
                    {{"route", routes_[r]}, {"method", kMethodNames[m]}, {"code", kClassNames[c]}}, v);
      }
    }
  }
  w.Family("knowledgebase_http_request_duration_seconds",
           "Time from a request being read to its answer being ready, by route pattern.", "histogram");
  for (size_t r = 0; r < routes; ++r) {
    size_t base = r * (kBuckets + 2);
    std::vector<int64_t> counts(kBuckets + 1);
    int64_t total = 0;
    // Each cell holds the requests of its own bucket alone, so their sum is the request count; a
    // route with none is left out.
    for (size_t b = 0; b <= kBuckets; ++b) total += counts[b] = durations_.Sum(base + b);
    if (total == 0) continue;
    double sum = static_cast<double>(durations_.Sum(base + kBuckets + 1)) / 1e9;
    w.Histogram("knowledgebase_http_request_duration_seconds", {{"route", routes_[r]}}, kDurationBounds, counts, sum);
  }
  w.Family("knowledgebase_http_request_body_bytes_total", "Bytes of request bodies read, by route pattern.",
           "counter");
  for (size_t r = 0; r < routes; ++r) {
    // Slot 0 is written even at zero, so the family has a sample before any traffic arrives.
    if (int64_t v = bytes_.Sum(r * 2); v > 0 || r == 0) {
      w.SampleInt("knowledgebase_http_request_body_bytes_total", {{"route", routes_[r]}}, v);
    }
  }
  w.Family("knowledgebase_http_response_body_bytes_total", "Bytes of response bodies written, by route pattern.",
           "counter");
  for (size_t r = 0; r < routes; ++r) {
    if (int64_t v = bytes_.Sum(r * 2 + 1); v > 0 || r == 0) {
      w.SampleInt("knowledgebase_http_response_body_bytes_total", {{"route", routes_[r]}}, v);
    }
  }
  w.Family("knowledgebase_http_requests_in_flight", "Requests read and not yet answered.", "gauge");
  w.SampleInt("knowledgebase_http_requests_in_flight", {}, inFlight_.Sum(0));
  w.Family("knowledgebase_http_connections_open", "Open client connections on every listener.", "gauge");
  w.SampleInt("knowledgebase_http_connections_open", {}, connections_.Sum(0));
  w.Family("knowledgebase_http_rejected_requests_total",
           "Requests refused before or instead of their handler (malformed, unauthorized, too large, overloaded), "
           "by reason.",
           "counter");
  // Zero counts are written too, so each reason is present from the first scrape.
  for (size_t i = 0; i < static_cast<size_t>(Rejection::Count_); ++i) {
    w.SampleInt("knowledgebase_http_rejected_requests_total", {{"reason", kRejectionNames[i]}}, rejected_.Sum(i));
  }
}

HTTP& http() {
  // The collector captures p directly; calling http() while this initialiser runs would re-enter
  // it.
  static HTTP* h = [] {
    auto* p = new HTTP();  // never destroyed: threads may observe until the process ends
    Default().Add([p](Writer& w) { p->Collect(w); });
    return p;
  }();
  return *h;
}

}  // namespace metrics
