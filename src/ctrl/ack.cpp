/*
 * Carries the start result from the transporter to its waiting processes over loopback TCP, with
 * the port files as the meeting point. A listener picks a port, records it, binds and starts a
 * thread, which passes one read through the channel to the blocked waiter. The transporter reads
 * the recorded ports and connects to each in turn. Two cancel tokens steer a wait: one ends
 * everything at destruction, the other only cuts the wait short.
 */
#include "ctrl/ack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ctrl/ctrl.h"
#include "ctrl/process_settings.h"
#include "log/log.h"
#include "plugin/process.h"
#include "utils/number_file.h"
#include "utils/port.h"

namespace ferrow::ctrl {
namespace {

constexpr std::string_view kSuccess = "success";
constexpr std::string_view kFailed = "failed";
constexpr auto kPollStep = std::chrono::milliseconds(50);
// How long an aborted wait still takes the transporter's word.
constexpr auto kAbortGrace = std::chrono::milliseconds(1000);

// Both sides build the path here, so listener and transporter find the same file only when their
// runtime directories agree. An unset directory falls back to the one derived from the executable
// path.
std::string portFilePath(const std::string& fname) {
  const auto& p = Process();
  const std::string dir = p.runtimeDir.empty() ? RuntimeDirOf(p.execPath) : p.runtimeDir;
  return dir + "/" + fname;
}

std::string errnoText(int err) { return std::strerror(err); }

// Waits until `fd` is readable, polling the token; false when it was cancelled.
bool waitReadable(int fd, const sync::CancelToken& token) {
  // The token is looked at between polls only, so a cancel is noticed after at most about 50 ms.
  while (!token.Cancelled()) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(kPollStep.count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // let the call itself report the failure
  }
  return false;
}

// Connects to 127.0.0.1:port and writes `text`. Errors are the two ACK texts.
Status sendAck(int64_t port, std::string_view text) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("【ACK FAILED】Connect to TCP server failed, port: {}, err: {}", port, errnoText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Errorf("【ACK FAILED】Connect to TCP server failed, port: {}, err: dial tcp 127.0.0.1:{}: {}", port, port,
                  errnoText(err));
  }
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; without it SIGPIPE
    // could end the process. A short write advances done and the loop sends the rest.
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Errorf("【ACK FAILED】Write failed, port: {}, err: {}", port, errnoText(err));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return OkStatus();
}

}  // namespace

const PortRange* ackPortRange(const std::string& fname) {
  // Static storage keeps the returned pointers valid after the call.
  static constexpr PortRange daemon{10000, 14999};
  static constexpr PortRange command{15000, 19999};
  if (fname == kDaemonAckPortFile) return &daemon;
  if (fname == kCommandAckPortFile) return &command;
  return nullptr;
}

Manager::Manager(int listener, std::string fname, std::chrono::milliseconds timeout)
    : listener_(listener), fname_(std::move(fname)), timeout_(timeout) {}

Manager::~Manager() {
  // The order matters: the cancel releases the accepting task from its polls, the join waits until
  // it no longer uses the listener, and only then is the descriptor closed. Closing earlier could
  // let the task poll a number already reused for another file.
  done_.Cancel();
  if (task_.joinable()) task_.join();
  if (listener_ >= 0) ::close(listener_);
}

Status Manager::Start() {
  task_ = std::thread([this] { acceptOne(); });
  return OkStatus();
}

