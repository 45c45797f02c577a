/*
 * Turns the parser settings into an argument list and finds the program file to run for its first
 * entry.
 */
#include "plugin/command.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "configurations/records.h"

namespace ferrow::plugin {

Command BuildCommand(const configurations::ParserConfig& cfg) {
  Command c;
  if (cfg.split) {
    std::string_view rest = cfg.cmd;
    while (true) {
      const size_t sp = rest.find(' ');
      // Without a further space `sp` is npos and substr takes the whole rest, so an empty cmd
      // still yields one empty argument.
      c.argv.emplace_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  } else if (cfg.depend_sh) {
    c.argv = {"sh", "-c", cfg.cmd};
  } else {
    c.argv = {cfg.cmd};
  }
  return c;
}

Result<std::string> LookPath(const std::string& name) {
  const auto not_found = [&] { return Errorf("exec: \"{}\": executable file not found in $PATH", name); };
  // A name with a slash is returned without checking that the file exists.
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return not_found();
  const char* env = std::getenv("PATH");
  // An unset PATH acts as a single empty entry, and an empty entry means the current directory:
  // "a::b" tries a, then ".", then b.
  std::string_view path = env ? env : "";
  while (true) {
    const size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    const std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return not_found();
}

}  // namespace ferrow::plugin
