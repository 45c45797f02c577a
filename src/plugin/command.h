#pragma once
// The program line of a parser plugin, from the `cmd`, `depend_sh` and
// `split` settings:
//   default     the whole `cmd` is the program path, no arguments;
//   depend_sh   "sh" "-c" `cmd`;
//   split       `cmd` cut at every single space (repeated spaces give empty
//               arguments); wins over depend_sh.

#include <string>
#include <vector>

#include "utils/result.h"

namespace ferrow::configurations {
struct ParserConfig;
}

namespace ferrow::plugin {

struct Command {
  std::vector<std::string> argv;  // argv[0] is the program as named
};

Command BuildCommand(const configurations::ParserConfig& cfg);

// The executable argv[0] names: as given when it holds a '/', else the first
// match on $PATH. Error: exec: "<name>": executable file not found in $PATH.
Result<std::string> LookPath(const std::string& name);

}  // namespace ferrow::plugin
