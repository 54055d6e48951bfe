/*
 * Checks the metrics from single cells up to a full scrape. The first tests use their own cells,
 * Writer or HTTP object, so exact counts can be expected whatever ran before. The last one goes
 * through the process-wide registry and therefore looks for families and chosen lines instead of
 * comparing the whole text. The recording switch is process-wide too, so the test that turns it
 * off must turn it on again.
 */
#include "library/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "library/metrics/db.hpp"
#include "library/metrics/http.hpp"
#include "library/metrics/process.hpp"

namespace metrics {
namespace {

// Eight threads of 10000 rounds give 8 * 10000 = 80000 in cell 1 and twice that, negative, in cell
// 2. Cell 0 is left alone to show that neighbours do not spill into each other.
TEST(MetricsTest, ShardedCellsAddUpAcrossThreads) {
  ShardedCells cells(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        cells.Add(1, 1);
        cells.Add(2, -2);
      }
    });
  }
  // The adds are relaxed; joining is what guarantees that the sums below see all of them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(cells.Sum(0), 0);
  EXPECT_EQ(cells.Sum(1), 80000);
  EXPECT_EQ(cells.Sum(2), -160000);
}

// Compares the whole text, so the order of lines, the spacing and the escapes are all pinned.
TEST(MetricsTest, ExpositionText) {
  Writer w;
  w.Family("x_total", "Help with a \\ and a\nline.", "counter");
  // Label values escape the double quote as well as backslash and newline; help text leaves quotes
  // as they are.
  w.SampleInt("x_total", {{"a", "q\"uote"}, {"b", "back\\slash\nnl"}}, 7);
  w.Family("h_seconds", "A histogram.", "histogram");
  // The per-bucket counts 2, 0, 3 come out cumulative as 2, 2, 5, and the final 5 is repeated as
  // _count.
  w.Histogram("h_seconds", {{"route", "/r"}}, {0.1, 1}, {2, 0, 3}, 4.5);
  w.Family("g", "A gauge.", "gauge");
  w.Sample("g", {}, 0.25);
  EXPECT_EQ(w.Text(),
            "# HELP x_total Help with a \\\\ and a\\nline.\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"q\\\"uote\",b=\"back\\\\slash\\nnl\"} 7\n"
            "# HELP h_seconds A histogram.\n"
            "# TYPE h_seconds histogram\n"
            "h_seconds_bucket{route=\"/r\",le=\"0.1\"} 2\n"
            "h_seconds_bucket{route=\"/r\",le=\"1\"} 2\n"
            "h_seconds_bucket{route=\"/r\",le=\"+Inf\"} 5\n"
            "h_seconds_sum{route=\"/r\"} 4.5\n"
            "h_seconds_count{route=\"/r\"} 5\n"
            "# HELP g A gauge.\n"
            "# TYPE g gauge\n"
            "g 0.25\n");
}

TEST(MetricsTest, FormatValue) {
  struct tc {
    double v;
    const char* want;
  } cases[] = {{0, "0"}, {3, "3"}, {0.0005, "0.0005"}, {1e21, "1e+21"}, {-2.5, "-2.5"}};
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want);
  // Dividing by zero gives positive infinity in IEEE arithmetic, which the exposition format
  // spells with its sign.
  EXPECT_EQ(FormatValue(1.0 / 0.0), "+Inf");
}

