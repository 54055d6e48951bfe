/*
 * Appends to a log file and moves it aside under a timestamped name when the next write would pass
 * the byte limit. Write drives everything: followPath may drop a descriptor whose file has left
 * the path, openExisting opens on demand, and rotate renames, starts afresh and calls removeOld to
 * prune. These helpers use fd_ and size_ without locking, so they must run under the lock Write
 * holds. An fd_ of -1 means no file is open and makes the next Write open one.
 */
#include "library/logs/rotating.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace logs {

namespace {

// Reads errno, so call it straight after the failing system call, before another call can
// overwrite it.
errs::Error sysError(const std::string& op, const std::string& path) {
  return errs::New(op + " " + path + ": " + std::strerror(errno));
}

struct pathParts {
  std::string dir;     // with trailing "/" or empty
  std::string prefix;  // file name without extension, then "-"
  std::string ext;
};

// "/var/log/app.log" gives "/var/log/", "app-" and ".log". The dot is searched for in the base
// name alone, so one in a directory name does not count; without a dot the extension is empty.
pathParts split(const std::string& path) {
  pathParts p;
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  p.dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) dot = base.size();
  p.ext = base.substr(dot);
  p.prefix = base.substr(0, dot) + "-";
  return p;
}

// Used both to write and to parse backup names; after a change here, backups already on disk would
// no longer be recognised or pruned.
const char* kTimeLayout = "%Y-%m-%dT%H-%M-%S";

// Parses the time in a rotated file's name; false when the name is not one.
bool parseBackupTime(const std::string& name, const pathParts& p, std::time_t& out, int& millis) {
  // Ensures that prefix and extension cannot overlap and that something is left between them, so
  // the length passed to substr below cannot wrap around.
  if (name.size() <= p.prefix.size() + p.ext.size()) return false;
  if (name.compare(0, p.prefix.size(), p.prefix) != 0) return false;
  if (name.compare(name.size() - p.ext.size(), p.ext.size(), p.ext) != 0) return false;
  std::string ts = name.substr(p.prefix.size(), name.size() - p.prefix.size() - p.ext.size());
  std::tm tm{};
  const char* rest = strptime(ts.c_str(), kTimeLayout, &tm);
  // What follows the seconds must be exactly a dot and three digits, such as ".012".
  if (!rest || rest[0] != '.' || std::strlen(rest) != 4) return false;
  for (int i = 1; i < 4; i++) {
    if (rest[i] < '0' || rest[i] > '9') return false;
  }
  millis = std::atoi(rest + 1);
  // The name carries local time without a daylight-saving flag; -1 makes mktime work it out.
  tm.tm_isdst = -1;
  out = std::mktime(&tm);
  return true;
}

}  // namespace

// Opens nothing; the first Write does, so a bad path shows up there as an error.
RotatingFile::RotatingFile(std::string path, int64_t maxBytes, int64_t maxAgeDays, int64_t maxBackups)
    : path_(std::move(path)),
      maxBytes_(maxBytes > 0 ? maxBytes : 100LL * 1024 * 1024),
      maxAgeDays_(maxAgeDays),
      maxBackups_(maxBackups) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::BackupName(const std::string& path, std::chrono::system_clock::time_point t) {
  pathParts p = split(path);
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, kTimeLayout, &tm);
  char msbuf[8];
  // Padding to three digits matters: parseBackupTime rejects ".7" but accepts ".007".
  std::snprintf(msbuf, sizeof msbuf, ".%03d", static_cast<int>(ms));
  return p.dir + p.prefix + buf + msbuf + p.ext;
}

errs::Error RotatingFile::openExisting() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return sysError("open", path_);
  struct stat st{};
  // Counts what the file already holds, so the limit also covers content from an earlier run.
  if (::fstat(fd_, &st) == 0) size_ = st.st_size;
  return {};
}

errs::Error RotatingFile::rotate() {
  mode_t mode = 0644;
  struct stat st{};
  // Must come before the rename, after which the path no longer names the old file. If stat fails,
  // 0644 stays.
  if (::stat(path_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (fd_ >= 0) {
    ::close(fd_);
    // Cleared before the rename, so that if a later step fails the next Write reopens the path
    // instead of using a closed descriptor.
    fd_ = -1;
  }
  std::string backup = BackupName(path_, std::chrono::system_clock::now());
  // ENOENT means there is nothing to move aside, so a fresh file is simply started.
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return sysError("rename", path_);
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd_ < 0) return sysError("open", path_);
  // The umask must not narrow the old file's bits.
  ::fchmod(fd_, mode);
  size_ = 0;
  removeOld();
  return {};
}

void RotatingFile::removeOld() {
  if (maxBackups_ <= 0 && maxAgeDays_ <= 0) return;
  pathParts p = split(path_);
  std::string dir = p.dir.empty() ? "." : p.dir;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  struct entry {
    std::string name;
    std::time_t t;
    int ms;
  };
  std::vector<entry> files;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    std::time_t t;
    int ms;
    if (parseBackupTime(name, p, t, ms)) files.push_back({name, t, ms});
  }
  ::closedir(d);
  // Newest first.
  std::sort(files.begin(), files.end(), [](const entry& a, const entry& b) {
    return a.t != b.t ? a.t > b.t : a.ms > b.ms;
  });
  std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(maxAgeDays_) * 86400;
  for (size_t i = 0; i < files.size(); i++) {
    // The index is the number of newer backups: with a limit of 2, entries 0 and 1 stay and the
    // rest go. Either limit alone is enough to remove a file.
    bool tooMany = maxBackups_ > 0 && static_cast<int64_t>(i) >= maxBackups_;
    bool tooOld = maxAgeDays_ > 0 && files[i].t < cutoff;
    if (tooMany || tooOld) ::unlink((p.dir + files[i].name).c_str());
  }
}

void RotatingFile::followPath() {
  auto now = std::chrono::steady_clock::now();
  if (fd_ < 0 || now - checked_ < std::chrono::seconds(1)) return;
  checked_ = now;
  struct stat open{}, named{};
  if (::fstat(fd_, &open) != 0) return;
  // An inode number is unique only within one device, so both are compared. A failed stat also
  // counts as the file being gone.
  if (::stat(path_.c_str(), &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino) return;
  ::close(fd_);
  fd_ = -1;
}

errs::Error RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  int64_t n = static_cast<int64_t>(data.size());
  // Checked before anything is opened or rotated, as even an empty file could not hold this write.
  if (n > maxBytes_) {
    return errs::New("write length " + std::to_string(n) + " exceeds maximum file size " + std::to_string(maxBytes_));
  }
  followPath();
  if (fd_ < 0) {
    if (auto err = openExisting()) return err;
  }
  // With a limit of 10 and 6 bytes in the file, 5 more make 11 and rotate first, while 4 more make
  // exactly 10 and still fit.
  if (size_ + n > maxBytes_) {
    if (auto err = rotate()) return err;
  }
  size_t off = 0;
  // write may accept only part of the data or be interrupted by a signal, so the loop continues
  // from the first unwritten byte.
  while (off < data.size()) {
    ssize_t w = ::write(fd_, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path_);
    }
    off += static_cast<size_t>(w);
  }
  size_ += n;
  return {};
}

}  // namespace logs
