/*
 * Drives a tmux server through its command line, with one shell call for each action. The
 * constructor starts the server on a socket in its own temporary directory, Type sends keys, and
 * Screen captures the pane's text. WaitFor and ExitStatus work on that captured text alone, so
 * call WaitFor for "[exit " before relying on the exit status.
 */
#include "terminal.h"

#include <cstdio>
#include <regex>
#include <stdexcept>

#include "ctrl/run.h"
#include "testing/wait_for.h"

namespace ferrow::tools_test {
namespace {

// Makes one shell word of any text: a quote inside closes the string, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

Terminal::Terminal(const std::string& command, const std::filesystem::path& cwd)
    : socket_((dir_ / "tmux.sock").string()) {
  // The pane's shell expands $? right after the command, and the sleep keeps the pane open for
  // reading. `inner` is quoted twice below, for sh -c and for the outer shell.
  const std::string inner = command + "; echo \"[exit $?]\"; exec sleep 600";
  // A long scroll-back keeps every line of the command.
  Tmux("-f /dev/null start-server \\; set-option -g history-limit 10000 \\; new-session -d -x 220 -y 50 -c " +
       Quote(cwd.string()) + " " + Quote("sh -c " + Quote(inner)));
}

Terminal::~Terminal() { Tmux("kill-server"); }

std::string Terminal::Tmux(const std::string& args) const { return Shell("tmux -S " + Quote(socket_) + " " + args); }

void Terminal::Type(const std::string& text) const {
  Tmux("send-keys -l " + Quote(text));
  Tmux("send-keys Enter");
}

std::string Terminal::Screen() const { return Tmux("capture-pane -p -J -S -10000"); }

bool Terminal::WaitFor(const std::string& text, int times, std::chrono::milliseconds limit) const {
  return ferrow::testing::WaitFor([&] { return ctrl::testing::Count(Screen(), text) >= times; }, limit,
                                  std::chrono::milliseconds(50));
}

int Terminal::ExitStatus() const {
  static const std::regex kExit(R"(\[exit (\d+)\])");
  std::smatch m;
  const std::string screen = Screen();
  if (!std::regex_search(screen, m, kExit)) return -1;
  return std::stoi(m[1]);
}

}  // namespace ferrow::tools_test
