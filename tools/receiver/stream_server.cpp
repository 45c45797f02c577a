/*
 * Runs the connection loop for one accepted socket: it sets the time-outs, waits for a request,
 * hands the stream to httplib's process_request, and repeats until a limit, an error or the
 * server's stop ends it. One BufferedStream lives as long as the connection, so bytes received
 * beyond one request are still there for the next. Parsing pulls data through read(), which
 * refills the buffer from the socket only once it is drained; writes go out unbuffered.
 */
#include "stream_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace ferrow::receiver {
namespace {

constexpr size_t kBufferSize = 256 * 1024;
constexpr int kIdleSliceMs = 100;  // how often an idle connection looks for the server's stop

// The cast is needed because the platform's suseconds_t may differ in width from time_t.
timeval ToTimeval(time_t sec, time_t usec) {
  timeval tv{};
  tv.tv_sec = sec;
  tv.tv_usec = static_cast<suseconds_t>(usec);
  return tv;
}

// For any other address family, ip becomes empty and port keeps the caller's value.
void AddressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

class BufferedStream final : public httplib::Stream {
 public:
  BufferedStream(socket_t sock, int read_timeout_ms) : sock_(sock), read_timeout_ms_(read_timeout_ms), buf_(kBufferSize) {}

  bool is_readable() const override { return off_ < len_ || Poll(POLLIN, read_timeout_ms_) > 0; }
  bool is_writable() const override { return Poll(POLLOUT, 0) >= 0; }

  // Bypassing the buffer is allowed only when it is empty, or bytes would arrive out of order.
  // With 1000 bytes left, a read of 300000 returns those 1000; the next, for 299000, exceeds
  // 262144 and goes straight to recv. Returns 0 when the peer has closed, negative on error.
  ssize_t read(char* ptr, size_t size) override {
    if (off_ == len_) {
      off_ = len_ = 0;
      // A large read goes straight to the caller.
      if (size >= buf_.size()) return Recv(ptr, size);
      const ssize_t n = Recv(buf_.data(), buf_.size());
      if (n <= 0) return n;
      len_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
      // end the process. A short count is passed back as is.
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) AddressOf(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) AddressOf(addr, ip, port);
  }
  socket_t socket() const override { return sock_; }

  bool buffered() const { return off_ < len_; }

  // Waits up to `timeout_ms` for the peer's next bytes; >0 readable, 0 none, <0 error.
  int WaitReadable(int timeout_ms) const { return buffered() ? 1 : Poll(POLLIN, timeout_ms); }

 private:
  // An interrupted poll restarts with the full time-out, so signals can lengthen the wait.
  int Poll(short events, int timeout_ms) const {
    pollfd p{sock_, events, 0};
    for (;;) {
      const int r = ::poll(&p, 1, timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

  ssize_t Recv(char* ptr, size_t size) {
    for (;;) {
      const ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;  // -1 with EAGAIN: the read time-out passed
    }
  }

  socket_t sock_;
  int read_timeout_ms_;
  std::vector<char> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
};

}  // namespace

bool StreamServer::process_and_close_socket(socket_t sock) {
  const timeval rcv = ToTimeval(read_timeout_sec_, read_timeout_usec_);
  const timeval snd = ToTimeval(write_timeout_sec_, write_timeout_usec_);
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);

  // Poll takes milliseconds: 5 s and 500000 us give 5500.
  BufferedStream strm(sock, static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000));
  bool ret = false;
  size_t count = keep_alive_max_count_;
  const auto keep_alive = std::chrono::seconds(keep_alive_timeout_sec_);
  while (count > 0 && svr_sock_ != INVALID_SOCKET) {
    // Wait for the next request in short slices, so a stopped server ends
    // idle connections soon.
    const auto idle_since = std::chrono::steady_clock::now();
    int ready = 0;
    while (svr_sock_ != INVALID_SOCKET) {
      ready = strm.WaitReadable(kIdleSliceMs);
      if (ready != 0) break;
      // Checked only after an empty slice, so the wait can overrun keep_alive by about 100 ms.
      if (std::chrono::steady_clock::now() - idle_since > keep_alive) break;
    }
    if (ready <= 0 || svr_sock_ == INVALID_SOCKET) break;
    // The last permitted request is announced to httplib as closing the connection.
    const bool close_connection = count == 1;
    bool connection_closed = false;
    ret = process_request(strm, close_connection, connection_closed, {});
    if (!ret || connection_closed) break;
    --count;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace ferrow::receiver
