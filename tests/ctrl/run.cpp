/*
 * Starts programs for the tests with posix_spawn, either waiting for the end and collecting the
 * output or leaving them to run in the background. Both ways prepare their redirections first and
 * share one helper that builds the arguments. The rest examines the outcome, through the process
 * state in /proc and by counting text.
 */
#include "run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "testing/wait_for.h"

extern char** environ;

namespace ferrow::ctrl::testing {
namespace {

// A file that cannot be opened gives an empty string.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t SpawnWith(const std::filesystem::path& program, const std::vector<std::string>& args,
                posix_spawn_file_actions_t* actions) {
  // The pointers borrow from prog and args, which both outlive the spawn call; the list must end
  // with a null pointer.
  std::vector<char*> argv;
  std::string prog = program.string();
  argv.push_back(prog.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, prog.c_str(), actions, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

RunResult Run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::filesystem::path& cwd, std::chrono::seconds deadline) {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/ferrow-run-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to files, not pipes, so a child that writes a lot cannot block while nobody reads.
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const pid_t pid = SpawnWith(program, args, &actions);
  posix_spawn_file_actions_destroy(&actions);

  RunResult r;
  if (pid > 0) {
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended.
    if (!ferrow::testing::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline,
                                  std::chrono::milliseconds(10))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  }
  r.out = Slurp(dir / "out");
  r.err = Slurp(dir / "err");
  // The error code overload keeps a failed cleanup from throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

// Does not wait: the caller has to end and reap the process.
pid_t Spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const pid_t pid = SpawnWith(program, args, &actions);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The name in brackets may itself contain brackets, so the last one counts: in "42 (a) b) S 1"
  // the state S stands two characters after it. A zombie, Z, counts as dead.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Matches do not overlap: "aa" occurs twice in "aaaa".
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace ferrow::ctrl::testing