TEST(MetricsTest, HttpRoutesStayBounded) {
  HTTP h;
  uint32_t a = h.RouteSlot("/a");
  EXPECT_EQ(h.RouteSlot("/a"), a) << "one slot per pattern";
  EXPECT_NE(a, 0u);
  // Slot 0 is taken from the start and "/a" holds one more, so 62 of these patterns use up the 64
  // slots and the others find none free.
  for (int i = 0; i < 1000; ++i) (void)h.RouteSlot("/p" + std::to_string(i));
  EXPECT_EQ(h.RouteSlot("/late"), 0u) << "past the last slot patterns share the unmatched one";

  auto t = h.RequestStarted();
  h.RequestDone(t, a, "POST", 201, 10, 20);
  // A method outside the known list is expected under "other", and 404 under the class 4xx.
  h.RequestDone(h.RequestStarted(), 0, "BREW", 404, 0, 19);
  // A slot number beyond the table must be counted as unmatched and not index past the cells.
  h.RequestDone(h.RequestStarted(), 9999, "GET", 503, 0, 0);
  h.RejectedStatus(413);
  Writer w;
  h.Collect(w);
  const std::string& s = w.Text();
  EXPECT_NE(s.find("knowledgebase_http_requests_total{route=\"/a\",method=\"POST\",code=\"2xx\"} 1\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("knowledgebase_http_requests_total{route=\"unmatched\",method=\"other\",code=\"4xx\"} 1\n"),
            std::string::npos);
  EXPECT_NE(s.find("knowledgebase_http_requests_total{route=\"unmatched\",method=\"GET\",code=\"5xx\"} 1\n"),
            std::string::npos);
  EXPECT_NE(s.find("knowledgebase_http_request_duration_seconds_count{route=\"/a\"} 1\n"), std::string::npos);
  EXPECT_NE(s.find("knowledgebase_http_request_body_bytes_total{route=\"/a\"} 10\n"), std::string::npos);
  EXPECT_NE(s.find("knowledgebase_http_response_body_bytes_total{route=\"/a\"} 20\n"), std::string::npos);
  // Three requests were started and three finished, so the gauge must be back at zero.
  EXPECT_NE(s.find("knowledgebase_http_requests_in_flight 0\n"), std::string::npos);
  EXPECT_NE(s.find("knowledgebase_http_rejected_requests_total{reason=\"body_too_large\"} 1\n"), std::string::npos);
}

TEST(MetricsTest, DisabledRecordsNothing) {
  HTTP h;
  SetEnabled(false);
  // Started while off, the timer comes back with on == false and the in-flight gauge is not
  // raised.
  auto t = h.RequestStarted();
  h.RequestDone(t, 0, "GET", 200, 1, 1);
  // Has to come before the second RequestDone, which shows that the timer's own flag decides and
  // not just the switch.
  SetEnabled(true);
  h.RequestDone(t, 0, "GET", 200, 1, 1);  // started while off: not counted either
  Writer w;
  h.Collect(w);
  EXPECT_EQ(w.Text().find("knowledgebase_http_requests_total{"), std::string::npos) << w.Text();
}

TEST(MetricsTest, EveryFamilyHasHelpAndType) {
  // These calls put the families into the default registry, so they must come before the scrape.
  RegisterProcess("1.2.3", "abc");
  http();
  db().TxEnded(true, DB::Outcome::Rollback);
  db().SetPool([] { return PoolFigures{3, 2, 1, 40, 5, 0.5}; });
  std::string s = Default().Scrape();
  // The dot does not match a newline, so a match needs the TYPE line directly after the HELP line.
  // The two names are captured apart and compared in the loop.
  std::regex family("# HELP (\\S+) .+\n# TYPE (\\S+) (counter|gauge|histogram)\n");
  std::set<std::string> declared;
  for (std::sregex_iterator it(s.begin(), s.end(), family), end; it != end; ++it) {
    EXPECT_EQ((*it)[1], (*it)[2]);
    declared.insert((*it)[1]);
  }
  for (const char* want : {"process_resident_memory_bytes", "process_open_fds", "process_cpu_seconds_total",
                           "process_start_time_seconds", "knowledgebase_build_info", "knowledgebase_db_pool_connections",
                           "knowledgebase_db_transactions_total", "knowledgebase_http_requests_total"}) {
    EXPECT_TRUE(declared.count(want)) << want;
  }
  EXPECT_NE(s.find("knowledgebase_build_info{version=\"1.2.3\",commit=\"abc\"} 1\n"), std::string::npos);
  EXPECT_NE(s.find("knowledgebase_db_pool_connections{state=\"idle\"} 2\n"), std::string::npos);
  EXPECT_NE(s.find("knowledgebase_db_transactions_total{kind=\"read\",outcome=\"rollback\"} 1\n"), std::string::npos);
  // Every sample line belongs to a declared family.
  std::istringstream lines(s);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::string name = line.substr(0, line.find_first_of("{ "));
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      // A suffix is cut off just when the full name is undeclared: a histogram's h_seconds_bucket
      // becomes h_seconds, while a family whose own name ends in _count would stay whole.
      if (!declared.count(name) && name.ends_with(suffix)) name.resize(name.size() - std::string_view(suffix).size());
    }
    EXPECT_TRUE(declared.count(name)) << line;
  }
  double rss = 0;
  std::smatch m;
  // The digits after the name keep this from matching the HELP and TYPE lines.
  ASSERT_TRUE(std::regex_search(s, m, std::regex("process_resident_memory_bytes (\\d+)")));
  rss = std::stod(m[1]);
  // Any real process holds more than a megabyte; a figure left in pages would most likely fall
  // below this.
  EXPECT_GT(rss, 1e6);
}

}  // namespace
}  // namespace metrics
