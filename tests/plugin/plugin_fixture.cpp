/*
 * Finds the direct children of the test process by scanning /proc for processes whose parent pid
 * is its own.
 */
#include "plugin_fixture.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace ferrow::plugin::testfix {

std::vector<int> ChildPids() {
  std::vector<int> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: comm may hold spaces, so start after ')'.
    const auto close = stat.rfind(')');
    // A process may end between the listing and the read; its stat then reads as empty, and it is
    // skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace ferrow::plugin::testfix
