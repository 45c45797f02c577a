#pragma once
// The start acknowledgement between the transporter and the processes that
// wait for it (the start command and the daemon).
//
// Wire format: one TCP connection per message, transporter -> listener; the
// transporter writes "success" or "failed" (no terminator) and closes; nothing
// is sent back. A listener reads once, at most 128 bytes, and only a read that
// is exactly "success" counts as a successful start.
//
// Each listener records its port in ctrl.runtimeDir/<fname> before it waits;
// the transporter reads both files (daemon_server.port, then cmd_server.port)
// when it acknowledges. A successful acknowledgement deletes the listener's
// port file.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/cancel_token.h"
#include "sync/chan.h"
#include "utils/result.h"

namespace ferrow::ctrl {

inline constexpr const char* kDaemonAckPortFile = "daemon_server.port";
inline constexpr const char* kCommandAckPortFile = "cmd_server.port";

// Port range [lo, hi] searched for a listener whose configured port is 0.
struct PortRange {
  int64_t lo;
  int64_t hi;
};
// "daemon_server.port" -> 10000..14999, "cmd_server.port" -> 15000..19999;
// null for any other name.
const PortRange* ackPortRange(const std::string& fname);

// One acknowledgement listener.
class Manager {
 public:
  Manager(int listener, std::string fname, std::chrono::milliseconds timeout);
  ~Manager();  // ends the accepting task and closes the listener
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the task that accepts one connection and hands its single read to
  // blockForTransporterRes.
  Status Start();
  // Waits for that text or the time-out: "transporter start failed after 20s"
  // on time-out, "transporter start failed" for any text but "success". On
  // success the port file is removed.
  Status blockForTransporterRes();
  // Ends a wait of blockForTransporterRes (now or later) with `reason` as its
  // error: nothing will acknowledge any more (the daemon that would start the
  // transporter has ended). A text that arrives within a second after it
  // still counts (the transporter tells the daemon first, the command right
  // after). Safe from any thread; the first reason counts.
  void Abort(std::string reason);

 private:
  void acceptOne();

  int listener_;
  std::string fname_;
  std::chrono::milliseconds timeout_;
  sync::Chan<std::string> c_{0};
  sync::CancelToken done_;
  sync::CancelToken aborted_ = done_.Child();
  std::mutex abortMu_;
  std::string abortReason_;  // guarded by abortMu_
  std::thread task_;
};

// Listens on 127.0.0.1:port (a free port of fname's range when port is 0),
// records the port in ctrl.runtimeDir/fname and starts accepting. Errors:
// "port range [<fname>] not found", the free-port search's, "write port to
// [<fname>] failed: ...", "init tcp server failed: port[N]; err: ...".
Result<std::unique_ptr<Manager>> ListenForAck(int64_t port, const std::string& fname);

// ListenForAck, then blockForTransporterRes (Timing().ackTimeout).
Status BlockForAckTransporterStatus(int64_t port, const std::string& fname);

// The two listener ports, daemon's first; the first read failure is returned.
Result<std::vector<int64_t>> readPorts();
Status writePortToFile(int64_t port, const std::string& fname);
void removeRecordPortFile(const std::string& fname);

// Transporter side: "success" to both listeners. Errors carry the full-width
// brackets: "【ACK FAILED】Connect to TCP server failed, port: N, err: ...".
Status AckSuccess();
// Transporter side, on any fatal failure: "failed" to both listeners when
// --ack was given, then ends the process with status 1.
[[noreturn]] void Exit();

// Ends the process at once with `code` (standard streams flushed). Used where
// worker threads may still run, so no static destructor races them.
[[noreturn]] void ExitProcess(int code);

}  // namespace ferrow::ctrl
