#pragma once
// A size-rotated log file. Before a write that would take the file past its
// limit, the file is renamed to name-YYYY-MM-DDTHH-MM-SS.mmm.ext (local time)
// and a fresh file with the old permission bits is started; rotated files
// beyond the count limit or older than the age limit are removed.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "library/errs/errs.hpp"

namespace logs {

class RotatingFile {
 public:
  // maxBytes 0 means 100 MiB; maxAgeDays and maxBackups 0 mean no limit.
  RotatingFile(std::string path, int64_t maxBytes, int64_t maxAgeDays, int64_t maxBackups);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes data as one write; a write longer than the limit is refused.
  errs::Error Write(std::string_view data);

  // Name of a rotated file for the time t (local time).
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

 private:
  errs::Error openExisting();
  errs::Error rotate();
  // Reopens the path when the open file is no longer there (removed, or moved
  // away by another tool); looks at most once a second.
  void followPath();
  void removeOld();

  std::mutex mu_;
  std::string path_;
  int64_t maxBytes_;
  int64_t maxAgeDays_;
  int64_t maxBackups_;
  int fd_ = -1;
  int64_t size_ = 0;
  std::chrono::steady_clock::time_point checked_{};
};

}  // namespace logs
