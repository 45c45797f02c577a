#include "utils/port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

namespace ferrow::utils {
namespace {

// A TCP listener on 127.0.0.1 with a port chosen by the kernel.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 128), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int64_t port() const { return port_; }
  // Connections completed so far (taken off the backlog).
  int Accepted() {
    int n = 0;
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return n;
      ::close(c);
      ++n;
    }
  }

 private:
  int fd_ = -1;
  int64_t port_ = 0;
};

TEST(AvailablePort, NeverReturnsHiNorTheSamePortTwice) {
  std::set<int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    auto port = AvailablePort(20000, 24999);
    ASSERT_TRUE(port.ok()) << port.error().text();
    EXPECT_GE(*port, 20000);
    EXPECT_LT(*port, 24999);
    EXPECT_TRUE(seen.insert(*port).second) << "port handed out twice: " << *port;
  }
}

TEST(AvailablePort, GivesUpOnceEveryPortOfARangeWasHandedOut) {
  // A port that was free a moment ago; nobody else is expected to take it.
  int64_t free_port;
  {
    Listener l;
    free_port = l.port();
  }
  auto first = AvailablePort(free_port, free_port + 1);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, free_port);
  // The only candidate is taken: the call ends instead of retrying forever.
  EXPECT_FALSE(AvailablePort(free_port, free_port + 1).ok());
}

TEST(AvailablePort, GivesUpAfterTenPortsFoundInUse) {
  Listener busy;
  auto got = AvailablePort(busy.port(), busy.port() + 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "cannot get port in range [" + std::to_string(busy.port()) + "~" + std::to_string(busy.port() + 1) +
                "], quit after retry");
  EXPECT_EQ(busy.Accepted(), 10);
}

TEST(AvailablePort, RejectsEmptyAndInvalidRanges) {
  const std::pair<int64_t, int64_t> ranges[] = {{20000, 20000}, {20001, 20000}, {0, 10}, {65000, 70000}};
  for (auto [lo, hi] : ranges) {
    SCOPED_TRACE(std::to_string(lo) + "-" + std::to_string(hi));
    EXPECT_FALSE(AvailablePort(lo, hi).ok());
  }
}

}  // namespace
}  // namespace ferrow::utils
