// The pid check and the stop procedure, run inside the test process against
// real processes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <thread>

#include "ctrl/ctrl.h"
#include "log/log.h"
#include "run.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace ferrow::ctrl {
namespace {

namespace fs = std::filesystem;
using testing::Count;

// `sleep` under a name that contains "ferrow", so that it passes for one.
class FerrowLookalike {
 public:
  explicit FerrowLookalike(const ferrow::testing::TempDir& dir, const char* seconds = "300") {
    const auto exe = dir / "ferrow-sleep";
    if (!fs::exists(exe)) fs::copy_file("/bin/sleep", exe);
    pid_ = testing::Spawn(exe, {seconds});
  }
  ~FerrowLookalike() {
    if (pid_ > 0 && ::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(CheckPidValid, JudgesARecordedPid) {
  ferrow::testing::TempDir dir;
  FerrowLookalike ferrow(dir);
  ASSERT_GT(ferrow.pid(), 0);
  // Until the child has executed the copy, it still carries our name.
  Status live = CheckPidValid(ferrow.pid());
  ferrow::testing::WaitFor([&] {
    live = CheckPidValid(ferrow.pid());
    return live.ok();
  });
  EXPECT_TRUE(live.ok()) << live.error().text();

  // The test program's own name does not contain "ferrow".
  auto self = CheckPidValid(::getpid());
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().text(), "process is not ferrow");

  // A pid that no longer exists.
  const pid_t gone = testing::Spawn("/bin/true", {});
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  auto missing = CheckPidValid(gone);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "cannot find process" + std::to_string(gone));

  for (int64_t bad : {int64_t{0}, int64_t{-1}}) {
    auto r = CheckPidValid(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "cannot find process" + std::to_string(bad));
  }
}

// Runs the stop procedure against <tmp>/runtime with a log file of its own.
class StopProcedure : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "runtime");
    Process().runtimeDir = (dir_ / "runtime").string();
    Process().config = configurations::FerrowConfig{};
    log::Settings s;
    s.filename = (dir_ / "log/ferrow.log").string();
    log::Install(log::New(s));
  }
  void TearDown() override {
    log::Install(nullptr);
    Process() = ProcessValues{};
  }
  std::string Log() const { return ferrow::testing::TempDir::Read(dir_ / "log/ferrow.log"); }
  void WritePid(const char* file, pid_t pid) const { dir_.Write(std::string("runtime/") + file, std::to_string(pid)); }

  ferrow::testing::TempDir dir_;
  StopSettings fast_{.reportEvery = std::chrono::milliseconds(200),
                     .forceAfter = std::chrono::seconds(120),
                     .goneWait = std::chrono::milliseconds(20),
                     .pollEvery = std::chrono::milliseconds(10),
                     .killWait = std::chrono::seconds(5)};
};

TEST_F(StopProcedure, WaitsUntilTheProcessIsGoneThreeTimes) {
  FerrowLookalike daemon(dir_, "1");
  ASSERT_GT(daemon.pid(), 0);
  WritePid("ferrow.pid", daemon.pid());
  // Collects the exit status as the daemon's parent would.
  std::thread reaper([pid = daemon.pid()] { ::waitpid(pid, nullptr, 0); });
  const auto outcome = execLocalStop(*Process().config, fast_);
  reaper.join();

  EXPECT_EQ(outcome, StopOutcome::Stopped);
  const auto log = Log();
  EXPECT_NE(log.find("\"stopping pid: " + std::to_string(daemon.pid()) + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"" + std::to_string(daemon.pid()) + " stopped.\""), std::string::npos) << log;
  EXPECT_EQ(Count(log, "ferrow pid not found"), 1) << log;  // no transporter recorded
  EXPECT_FALSE(fs::exists(dir_ / "runtime/ferrow.pid"));
}

TEST_F(StopProcedure, KillsAProcessThatOutlastsTheForceLimit) {
  FerrowLookalike daemon(dir_);
  ASSERT_GT(daemon.pid(), 0);
  WritePid("ferrow.pid", daemon.pid());
  fast_.forceAfter = std::chrono::milliseconds(700);
  const auto outcome = execLocalStop(*Process().config, fast_);

  EXPECT_EQ(outcome, StopOutcome::ForceKilled);
  EXPECT_FALSE(testing::Alive(daemon.pid()));
  const auto log = Log();
  const std::string stopping = "\"stopping pid: " + std::to_string(daemon.pid()) + "\"";
  EXPECT_GE(Count(log, stopping), 2) << "repeated while waiting\n" << log;
  EXPECT_NE(log.find("Ferrow daemon not stopped after 5min, try force stop..."), std::string::npos) << log;
  EXPECT_EQ(log.find("force kill failed"), std::string::npos) << log;
  EXPECT_NE(log.find("\"Ferrow exit.\""), std::string::npos) << log;
  EXPECT_EQ(log.find(" stopped."), std::string::npos) << log;
  // The transporter's pid file is never reached.
  EXPECT_EQ(log.find("ferrow pid not found"), std::string::npos) << log;
}

// A control endpoint that takes connections (the kernel completes them) but
// never answers: a hung process.
class HungEndpoint {
 public:
  HungEndpoint() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 128);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HungEndpoint() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(StopProcedure, ForcedStopKeepsItsDeadlineWhenTheEndpointHangs) {
  // The stop requests and, for the transporter, the liveness checks go to an
  // endpoint that never answers; with 30 s request time-outs the forced stop
  // would come minutes late.
  struct Case {
    const char* name;
    const char* pidFile;
    const char* portFile;
  };
  const Case cases[] = {{"daemon", "ferrow.pid", "ferrowDaemon.port"},
                        {"transporter", "transporter.pid", "transporter.port"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "runtime");
    fs::create_directories(dir_ / "runtime");
    FerrowLookalike process(dir_);
    ASSERT_GT(process.pid(), 0);
    HungEndpoint endpoint;
    WritePid(c.pidFile, process.pid());
    dir_.Write(std::string("runtime/") + c.portFile, std::to_string(endpoint.port()));
    fast_.forceAfter = std::chrono::milliseconds(1500);

    const auto begin = std::chrono::steady_clock::now();
    const auto outcome = execLocalStop(*Process().config, fast_);
    const auto took = std::chrono::steady_clock::now() - begin;

    EXPECT_EQ(outcome, StopOutcome::ForceKilled);
    EXPECT_FALSE(testing::Alive(process.pid()));
    EXPECT_LT(took, fast_.forceAfter + std::chrono::seconds(3))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

TEST_F(StopProcedure, RunStopWithoutConfigurationDoesNothing) {
  Process().config.reset();
  FerrowLookalike daemon(dir_);
  WritePid("ferrow.pid", daemon.pid());
  EXPECT_EQ(runStop(fast_), 0);
  EXPECT_TRUE(testing::Alive(daemon.pid()));
  EXPECT_TRUE(fs::exists(dir_ / "runtime/ferrow.pid"));
  EXPECT_NE(Log().find("\"Configuration empty, exit.\""), std::string::npos) << Log();
}

}  // namespace
}  // namespace ferrow::ctrl
