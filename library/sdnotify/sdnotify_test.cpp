/*
 * Plays the service manager with a real datagram socket and checks what Notify delivers to it,
 * then that a missing socket is an error and an unset variable is not.
 */
#include "library/sdnotify/sdnotify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A datagram socket standing in for the service manager.
struct Listener {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  std::string name;
  // Binds at once, so a message sent after construction waits in the socket until Receive. The
  // address is built the same way as in Notify, or the names would not match.
  explicit Listener(std::string n) : name(std::move(n)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@') a.sun_path[0] = '\0';
    // A file left behind by an earlier run would make bind fail.
    if (name[0] == '/') ::unlink(name.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    // Receive gives up after two seconds, so a lost message fails the test instead of hanging it.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Listener() {
    ::close(fd);
    if (name[0] == '/') ::unlink(name.c_str());
  }
  std::string Receive() {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
};

TEST(SdNotifyTest, SendsToPathAndAbstractSockets) {
  // The process id keeps test runs going on at the same time apart.
  for (std::string name : {"/tmp/kb-sdnotify-" + std::to_string(::getpid()), "@kb-sdnotify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    Listener l(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_FALSE(sdnotify::Notify("READY=1"));
    EXPECT_EQ(l.Receive(), "READY=1");
  }
  ::setenv("NOTIFY_SOCKET", "/nonexistent/socket", 1);
  EXPECT_TRUE(sdnotify::Notify("READY=1")) << "a socket that is not there is reported";
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(sdnotify::Notify("READY=1")) << "outside systemd there is nobody to tell";
}

}  // namespace
