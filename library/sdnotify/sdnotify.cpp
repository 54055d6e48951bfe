/*
 * Sends one datagram with the given state to the socket named in the environment, opening and
 * closing a descriptor for each call, so nothing is kept between calls.
 */
#include "library/sdnotify/sdnotify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sdnotify {

errs::Error Notify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return {};
  std::string_view p(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // "@name" is a socket in the abstract namespace: a leading zero byte.
  if ((p[0] != '/' && p[0] != '@') || p.size() >= sizeof addr.sun_path) {
    return errs::New("sdnotify: unsupported NOTIFY_SOCKET " + std::string(p));
  }
  // addr was zeroed and p is shorter than sun_path, so a path keeps a terminating zero.
  std::memcpy(addr.sun_path, p.data(), p.size());
  if (p[0] == '@') addr.sun_path[0] = '\0';
  // The length must be exact: in an abstract name trailing zero bytes would count as part of the
  // name.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errs::New(std::string("sdnotify: socket: ") + std::strerror(errno));
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  // Saved first, because close may overwrite errno.
  int e = errno;
  ::close(fd);
  if (n < 0) return errs::New(std::string("sdnotify: send: ") + std::strerror(e));
  return {};
}

}  // namespace sdnotify
