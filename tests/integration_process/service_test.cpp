// The service as an operator runs it: start, supervision, restart, stop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <httplib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "service.h"

namespace ferrow::integration_process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ctrl::testing::Count;

// Takes what Number returns as it is: -1, for a missing record, is not alive. To check that a
// process has gone, a test must therefore read its pid before the stop.
bool Alive(int64_t pid) { return pid > 1 && ctrl::testing::Alive(static_cast<pid_t>(pid)); }

bool Has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Each test gets an installation of its own with the default configuration already written. A test
// that needs other settings calls WriteConf again before it starts anything. Tests that end
// without Stop leave their processes to the destructor of in_.
class Service : public ::testing::Test {
 protected:
  void SetUp() override { in_.WriteConf(); }
  void TearDown() override {
    // TearDown runs before in_ is destroyed, so the logs can still be read here.
    if (HasFailure()) {
      for (const char* role : {"command", "daemon", "transporter", "ferrow"}) {
        std::cerr << "---- " << role << ".log\n" << in_.Log(role) << "\n";
      }
    }
  }

  // `ferrow start`, expected to succeed.
  void Start() {
    // A failed ASSERT in this helper returns from Start only; the calling test goes on with its
    // next statement.
    const auto r = in_.Ferrow({"start"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(Has(r.out, "start daemon success")) << r.out;
    // The command's success text is not taken as proof: both recorded pids must belong to live
    // processes.
    ASSERT_TRUE(in_.WaitServiceUp()) << r.out;
  }
  // `ferrow stop`, expected to stop both processes.
  void Stop() {
    // Both pids are read before the command, because a stop removes the files that hold them, as
    // the last two checks confirm.
    const int64_t daemon = in_.Number("ferrow.pid");
    const int64_t transporter = in_.Number("transporter.pid");
    const auto r = in_.Ferrow({"stop"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // One " stopped." is expected for the daemon and one for the transporter.
    EXPECT_EQ(Count(r.out, " stopped."), 2) << r.out;
    EXPECT_FALSE(Alive(daemon));
    EXPECT_FALSE(Alive(transporter));
    EXPECT_FALSE(fs::exists(in_.runtime() / "ferrow.pid"));
    EXPECT_FALSE(fs::exists(in_.runtime() / "transporter.pid"));
  }

  Installation in_;
};

TEST_F(Service, StartDeliversAndStopEndsBothProcesses) {
  // Written before the start, so the transporter has to pick up a file that already has content.
  // The size is kept for the offset check at the end.
  const int64_t size = in_.Append("a.log", 0, 500);
  Start();
  EXPECT_FALSE(fs::exists(in_.runtime() / "cmd_server.port")) << "removed after the acknowledgement";
  EXPECT_FALSE(fs::exists(in_.runtime() / "daemon_server.port")) << "removed after the acknowledgement";
  EXPECT_GT(in_.Number("ferrowDaemon.port"), 1);
  const int64_t port = in_.Number("transporter.port");
  // Together with the line above: the recorded port must lie between 20000 and 24999.
  EXPECT_GE(port, 20000);
  EXPECT_LT(port, 25000);
  struct stat st {};
  ASSERT_EQ(::stat((in_.runtime() / "daemon.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the handed-over configuration holds passwords";

  ASSERT_TRUE(WaitFor([&] { return in_.Accepted() == 500; })) << in_.receiver().Stats().dump();

  // A second start finds the live daemon and starts nothing.
  const int64_t daemon = in_.Number("ferrow.pid");
  const auto again = in_.Ferrow({"start"});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_TRUE(Has(again.out, "ferrow daemon process already exists, pid[" + std::to_string(daemon) + "]"))
      << again.out;
  // An unchanged record shows that the second command did not put another daemon in its place.
  EXPECT_EQ(in_.Number("ferrow.pid"), daemon);

  Stop();
  EXPECT_TRUE(Has(in_.Log("transporter"), "Ferrow Data Transporter stop signal, stopping...")) << in_.Log("transporter");
  EXPECT_TRUE(Has(in_.Log("transporter"), "transporter process exits"));
  EXPECT_TRUE(Has(in_.Log("daemon"), "Ferrow Daemon stopping..."));
  // The final offset file records the whole file as delivered.
  const auto offsets = ferrow::testing::TempDir::Read(in_.runtime() / "meta/app1/offset.json");
  // The offset is a byte position, so it must equal the file size that Append returned, not the
  // 500 lines.
  EXPECT_TRUE(Has(offsets, "\"Latest\":" + std::to_string(size))) << offsets;
}

TEST_F(Service, DryStartPreparesFoldersAndStartsNothing) {
  const auto r = in_.Ferrow({"start", "--dry"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "dry run, not starting controller")) << r.out;
  EXPECT_TRUE(fs::is_directory(in_.runtime()));
  EXPECT_TRUE(fs::exists(in_.bin() / "log/command.log"));
  // Neither a pid record nor the command's port file may appear: the run has to end before any
  // process is launched.
  EXPECT_FALSE(fs::exists(in_.runtime() / "ferrow.pid"));
  EXPECT_FALSE(fs::exists(in_.runtime() / "cmd_server.port"));
}

// Sequences 0 to 1999 are delivered before the kill and 2000 to 2999 are appended after it.
// Counting each sequence at the receiver then shows lines that were lost as well as lines that
// were sent twice.
TEST_F(Service, KilledTransporterIsReplacedAndResumesFromItsOffsets) {
  in_.Append("a.log", 0, 2000);
  Start();
  ASSERT_TRUE(WaitFor([&] { return in_.Accepted() >= 2000; })) << in_.receiver().Stats().dump();
  // The daemon has recorded the start, and an offset export the delivery.
  ASSERT_TRUE(WaitFor([&] { return Has(in_.Log("daemon"), "data transport start, pid["); }, 30s));
  // Offsets are exported every 300 ms under the test timings, so one second leaves room for about
  // three exports. Without the pause the kill could come before the delivery is recorded, and the
  // replacement would send those lines again.
  std::this_thread::sleep_for(1s);
  const int64_t old = in_.Number("transporter.pid");
  // SIGKILL cannot be handled, so the transporter writes no final offsets and the replacement has
  // only the exported ones to go by.
  ASSERT_EQ(::kill(static_cast<pid_t>(old), SIGKILL), 0);
  in_.Append("a.log", 2000, 1000);

  // Within one supervision period (1 s) plus the start wait (5 s), with room
  // for a loaded machine.
  ASSERT_TRUE(WaitFor([&] {
    // The file goes on naming the killed process until the replacement writes its own pid, hence
    // the comparison with `old`.
    const int64_t now = in_.Number("transporter.pid");
    return now > 1 && now != old && Alive(now);
  }, 30s)) << in_.Log("daemon");
  ASSERT_TRUE(WaitFor([&] { return in_.Accepted() >= 3000; })) << in_.receiver().Stats().dump();
  // The count may reach 3000 while repeated lines are still on their way; the pause lets them
  // arrive before the sequences are counted.
  std::this_thread::sleep_for(500ms);
  const auto counts = in_.SeqCounts(3000);
  int missing = 0, duplicated = 0;
  for (int c : counts) {
    // Each comparison adds 0 or 1, so a sequence received three times raises `duplicated` by one,
    // not by two.
    missing += c == 0;
    duplicated += c > 1;
  }
  EXPECT_EQ(missing, 0);
  // Delivered lines were recorded before the kill: the new transporter starts
  // after them.
  EXPECT_EQ(duplicated, 0);
  // The daemon records the new start once its start wait is over.
  EXPECT_TRUE(WaitFor([&] { return Has(in_.Log("daemon"), "data transport status change, recorded port["); }, 30s));
  EXPECT_TRUE(Has(in_.Log("daemon"), "remove old transporter pid record"));
  EXPECT_FALSE(Alive(old));
  Stop();
}

// While runtime/ is full a new transporter may record its pid but not its
// port, which then still names a transporter that is gone. Supervision must
// not take the live transporter for dead, and a stop must reach it.
TEST_F(Service, PortRecordOfAGoneTransporterDoesNotGetTheLiveOneKilled) {
  Start();
  // Overwriting the port record earlier could hit a start that is still in progress; this log line
  // shows that the daemon has finished recording it.
  ASSERT_TRUE(WaitFor([&] { return Has(in_.Log("daemon"), "data transport start, pid["); }, 30s));
  const int64_t pid = in_.Number("transporter.pid");
  const int64_t port = in_.Number("transporter.port");
  int64_t gone = 0;  // a port nobody listens on any more
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Bound but never put into the listening state, then closed: the kernel hands out a number
    // that was free, and a connection to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    gone = ntohs(addr.sin_port);
    ::close(fd);
  }
  // The temporary stream is destroyed at the end of the statement, so the file is complete on disk
  // before the wait begins.
  std::ofstream(in_.runtime() / "transporter.port") << gone << "\n";

  std::this_thread::sleep_for(4s);  // several supervision periods (1 s)
  EXPECT_TRUE(Alive(pid)) << in_.Log("daemon");
  EXPECT_EQ(in_.Number("transporter.pid"), pid);
  // The message has to carry the port read before the overwrite, not `gone`: the daemon must have
  // reached the transporter where it really listens.
  EXPECT_TRUE(Has(in_.Log("daemon"), "transporter process running, pid[" + std::to_string(pid) + "] port[" +
                                         std::to_string(port) + "]"))
      << in_.Log("daemon");
  Stop();
}

TEST_F(Service, RestartReplacesBothProcesses) {
  Start();
  const int64_t daemon = in_.Number("ferrow.pid");
  const int64_t transporter = in_.Number("transporter.pid");
  const auto r = in_.Ferrow({"restart"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "stopping local ferrow... ")) << r.out;
  // The restart has to end the old daemon and the old transporter, one line each, before it starts
  // new ones.
  EXPECT_EQ(Count(r.out, " stopped."), 2) << r.out;
  EXPECT_TRUE(Has(r.out, "stop finished, start daemon...")) << r.out;
  EXPECT_TRUE(Has(r.out, "start daemon success")) << r.out;
  EXPECT_FALSE(Has(r.out, "Current Version")) << r.out;
  ASSERT_TRUE(in_.WaitServiceUp());
  EXPECT_NE(in_.Number("ferrow.pid"), daemon);
  EXPECT_NE(in_.Number("transporter.pid"), transporter);
  // New numbers in the records do not prove that the old processes ended, so their pids are
  // checked as well.
  EXPECT_FALSE(Alive(daemon));
  EXPECT_FALSE(Alive(transporter));
  Stop();
}

// Starting a transporter while one is running is not an error: the second process finds the first
// through its record, logs that and exits with 0.
TEST_F(Service, SecondTransporterByHandLeavesTheRunningOneAlone) {
  Start();
  const int64_t pid = in_.Number("transporter.pid");
  const int64_t port = in_.Number("transporter.port");
  const auto r = in_.Ferrow({"start", "-t", "t", "--configfile", (in_.work() / "conf/daemon.json").string()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(in_.Log("transporter"), "Transporter is running, pid[" + std::to_string(pid) + "]"))
      << in_.Log("transporter");
  // Both records must still describe the first transporter. Had the second one overwritten them,
  // the stop below would look for the wrong process.
  EXPECT_EQ(in_.Number("transporter.pid"), pid);
  EXPECT_EQ(in_.Number("transporter.port"), port);
  EXPECT_TRUE(Alive(pid));
  Stop();
}

TEST_F(Service, TransporterMetricsCountWhatWasDelivered) {
  // Replaces the file written by SetUp and must come before Start. The user name and password are
  // the ones the metrics request below logs in with.
  in_.WriteConf({{"control_username", "ops"}, {"control_password", "s3cret"}});
  const int64_t size = in_.Append("a.log", 0, 300);
  Start();
  ASSERT_TRUE(WaitFor([&] { return in_.Accepted() == 300; })) << in_.receiver().Stats().dump();
  httplib::Client c("127.0.0.1", static_cast<int>(in_.Number("transporter.port")));
  c.set_basic_auth("ops", "s3cret");
  std::string body;
  ASSERT_TRUE(WaitFor([&] {
    auto res = c.Get("/metrics");
    // No connection yet or another status only means another try. `body` keeps the last good
    // answer for the failure message.
    if (!res || res->status != 200) return false;
    body = res->body;
    return Has(body, "ferrow2_send_data_count{appid=\"app1\"} 300");
  }, 30s)) << body;
  // read_bytes is checked where the pipeline fills it.
  const auto at = body.find("\nferrow2_read_bytes ");
  if (at != std::string::npos) {
    // stod stops at the first character that cannot belong to a number, here the end of the line.
    // A value of 0 is left unchecked; any other must equal the bytes appended.
    const double read = std::stod(body.substr(at + std::strlen("\nferrow2_read_bytes ")));
    if (read != 0) {
      EXPECT_EQ(read, static_cast<double>(size)) << body;
    }
  }
  Stop();
}

TEST_F(Service, TerminatedDaemonStopsItsTransporter) {
  Start();
  const int64_t daemon = in_.Number("ferrow.pid");
  const int64_t transporter = in_.Number("transporter.pid");
  // Only the daemon gets the signal, so the transporter's end below has to come from the daemon's
  // own shutdown.
  ASSERT_EQ(::kill(static_cast<pid_t>(daemon), SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return !Alive(daemon) && !Alive(transporter); }, 60s));
  // The expected text is built with strsignal, as the wording for a signal belongs to the C
  // library.
  EXPECT_TRUE(Has(in_.Log("daemon"), "Ferrow Daemon receive signal: " + std::string(::strsignal(SIGTERM)) +
                                         ", stopping..."))
      << in_.Log("daemon");
  EXPECT_TRUE(Has(in_.Log("transporter"), "Ferrow Data Transporter stop signal, stopping...")) << in_.Log("transporter");
}

TEST_F(Service, TransporterThatCannotStartFailsTheStart) {
  // An input type nobody registered: the runner cannot be set up.
  in_.WriteConf({{"datasource", {{{"app_id", "app1"}, {"data_type", "qv"}, {"type", "nosuch"}}}}});
  // The one source with the unknown type has replaced the default list, so there is no working
  // source beside it that could let the start succeed.
  const auto r = in_.Ferrow({"start"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "transporter start failed\n")) << r.out;
  EXPECT_FALSE(Has(r.out, "start daemon success")) << r.out;
  // The daemon heard "failed" as well and ended.
  const int64_t daemon = in_.Number("ferrow.pid");
  // If the daemon has already removed its record, the pid is -1, which counts as not alive, and
  // the wait ends at once.
  EXPECT_TRUE(WaitFor([&] { return !Alive(daemon); }, 30s));
}

TEST_F(Service, NearlyFullDiskStopsTheService) {
  // More free space than any disk has, checked every 3 s: after the start
  // was confirmed (a service gone by then fails the start).
  ::setenv("FERROW_TEST_DISK_CHECK_MS", "3000", 1);
  // The limit is in kb, as the log message below shows: 2^40 kb is 2^50 bytes. int64_t{1} is
  // needed because shifting a plain int by 40 is undefined.
  in_.WriteConf({{"min_disk_free_space", int64_t{1} << 40}});
  const auto r = in_.Ferrow({"start"});
  ::unsetenv("FERROW_TEST_DISK_CHECK_MS");
  // The variable is removed before this line on purpose: a failing ASSERT leaves the test, and the
  // setting would then reach processes started by later tests.
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const int64_t daemon = in_.Number("ferrow.pid");
  const int64_t transporter = in_.Number("transporter.pid");
  // Nobody asks for this stop: the transporter's disk check has to end both processes.
  EXPECT_TRUE(WaitFor([&] { return !Alive(daemon) && !Alive(transporter); }, 60s));
  const auto log = in_.Log("transporter");
  EXPECT_TRUE(Has(log, "Disk space is less than " + std::to_string(int64_t{1} << 40) + " kb, ferrow is stopped")) << log;
  EXPECT_TRUE(Has(log, "Ferrow Data Transporter stop signal, stopping...")) << log;
  EXPECT_TRUE(Has(in_.Log("daemon"), "Ferrow Daemon stopping...")) << in_.Log("daemon");
}

TEST_F(Service, StartReturnsWhenItsOutputIsCaptured) {
  // As a CI step, ssh or a configuration tool runs it: its output is a pipe
  // that ends only when every process holding it has closed it.
  const std::string exe = "'" + in_.exe().string() + "'";
  // A pipeline returns the status of cat, so in the first case the output check is what shows
  // success. The second case saves the status of the start itself and exits with it.
  const std::pair<const char*, std::string> cases[] = {
      {"pipe", exe + " start | cat"},
      {"command substitution", "out=$(" + exe + " start); status=$?; printf '%s\\n' \"$out\"; exit $status"},
  };
  for (const auto& [name, command] : cases) {
    SCOPED_TRACE(name);
    const auto begin = std::chrono::steady_clock::now();
    const auto r = ctrl::testing::Run("/bin/sh", {"-c", command}, in_.work(), std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "start daemon success")) << r.out;
    // A daemon that kept the pipe open would hold the shell until the 60 s deadline of Run; 40 s
    // lies clearly below that.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 40s);
    ASSERT_TRUE(in_.WaitServiceUp());
    // Stopped within the loop, so the next case starts from nothing instead of finding a live
    // daemon.
    Stop();
  }
  // The detached processes' console output went to files of their own.
  EXPECT_TRUE(fs::exists(in_.bin() / "log/daemon.out"));
  EXPECT_TRUE(fs::exists(in_.bin() / "log/transporter.out"));
}

// Holds a TCP port on all interfaces, as another program would.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Held on every address, the port is refused to the service whether it binds to loopback or to
    // all interfaces.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // The port stays taken until the object goes out of scope, so the object has to outlive the
  // start under test.
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(Service, TakenControlPortFailsTheStartAndLeavesNothingRunning) {
  struct Case {
    const char* key;
    const char* reason;  // shown on the console
  };
  const Case cases[] = {{"daemon_port", "daemon handlers process start fail: "},
                        {"transporter_port", "processor daemon start failed: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Made anew in each round and alive to its end, so the port is still held while the processes
    // are expected to go away.
    TakenPort taken;
    // For "daemon_port" this overrides the free port chosen by WriteConf. For "transporter_port"
    // the daemon keeps its free port and the failure comes one process later.
    in_.WriteConf({{c.key, taken.port()}});
    const auto begin = std::chrono::steady_clock::now();
    const auto r = in_.Ferrow({"start"});
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_FALSE(Has(r.out, "start daemon success")) << r.out;
    EXPECT_TRUE(Has(r.out, c.reason)) << r.out;
    // The number has to be on the console too, so that the operator can tell which port is in use.
    EXPECT_TRUE(Has(r.out, std::to_string(taken.port()))) << r.out;
    // Told, not timed out.
    EXPECT_LT(took, 15s);
    // Running looks for the executable in /proc, so it also finds a process that never recorded
    // its pid.
    EXPECT_TRUE(WaitFor([&] { return in_.Running().empty(); }, 30s)) << in_.Running().size() << " left running";
    // If the check above failed, the leftovers must not disturb the next case.
    in_.KillAll();
  }
}

TEST_F(Service, StartAfterTheDaemonDiedReplacesItsOrphanedTransporter) {
  in_.Append("a.log", 0, 100);
  Start();
  ASSERT_TRUE(WaitFor([&] { return in_.Accepted() == 100; })) << in_.receiver().Stats().dump();
  const int64_t daemon = in_.Number("ferrow.pid");
  const int64_t orphan = in_.Number("transporter.pid");
  // Unlike SIGTERM, SIGKILL gives the daemon no chance to stop its transporter, which is how the
  // orphan comes about.
  ASSERT_EQ(::kill(static_cast<pid_t>(daemon), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return !Alive(daemon); }, 30s));
  // A precondition: if the transporter had ended with its daemon, the start below would have no
  // orphan to replace.
  ASSERT_TRUE(Alive(orphan));

  const auto begin = std::chrono::steady_clock::now();
  const auto r = in_.Ferrow({"start"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "start daemon success")) << r.out;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 19s) << "waited for an acknowledgement that never came";
  ASSERT_TRUE(in_.WaitServiceUp());
  EXPECT_FALSE(Alive(orphan));
  EXPECT_NE(in_.Number("transporter.pid"), orphan);
  EXPECT_TRUE(Has(in_.Log("daemon"), "transporter pid[" + std::to_string(orphan) + "] was left by a daemon that is gone"))
      << in_.Log("daemon");
  // The new transporter goes on where the old one stopped.
  in_.Append("a.log", 100, 50);
  // 100 events from before the kill and 50 from after it; lines sent a second time would be
  // counted on top of these.
  EXPECT_TRUE(WaitFor([&] { return in_.Accepted() == 150; })) << in_.receiver().Stats().dump();
  Stop();
}

// A transporter started by hand with the operator's configuration file.
class HandStarted : public ::testing::Test {
 protected:
  void SetUp() override { in_.WriteConf(); }
  // These arguments run the transporter directly, with no daemon above it. Its pid is therefore
  // the one Spawn returns, and the test can wait for its exit status.
  std::vector<std::string> Args() const {
    return {"start", "-t", "t", "--configfile", (in_.work() / "conf/daemon.json").string()};
  }
  Installation in_;
};

TEST_F(HandStarted, TerminationSignalsStopItInOrder) {
  for (const int signo : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signo);
    // The four rounds share one installation; without the removal, messages of the previous round
    // would satisfy the checks of this one.
    fs::remove(in_.bin() / "log/transporter.log");
    const pid_t pid = in_.Spawn(Args());
    ASSERT_GT(pid, 0);
    // The record left by the previous round holds another pid, so comparing with `pid` waits for
    // this process's own record.
    ASSERT_TRUE(WaitFor([&] { return in_.Number("transporter.pid") == pid && in_.Number("transporter.port") > 1; }))
        << in_.Log("transporter");
    ASSERT_TRUE(WaitFor([&] { return Has(in_.Log("transporter"), "transporter runtime dir"); }));
    ASSERT_EQ(::kill(pid, signo), 0);
    int status = 0;
    // With WNOHANG waitpid returns 0 while the process runs and its pid once it has ended, which
    // also reaps it and fills in `status`.
    ASSERT_TRUE(WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s));
    // A process ended by the signal's default action would not count as exited; this shows that
    // the signal was handled and the program returned by itself.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto log = in_.Log("transporter");
    EXPECT_TRUE(Has(log, "Ferrow Data Transporter receiving signal: " + std::string(::strsignal(signo)) +
                             ", stopping..."))
        << log;
    EXPECT_TRUE(Has(log, "transporter process exits")) << log;
  }
}

TEST_F(HandStarted, InvalidConfigTextFailsWithStatusOne) {
  // The text breaks off after the colon, so it is not valid JSON.
  const auto r = in_.Ferrow({"start", "-t", "t", "--config", "{\"push_url\": "});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "parse transporter config failed!")) << r.out;
  EXPECT_TRUE(Has(in_.Log("ferrow"), "config string parse failed: ")) << in_.Log("ferrow");
  // The text is kept, readable by its owner only.
  struct stat st {};
  // Text given with --config is stored under the executable's folder, not in the work directory
  // where WriteConf puts its file.
  ASSERT_EQ(::stat((in_.bin() / "conf/daemon.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(in_.runtime() / "transporter.pid"));
}

TEST_F(HandStarted, StaleRecordOfAnotherProgramIsClearedAndTheProgramLeftAlone) {
  // A live process with another executable stands for a pid that the system has given to somebody
  // else since the record was written.
  const pid_t other = ctrl::testing::Spawn("/bin/sleep", {"300"});
  ASSERT_GT(other, 0);
  // No start has run yet in this installation, so the folder for the forged records has to be made
  // here.
  fs::create_directories(in_.runtime());
  std::ofstream(in_.runtime() / "transporter.pid") << other;
  std::ofstream(in_.runtime() / "transporter.port") << 9;  // nobody answers there
  const pid_t pid = in_.Spawn(Args());
  ASSERT_GT(pid, 0);
  // The results are only stored at first and checked after the clean-up, so a failure cannot leave
  // `other` running: KillAll finds the installation's own executable and would miss it.
  const bool started = WaitFor([&] { return in_.Number("transporter.pid") == pid; });
  // Must be read before the test kills the process itself.
  const bool otherAlive = ctrl::testing::Alive(other);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(started) << in_.Log("transporter");
  EXPECT_TRUE(otherAlive) << "an unrelated process was killed";
  EXPECT_TRUE(Has(in_.Log("transporter"), "remove old transporter pid record")) << in_.Log("transporter");
}

}  // namespace
}  // namespace ferrow::integration_process
