#pragma once
// plugin::Process: one running plugin program.
//
// Started in its own process group with the host's environment plus extra
// variables and TMPDIR pointing at a private directory (short enough for a
// unix socket path), stdin from /dev/null and no other descriptor of the host.
// It dies with the host (PR_SET_PDEATHSIG) however the host ends.
//
// One drain thread per program reads both pipes for the program's whole
// life, so a program that writes a lot never blocks: the first stdout line is
// the handshake, later stdout is discarded, stderr is logged at debug level
// and its last 4 KiB kept for error reports. It also reaps the program.
//
// Kill (and the destructor) kills the group, reaps, joins the drain thread
// and removes the private directory. KillAll kills every live program of the
// host (for exit paths that skip destructors).

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "utils/result.h"

namespace ferrow::plugin {

class Process {
 public:
  struct Launch {
    std::vector<std::string> argv;  // argv[0] as named
    std::string path;               // the executable (LookPath)
    std::vector<std::string> env;   // NAME=value added to the host's environment
    std::string temp_root;          // see Settings::temp_root
  };

  // Error: "fork/exec <path>: <errno text>" and friends.
  static Result<std::unique_ptr<Process>> Start(const Launch& launch);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The first line of stdout (without its end), waiting at most `timeout`.
  // Errors: "plugin exited before we could connect",
  // "timeout while waiting for plugin to start".
  Result<std::string> Handshake(std::chrono::nanoseconds timeout);

  bool Exited() const;
  // True once the program exited (waiting at most `timeout`).
  bool WaitExit(std::chrono::nanoseconds timeout);
  // "exit status N" or "signal: <name>" once exited.
  std::string ExitText() const;
  // The last 4 KiB of the program's error output.
  std::string ErrorTail() const;
  const std::string& Dir() const;
  pid_t Pid() const;

  void Kill();

  struct State;

 private:
  explicit Process(std::shared_ptr<State> state);
  std::shared_ptr<State> s_;
};

// SIGKILL to the process group of every live plugin program.
void KillAll();

// The private directory root for Settings::temp_root `configured`.
std::string TempRoot(const std::string& configured);

}  // namespace ferrow::plugin
