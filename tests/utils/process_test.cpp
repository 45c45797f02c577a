/*
 * Starts real child processes and checks what they inherit, how their end is reported and that
 * none stays defunct. The children are short shell scripts that report through their output or
 * their exit status. The first test collects its child with waitpid, while the reaping test leaves
 * that to ReapChildren. The remaining tests compare the program path and host name with what the
 * system reports.
 */
#include "utils/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace ferrow::utils {
namespace {

namespace fs = std::filesystem;

// Blocks until the child ends and returns its exit status, or -1 if a signal ended it.
int WaitExit(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StartProcessAndDetach, ChildRunsInItsOwnSessionWithOnlyTheGivenOutput) {
  testing::TempDir dir;
  const auto out_path = dir / "out.txt";
  // This descriptor is close-on-exec, so the child can write to it only if the start duplicates it
  // onto the child's standard output and error.
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  // A descriptor without close-on-exec that must not reach the child.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  ::setenv("FERROW_SPAWN_PROBE", "inherited", 1);

  // In /proc/<pid>/stat the fields after the command name are state, parent, process group and
  // session, so $4 is the session. The sed step drops the name first because it may contain
  // blanks.
  const std::string script =
      "set -- $(cat /proc/$$/stat | sed 's/.*) //'); echo session=$4;"  // fields after "(comm) "
      "if read x; then echo stdin=data; else echo stdin=eof; fi;"
      "echo env=$FERROW_SPAWN_PROBE; echo cwd=$(pwd);"
      "echo fds=$(ls /proc/$$/fd | tr '\\n' ' ');"
      "echo to-stderr >&2";
  auto pid = StartProcessAndDetach("/bin/sh", out, {"-c", script});
  ::close(out);
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  // The output file is complete only once the child has ended, so this wait has to precede the
  // read.
  EXPECT_EQ(WaitExit(*pid), 0);
  ::close(stray);

  std::map<std::string, std::string> got;
  std::istringstream lines(testing::TempDir::Read(out_path));
  std::string stderr_line;
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    // The line sent to standard error is the one without '=', which tells it apart from the
    // name=value reports.
    if (eq == std::string::npos) {
      stderr_line = line;
      continue;
    }
    got[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // A process that opens a session leads it, and the session id equals its pid.
  EXPECT_EQ(got["session"], std::to_string(*pid));
  EXPECT_EQ(got["stdin"], "eof");
  EXPECT_EQ(got["env"], "inherited");
  EXPECT_EQ(got["cwd"], fs::current_path().string());
  // The blanks around the number keep descriptor 5 from matching inside 15.
  EXPECT_EQ(got["fds"].find(" " + std::to_string(stray) + " "), std::string::npos) << got["fds"];
  EXPECT_EQ(stderr_line, "to-stderr");
}

TEST(StartProcessAndDetach, MissingExecutableFails) {
  auto pid = StartProcessAndDetach("/no/such/ferrow", STDOUT_FILENO, {});
  EXPECT_FALSE(pid.ok());
}

TEST(ReapChildren, CollectsEndedChildrenAndSaysHowEachEnded) {
  const std::map<std::string, std::string> cases = {
      {"exit 0", "exit status 0"},
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "killed by signal 9 (Killed)"},
      {"kill -SEGV $$", "killed by signal 11 (Segmentation fault)"},
  };
  std::map<pid_t, std::string> expected;
  for (const auto& [script, end] : cases) {
    // The core limit of 0 keeps the SEGV case from leaving a core file.
    auto pid = StartProcessAndDetach("/bin/sh", STDOUT_FILENO, {"-c", "ulimit -c 0; " + script});
    ASSERT_TRUE(pid.ok());
    expected[*pid] = end;
  }
  std::map<pid_t, std::string> ended;
  EXPECT_TRUE(testing::WaitFor([&] {
    // Children end at different moments, so results are gathered over several polls.
    for (const auto& child : ReapChildren()) ended[child.pid] = DescribeEnd(child.status);
    return ended.size() == expected.size();
  })) << "children left defunct";
  EXPECT_EQ(ended, expected);
  // A defunct process keeps its /proc entry until it is reaped, so a missing entry proves the
  // collection.
  for (const auto& [pid, end] : expected) EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(pid)));
  EXPECT_TRUE(ReapChildren().empty());  // nothing left: returns at once
}

TEST(ExecPath, IsTheAbsolutePathOfThisProgram) {
  const auto path = ExecPath();
  EXPECT_TRUE(fs::path(path).is_absolute());
  // Compares the files by device and inode, so a different spelling of the path does not matter.
  EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe"));
}

TEST(HostName, IsTheMachinesName) {
  char buf[256] = {};
  // The last byte is held back so that the name stays null-terminated even if it is cut.
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(HostName(), buf);
}

}  // namespace
}  // namespace ferrow::utils
