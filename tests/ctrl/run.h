#pragma once
// Runs a program to its end and captures what it printed.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ferrow::ctrl::testing {

struct RunResult {
  int exit_code = -1;  // -1: did not exit normally (killed after the deadline)
  std::string out;
  std::string err;
};

// Runs `program args...` in `cwd` with no standard input; kills it after
// `deadline`.
RunResult Run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::filesystem::path& cwd, std::chrono::seconds deadline = std::chrono::seconds(60));

// Starts `program args...` as a child that keeps running; returns its pid.
pid_t Spawn(const std::filesystem::path& program, const std::vector<std::string>& args);

// True while `pid` exists in the process table (a zombie counts as gone).
bool Alive(pid_t pid);

// Occurrences of `needle` in `text`.
int Count(const std::string& text, const std::string& needle);

}  // namespace ferrow::ctrl::testing
