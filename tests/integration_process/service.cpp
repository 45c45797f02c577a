/*
 * Runs the real executable in a private directory tree and reads back what it did from record
 * files, logs, the receiver and /proc. The constructor prepares the environment, the folders and
 * the receiver; WriteConf comes after it, because the configuration needs the receiver's URL.
 * Ferrow and Spawn then start processes in the work directory, while Number, Log, Accepted and
 * SeqCounts observe them. Detached processes are found by the path of their executable, and both
 * the final clean-up and Transporters build on that. The two disk helpers need no installation:
 * one limits a file system's size, the other uses its space up.
 */
#include "service.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ferrow::integration_process {
namespace {

namespace fs = std::filesystem;

// Binding to port 0, left by the zeroed address, lets the kernel pick a free port, which
// getsockname reads back. The socket is closed before returning so that the daemon can bind the
// number itself.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Shortened periods for every process the tests start (inherited).
void SetTestTimings() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Instrumented executables take seconds to come up on a busy machine; a
  // daemon slower than the command's wait is cleared away as failed.
  constexpr const char* kDaemonWait = "5000";
#else
  constexpr const char* kDaemonWait = "1000";
#endif
  const std::pair<const char*, const char*> timings[] = {
      // The transporter start wait keeps its 5 s: a start slower than the
      // wait on a loaded machine would be cleared away as failed.
      {"FERROW_TEST_SUPERVISE_MS", "1000"},
      {"FERROW_TEST_DAEMON_WAIT_MS", kDaemonWait}, {"FERROW_TEST_DAEMON_RETRY_MS", "500"},
      {"FERROW_TEST_STOP_GONE_MS", "100"},      {"FERROW_TEST_STOP_REPORT_MS", "5000"},
      {"FERROW_TEST_PAUSE_MS", "200"},          {"FERROW_TEST_OFFSET_EXPORT_MS", "300"},
      {"FERROW_TEST_OFFSET_IDLE_MS", "500"},
  };
  // The last argument 0 keeps a value that is already set, so a period given in the environment of
  // the test run wins over the table.
  for (const auto& [name, value] : timings) ::setenv(name, value, 0);
}

// Number returns -1 for a missing record; the guard turns that, 0 and 1 into "not alive" without
// asking about such a pid.
bool Alive(int64_t pid) { return pid > 1 && ctrl::testing::Alive(static_cast<pid_t>(pid)); }

}  // namespace

// The events spread over 13 accounts, user0 to user12: seq 27 gives user1. dump() without an
// indent stays on one line, as Append needs for one event per line.
std::string Event(int64_t seq) {
  return nlohmann::json{{"#account_id", "user" + std::to_string(seq % 13)},
                        {"#type", "track"},
                        {"#time", "2024-01-01 00:00:00.000"},
                        {"#event_name", "view"},
                        {"properties", {{"seq", seq}}}}
      .dump();
}

// The timings come first because a child process gets its environment when it starts. bin() must
// exist before the executable is copied into it.
Installation::Installation() {
  SetTestTimings();
  fs::create_directories(bin());
  fs::create_directories(work());
  fs::create_directories(logs());
  fs::copy_file(FERROW_BIN, exe());
  receiver_ = std::make_unique<testing::ReceiverProcess>(FERROW_RECEIVER_BIN);
}

// The service goes before the receiver, so that no transporter is left sending to a closed port.
// dir_ is declared first in the class and therefore destroyed last.
Installation::~Installation() {
  KillAll();
  receiver_.reset();
}

void Installation::WriteConf(const nlohmann::json& extra) {
  conf_ = {{"push_url", receiver_->Url("")},
           {"daemon_port", FreePort()},
           {"datasource",
            {{{"app_id", "app1"},
              {"data_type", "qv"},
              {"type", "file"},
              {"traverse_dir_interval", "200ms"},
              {"interval_seconds", 1},
              {"file_patterns", {(logs() / "*.log").string()}}}}}};
  // update replaces whole top-level values: an `extra` with "datasource" drops the default source
  // instead of adding to it.
  conf_.update(extra);
  dir_.Write("work/conf/daemon.json", conf_.dump());
}

RunResult Installation::Ferrow(const std::vector<std::string>& args, std::chrono::seconds deadline) const {
  return ctrl::testing::Run(exe(), args, work(), deadline);
}

