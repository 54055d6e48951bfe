/*
 * Reads a file to its end through POSIX calls, turning the errno of a failed open or read into a
 * PathError.
 */
#include "library/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace files {

namespace {

errs::Error fail(const char* op, const std::string& path, int code) {
  return errs::Error(std::make_shared<PathError>(op, path, std::strerror(code)));
}

}  // namespace

errs::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, fail("open", path, errno)};
  std::string out;
  struct stat st {};
  // The size only reserves memory; the loop below reads until end of file, whatever fstat
  // reported.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int code = errno;
      ::close(fd);
      return {{}, fail("read", path, code)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(out), {}};
}

}  // namespace files