void Manager::acceptOne() {
  if (!waitReadable(listener_, done_)) return;
  int conn;
  do {
    conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (conn < 0 && errno == EINTR);
  if (conn < 0) {
    log::Errorf("listen.Accept failed,err: {}", errnoText(errno));
    return;
  }
  char buf[128];
  // Stays -1 when the wait is cancelled before data arrives, so nothing is handed over. A peer
  // that closes without writing gives 0 instead, and the resulting empty text counts as a failed
  // start.
  ssize_t n = -1;
  if (waitReadable(conn, done_)) {
    do {
      n = ::read(conn, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) log::CErrorf("read from tcp server failed,err: {}", errnoText(errno));
  }
  ::close(conn);
  if (n < 0) return;
  c_.Send(std::string(buf, static_cast<size_t>(n)), done_);
}

void Manager::Abort(std::string reason) {
  {
    // The reason is stored before the token fires, so a waiter woken by the token finds it set.
    std::lock_guard lock(abortMu_);
    if (!abortReason_.empty()) return;
    abortReason_ = std::move(reason);
  }
  aborted_.Cancel();
}

Status Manager::blockForTransporterRes() {
  std::string text;
  const auto st = c_.Recv(text, aborted_, sync::Chan<std::string>::Clock::now() + timeout_);
  // A cancel coming from done_ means the manager is being destroyed and gets no grace period.
  // After an abort, a late "failed" is still received as text and reported as a failed start, not
  // as the abort reason.
  if (st == sync::ChanStatus::kCancelled && !done_.Cancelled()) {
    // The transporter reports to the daemon first and to the command right
    // after: a daemon that ended on its word may be seen before that word
    // arrives here. It counts when it comes within a moment.
    const auto more = c_.Recv(text, done_, sync::Chan<std::string>::Clock::now() + kAbortGrace);
    if (more != sync::ChanStatus::kOk) {
      std::lock_guard lock(abortMu_);
      return Error{abortReason_};
    }
  } else if (st != sync::ChanStatus::kOk) {
    return Error{"transporter start failed after 20s"};
  }
  if (text != kSuccess) return Error{"transporter start failed"};
  // Reached on success only; after a failure or time-out the port file stays in place.
  removeRecordPortFile(fname_);
  return OkStatus();
}

Result<std::unique_ptr<Manager>> ListenForAck(int64_t port, const std::string& fname) {
  if (port == 0) {
    const PortRange* range = ackPortRange(fname);
    if (range == nullptr) return Errorf("port range [{}] not found", fname);
    // AvailablePort's upper bound is exclusive.
    auto free = utils::AvailablePort(range->lo, range->hi);
    if (!free) return free.error();
    port = *free;
  }
  if (auto st = writePortToFile(port, fname); !st) return st.error();

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("init tcp server failed: port[{}]; err: {}", port, errnoText(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Loopback only: the transporter always reports to 127.0.0.1, and a peer
  // from elsewhere could fake or block a start.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The cast to 16 bits above would wrap silently: 65616 would become port 80. This test returns
  // before such a value can be bound.
  if (port <= 0 || port > 65535) {
    ::close(fd);
    return Errorf("init tcp server failed: port[{}]; err: listen tcp: address {}: invalid port", port, port);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    return Errorf("init tcp server failed: port[{}]; err: listen tcp 127.0.0.1:{}: {}", port, port, errnoText(err));
  }
  // From here the manager owns the descriptor, and its destructor closes it if Start fails.
  auto m = std::make_unique<Manager>(fd, fname, Timing().ackTimeout);
  if (auto st = m->Start(); !st) return st.error();
  return m;
}

Status BlockForAckTransporterStatus(int64_t port, const std::string& fname) {
  auto m = ListenForAck(port, fname);
  if (!m) return m.error();
  return (*m)->blockForTransporterRes();
}

Result<std::vector<int64_t>> readPorts() {
  std::vector<int64_t> ports;
  // The daemon comes first, and the grace period in blockForTransporterRes relies on that order.
  for (const char* fname : {kDaemonAckPortFile, kCommandAckPortFile}) {
    auto n = utils::ReadNumberFromFile(portFilePath(fname));
    if (!n) return n.error();
    ports.push_back(*n);
  }
  return ports;
}

Status writePortToFile(int64_t port, const std::string& fname) {
  if (auto st = utils::WriteNumberToFile(port, portFilePath(fname)); !st) {
    return Errorf("write port to [{}] failed: {}", fname, st.error());
  }
  return OkStatus();
}

void removeRecordPortFile(const std::string& fname) {
  const std::string path = portFilePath(fname);
  if (std::remove(path.c_str()) != 0) log::Warnf("remove [{}] failed", path);
}

Status AckSuccess() {
  auto ports = readPorts();
  if (!ports) return ports.error();
  for (const int64_t port : *ports) {
    // Stops at the first failure, so the command hears nothing when the daemon's listener can't be
    // reached.
    if (auto st = sendAck(port, kSuccess); !st) return st;
  }
  return OkStatus();
}

void Exit() {
  if (Process().ackRequested) {
    auto ports = readPorts();
    if (!ports) {
      log::CErrorf("failed to reade ack ports, err: {}", ports.error());
      ExitProcess(1);
    }
    // Unlike AckSuccess, a failed send is only logged and the next port is still tried, so one
    // dead listener doesn't keep the other waiting.
    for (const int64_t port : *ports) {
      if (auto st = sendAck(port, kFailed); !st) log::CErrorf("{}", st.error());
    }
  }
  ExitProcess(1);
}

void ExitProcess(int code) {
  // No destructor runs past _Exit: the plugin programs are ended here.
  plugin::KillAll();
  // _Exit doesn't flush stdio buffers, so pending output would be lost without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace ferrow::ctrl
