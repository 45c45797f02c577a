/*
 * Starts child processes detached from the caller, gives them an output file and an optional
 * report descriptor, and later collects and describes how they ended. A parent opens the console
 * file, passes its descriptor to the spawn call and polls for ended children without blocking. The
 * child finds its report descriptor through an environment variable set by the spawn call. Two
 * further functions tell a process its own executable path and host name.
 */
#include "utils/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace ferrow::utils {
namespace {

// Owns the posix_spawn attribute and file-action records.
struct SpawnRecords {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  // Each flag is set only after its init call succeeded, so an early return destroys just the
  // records that were initialised.
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnRecords() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

Error SpawnError(const std::string& what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

}  // namespace

Result<pid_t> StartProcessAndDetach(const std::string& executable, int output_fd, const std::vector<std::string>& args,
                                    int report_fd) {
  // argv and env hold bare pointers into executable, args, entry and environ, so these must stay
  // unchanged until posix_spawn returns. A null pointer ends each list.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnRecords rec;
  int rc = posix_spawnattr_init(&rec.attr);
  if (rc != 0) return SpawnError("posix_spawnattr_init", rc);
  rec.attr_ok = true;
  rc = posix_spawn_file_actions_init(&rec.actions);
  if (rc != 0) return SpawnError("posix_spawn_file_actions_init", rc);
  rec.actions_ok = true;

  // A new session detaches the child from our terminal and process group; the
  // signal mask and dispositions are reset so the child starts clean.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&rec.attr, &none);
  posix_spawnattr_setsigdefault(&rec.attr, &all);
  rc = posix_spawnattr_setflags(&rec.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return SpawnError("posix_spawnattr_setflags", rc);

  // No standard input: /dev/null, so that the child's first open() never lands
  // on descriptor 0. Standard output and error go to `output_fd`; nothing else
  // of ours leaks into the child.
  rc = posix_spawn_file_actions_addopen(&rec.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The child runs these actions in the order they are added: output_fd is copied to 1 and 2
  // before descriptor 3 is overwritten, so output_fd may itself be 3.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&rec.actions, output_fd, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&rec.actions, output_fd, STDERR_FILENO);
  constexpr int kReportChildFd = STDERR_FILENO + 1;
  if (rc == 0 && report_fd >= 0) rc = posix_spawn_file_actions_adddup2(&rec.actions, report_fd, kReportChildFd);
  if (rc == 0) {
    // Closes from 4 upwards when the report descriptor sits on 3, otherwise from 3 upwards.
    rc = posix_spawn_file_actions_addclosefrom_np(&rec.actions, kReportChildFd + (report_fd >= 0 ? 1 : 0));
  }
  if (rc != 0) return SpawnError("posix_spawn_file_actions", rc);

  // The environment names the report descriptor only when there is one: an
  // inherited name must not point the child at a descriptor it does not have.
  const std::string prefix = std::string(kReportFdVariable) + "=";
  const std::string entry = prefix + std::to_string(kReportChildFd);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The prefix includes the equals sign, so a variable whose name merely begins the same way is
    // kept.
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.push_back(*e);
  }
  if (report_fd >= 0) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, executable.c_str(), &rec.actions, &rec.attr, argv.data(), env.data());
  if (rc != 0) return Errorf("fork/exec {}: {}", executable, std::strerror(rc));
  return pid;
}

Result<int> OpenConsoleOutput(const std::string& path, int64_t limit) {
  struct stat st {};
  // A failed stat, as on the very first start, skips the move and leaves it to open to create the
  // file or report the error. A file of exactly limit bytes is not moved yet.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > limit) {
    const std::string older = path + ".1";
    if (::rename(path.c_str(), older.c_str()) != 0) {
      return Errorf("rename {} {}: {}", path, older, std::strerror(errno));
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf(ErrnoKind(errno), "open {}: {}", path, std::strerror(errno));
  return fd;
}

int TakeReportFd() {
  const char* text = std::getenv(kReportFdVariable);
  if (text == nullptr) return -1;
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  // Decided before unsetenv, because text and end point into the environment. "3" passes; "3x",
  // "2" and an empty value do not.
  const bool valid = end != text && *end == '\0' && fd > STDERR_FILENO && fd < INT_MAX;
  ::unsetenv(kReportFdVariable);
  // fcntl also fails when the number is not an open descriptor, which gives -1 as well.
  if (!valid || ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0) return -1;
  return static_cast<int>(fd);
}

std::vector<EndedChild> ReapChildren() {
  std::vector<EndedChild> ended;
  for (;;) {
    int status = 0;
    // -1 asks for any child of the process, so a waitpid elsewhere for a pid already collected
    // here no longer finds it.
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      ended.push_back({pid, status});
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return ended;  // 0: children left but none ended; -1 ECHILD: no children
  }
}

std::string DescribeEnd(int wait_status) {
  // The status packs its facts into one number: 768 is 3 * 256 and reads "exit status 3", while 9
  // reads "killed by signal 9 (Killed)".
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* name = ::strsignal(sig);
    std::string text = "killed by signal " + std::to_string(sig) + " (" + (name != nullptr ? name : "?") + ")";
    if (WCOREDUMP(wait_status)) text += ", core dumped";
    return text;
  }
  return "wait status " + std::to_string(wait_status);
}

std::string ExecPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink adds no terminating zero, so the length it returns has to end the string.
  return std::string(buf, static_cast<size_t>(n));
}

const std::string& HostName() {
  static const std::string name = [] {
    // Zero-filled with one byte held back, so the name is terminated even if gethostname cuts it
    // short.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

}  // namespace ferrow::utils
