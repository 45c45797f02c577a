#include "utils/port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "log/log.h"

namespace ferrow::utils {
namespace {

constexpr int kMaxInUse = 10;
constexpr int kConnectTimeoutMs = 1000;

std::mutex g_used_mu;
std::set<int64_t> g_used_ports;  // guarded by g_used_mu; never shrinks

// True when something on this machine accepts TCP connections on `port`.
bool PortInUse(int64_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    // A non-blocking connect turns writable both when it succeeds and when it fails, so SO_ERROR
    // has to tell which. A timeout leaves the port counted as not in use.
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, kConnectTimeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return connected;
}

// One generator per thread needs no lock; mixing the thread id into the clock value gives threads
// that start together different seeds.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                                   std::hash<std::thread::id>{}(std::this_thread::get_id()));
  return rng;
}

}  // namespace

Result<int64_t> AvailablePort(int64_t lo, int64_t hi) {
  if (lo < 1 || hi > 65536 || hi <= lo) return Errorf("invalid port range [{}~{}]", lo, hi);
  // hi is exclusive: for [8000, 8003) the offset is 0 to 2, giving ports 8000 to 8002.
  std::uniform_int_distribution<int64_t> pick(0, hi - lo - 1);
  int in_use = 0;
  while (in_use < kMaxInUse) {
    const int64_t candidate = lo + pick(Rng());
    if (PortInUse(candidate)) {
      ++in_use;
      continue;
    }
    std::lock_guard lock(g_used_mu);
    if (g_used_ports.insert(candidate).second) return candidate;
    // Handed out before: pick again without counting, unless this process
    // already handed out every port of the range (no free one can be found).
    const auto first = g_used_ports.lower_bound(lo);
    const auto last = g_used_ports.lower_bound(hi);
    if (std::distance(first, last) >= hi - lo) break;
  }
  log::Errorf("cannot get port in range [{}~{}], quit after retry", lo, hi);
  return Errorf("cannot get port in range [{}~{}], quit after retry", lo, hi);
}

}  // namespace ferrow::utils
