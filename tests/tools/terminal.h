#pragma once
// Terminal: a command running in a real terminal, a tmux pane on a private
// tmux server. Keys are typed with send-keys and the screen is read with
// capture-pane. The pane's shell prints "[exit N]" when the command ends and
// stays open, so the screen can still be read. The server is ended with the
// object.

#include <chrono>
#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace ferrow::tools_test {

class Terminal {
 public:
  // Runs `command` (a shell command line) in `cwd`.
  Terminal(const std::string& command, const std::filesystem::path& cwd);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Types `text` followed by Enter.
  void Type(const std::string& text) const;
  // What the pane shows now (with its scroll-back).
  std::string Screen() const;
  // Waits until the screen shows `text` `times` times; false after the limit.
  bool WaitFor(const std::string& text, int times = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // The command's exit status once it ended, -1 before.
  int ExitStatus() const;

 private:
  std::string Tmux(const std::string& args) const;
  ferrow::testing::TempDir dir_;
  std::string socket_;
};

}  // namespace ferrow::tools_test
