/*
 * Turns the kernel's figures for this process into metric families at the moment of a scrape.
 * CollectProcess reads /proc/self/stat once, takes CPU time, memory and start tick from it, and
 * asks the system for the descriptor figures. RegisterProcess hooks it into the default registry
 * together with a constant build line.
 */
#include "library/metrics/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace metrics {

namespace {

// Seconds since the epoch at which the process started: boot time plus the
// start tick of /proc/self/stat.
double startTime(unsigned long long startTicks) {
  std::ifstream in("/proc/stat");
  std::string key;
  double btime = 0;
  // Reads word by word, passing over the other entries until the btime key turns up. If it is
  // missing, btime stays 0 and the result is merely the time since boot.
  while (in >> key) {
    if (key == "btime") {
      in >> btime;
      break;
    }
  }
  // With btime 1700000000, 250 ticks and 100 ticks per second this gives 1700000002.5.
  return btime + static_cast<double>(startTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Counts the entries of /proc/self/fd, leaving out "." and ".."; returns 0 when the directory
// cannot be opened.
int64_t openFds() {
  int64_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    --n;  // the directory's own descriptor
  }
  return n;
}

}  // namespace

void CollectProcess(Writer& w) {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces and ends at the last ")".
  auto close = text.rfind(')');
  std::istringstream fields(close == std::string::npos ? "" : text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
  auto field = [&](size_t n) -> unsigned long long { return n - 3 < f.size() ? std::stoull(f[n - 3]) : 0; };
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  w.Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter");
  // Both figures are in clock ticks: 150 user and 50 system ticks at 100 per second make 2
  // seconds.
  w.Sample("process_cpu_seconds_total", {}, static_cast<double>(field(14) + field(15)) / tick);
  w.Family("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
  // The kernel gives rss in pages: 2560 pages of 4096 bytes are 10485760 bytes.
  w.SampleInt("process_resident_memory_bytes", {}, static_cast<int64_t>(field(24)) * sysconf(_SC_PAGESIZE));
  w.Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge");
  w.SampleInt("process_virtual_memory_bytes", {}, static_cast<int64_t>(field(23)));
  w.Family("process_open_fds", "Number of open file descriptors.", "gauge");
  w.SampleInt("process_open_fds", {}, openFds());
  rlimit rl{};
  // The family header is inside the condition too, so a failed call leaves no family without a
  // sample.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    w.Family("process_max_fds", "Maximum number of open file descriptors.", "gauge");
    // No limit is reported as -1.
    w.Sample("process_max_fds", {}, rl.rlim_cur == RLIM_INFINITY ? -1.0 : static_cast<double>(rl.rlim_cur));
  }
  // Computed at the first scrape and kept, since the start time cannot change; /proc/stat is not
  // read again.
  static const double started = startTime(field(22));
  w.Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge");
  w.Sample("process_start_time_seconds", {}, started);
}

void RegisterProcess(const std::string& version, const std::string& commit) {
  // A second call adds nothing, so families are not written twice and the first version and commit
  // stay.
  static std::once_flag once;
  std::call_once(once, [&] {
    Default().Add([](Writer& w) { CollectProcess(w); });
    // Captured by value, because the collector outlives the caller's strings.
    Default().Add([version, commit](Writer& w) {
      w.Family("knowledgebase_build_info", "The version and commit this binary was built from; always 1.", "gauge");
      w.SampleInt("knowledgebase_build_info", {{"version", version}, {"commit", commit}}, 1);
    });
  });
}

}  // namespace metrics
