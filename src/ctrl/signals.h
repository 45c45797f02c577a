#pragma once
// Termination signals of the daemon and the transporter.
//
// BlockTerminationSignals() blocks SIGINT, SIGTERM, SIGQUIT and SIGHUP in the
// calling thread (and ignores SIGPIPE); called before any other thread starts, every thread inherits
// the mask, so the signals stay pending until the watcher takes them with
// sigwait. The watcher closes the stop signal with the signal's description.

#include <atomic>
#include <string>

#include "ctrl/stop_signal.h"

namespace ferrow::ctrl {

void BlockTerminationSignals();

class SignalWatcher {
 public:
  // Starts the watching thread (detached: it ends with the process).
  explicit SignalWatcher(handlerContent& content);
  // The signal that closed the stop signal, or 0.
  int received() const { return received_.load(); }

 private:
  std::atomic<int> received_{0};
};

// The text description of a signal ("Hangup", "Terminated", ...).
std::string SignalText(int signo);

}  // namespace ferrow::ctrl