pid_t Installation::Spawn(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {exe().string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, so `all` must not change from here until the process is
  // spawned.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, work().c_str());
  pid_t pid = -1;
  // posix_spawn returns its error instead of setting errno; a failure is reported as pid -1. On
  // success the caller has to reap the child with waitpid.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int64_t Installation::Number(const std::string& name) const {
  std::ifstream in(runtime() / name);
  int64_t n = -1;
  // An empty file or one that does not begin with a number counts as missing too, so polling can
  // go on while a record is being written.
  if (!(in >> n)) return -1;
  return n;
}

std::string Installation::Log(const std::string& role) const {
  return ferrow::testing::TempDir::Read(bin() / "log" / (role + ".log"));
}

int64_t Installation::Append(const std::string& file, int64_t first, int64_t n) const {
  std::ofstream out(logs() / file, std::ios::app);
  std::string buf;
  for (int64_t i = first; i < first + n; ++i) {
    buf += Event(i);
    buf += '\n';
    // Written out once past 1 MiB (1 << 20 bytes), so a large `n` does not build up in memory.
    if (buf.size() > (1 << 20)) {
      out << buf;
      buf.clear();
    }
  }
  out << buf;
  // Closed before the size is taken; bytes still in the stream's buffer would not be counted.
  out.close();
  return static_cast<int64_t>(fs::file_size(logs() / file));
}

int64_t Installation::Accepted() const {
  try {
    return receiver_->Stats().value("records_accepted", int64_t{0});
  } catch (...) {
    // A receiver that does not answer gives -1, so a polled condition such as Accepted() == 500 is
    // merely false and is tried again.
    return -1;
  }
}

std::vector<int> Installation::SeqCounts(int64_t total) const {
  std::vector<int> counts(static_cast<size_t>(total), 0);
  std::ifstream in(fs::path(receiver_->DataDir()) / "app1.jsonl");
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a broken line gives a discarded value that is not an object, and the
    // next check skips it.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("properties")) continue;
    const int64_t seq = j["properties"].value("seq", int64_t{-1});
    if (seq >= 0 && seq < total) ++counts[static_cast<size_t>(seq)];
  }
  return counts;
}

bool Installation::WaitServiceUp(std::chrono::milliseconds limit) const {
  return WaitFor([&] { return Alive(Number("ferrow.pid")) && Alive(Number("transporter.pid")); }, limit);
}

std::vector<pid_t> Installation::Running() const {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    // With an error code, a process that has ended or whose link may not be read is passed over
    // instead of throwing.
    const auto target = fs::read_symlink(entry.path() / "exe", lec);
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (!lec && target == exe() && Alive(pid)) pids.push_back(pid);
  }
  return pids;
}

void Installation::KillAll() const {
  for (const pid_t pid : Running()) ::kill(pid, SIGKILL);
}

TmpfsMount::TmpfsMount(const fs::path& dir, const std::string& size) : dir_(dir) {
  fs::create_directories(dir);
  const std::string opts = "size=" + size + ",mode=0755";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
    mounted_ = true;
  } else {
    error_ = std::strerror(errno);
  }
}

TmpfsMount::~TmpfsMount() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool Filler::Fill() {
  const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Set as soon as the file exists, so Release removes it even if not one byte could be written.
  filled_ = true;
  static const std::string block(64 * 1024, 'x');
  int64_t total = 0;
  for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) total += n;
  // The last bytes too, so that even a short write fails.
  for (ssize_t n; (n = ::write(fd, block.data(), 64)) > 0;) total += n;
  ::close(fd);
  return total > 0;
}

void Filler::Release() {
  if (filled_) ::unlink(file_.c_str());
  filled_ = false;
}

std::vector<pid_t> Transporters(const Installation& in) {
  std::vector<pid_t> out;
  for (const pid_t pid : in.Running()) {
    // "start -t transport ..." as the daemon starts it; "--type" by hand.
    std::string cmdline = ferrow::testing::TempDir::Read(fs::path("/proc") / std::to_string(pid) / "cmdline");
    // The kernel ends each argument with a NUL. As spaces, "-t", "t" reads "-t t " even at the end
    // of the line, and the closing space in the short forms keeps other words that begin with t
    // from matching.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    for (const char* form : {" -t transport", " --type transport", " -t t ", " --type t "}) {
      if (cmdline.find(form) != std::string::npos) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

}  // namespace ferrow::integration_process
