/*
 * Launches a plugin program, follows its output and exit, and tears it down. Start forks, learns
 * through a pipe whether the exec worked, and starts a thread running Drain, which passes output
 * to OnStdout and OnStderr and calls Reap when the program ends. Handshake, WaitExit and the text
 * getters read what that thread stores in State, under its mutex. Kill signals first, then waits,
 * then joins, because the drain thread does the reaping and uses the descriptors until it returns.
 */
#include "plugin/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "log/log.h"

extern char** environ;

namespace ferrow::plugin {

namespace {

constexpr size_t kTailBytes = 4096;
constexpr std::string_view kDirPrefix = "ferrow-plugin-";
// A unix socket path holds 107 bytes; the program adds a name of about 20
// bytes below its private directory (itself about 30 bytes below the root).
constexpr size_t kMaxRootLength = 50;

// Never held together with a State::mu: Reap and Kill release one before taking the other, so the
// two cannot deadlock.
std::mutex g_live_mu;
std::set<pid_t> g_live;  // process groups of running programs

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Directories of hosts that are gone (killed before they could clean up).
void SweepDeadHosts(const std::string& root) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(kDirPrefix, 0) != 0) continue;
    // atol stops at the dash after the pid: "ferrow-plugin-4242-AbC123" gives 4242, and a name
    // without a number gives 0, which is skipped below.
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + kDirPrefix.size()));
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only tests for existence. Any failure but ESRCH, such as EPERM, means that a
    // process has this pid, so its directory stays.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    std::filesystem::remove_all(e.path(), rm);
  }
}

std::string SignalName(int sig) {
  // The description is null for a number without one, which then reads "signal N". The first
  // letter is lowered, so SIGKILL gives "killed".
  const char* d = ::sigdescr_np(sig);
  std::string s = d ? d : "signal " + std::to_string(sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

// A configured root is returned unchecked; the length limit applies only to TMPDIR, and is
// measured before trailing slashes are cut.
std::string TempRoot(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp && std::strlen(tmp) <= kMaxRootLength) {
    std::string root = tmp;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
  }
  return "/tmp";
}

// mu guards the flags, status, line and tail. pid and dir are set before the drain thread starts
// and stay fixed. out and err belong to that thread until Kill has joined it.
struct Process::State {
  pid_t pid = -1;
  std::string dir;
  int out = -1, err = -1, pidfd = -1, wake[2] = {-1, -1};
  std::thread drain;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool line_done = false;  // the first stdout line is complete
  bool out_eof = false;
  bool err_eof = false;
  bool exited = false;
  bool killed = false;
  int status = 0;
  std::string line;
  std::string tail;

  void Drain();
  void Reap(bool block);
  void OnStdout(const char* p, size_t n);
  void OnStderr(const char* p, size_t n);
};

// Collects the exit status once. Without block, waitpid returns 0 while the program still runs,
// and nothing changes.
void Process::State::Reap(bool block) {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return;
  {
    std::lock_guard lock(g_live_mu);
    g_live.erase(pid);
  }
  std::lock_guard lock(mu);
  exited = true;
  status = st;
  cv.notify_all();
}

void Process::State::OnStdout(const char* p, size_t n) {
  std::lock_guard lock(mu);
  if (line_done) return;  // later output is discarded
  const std::string_view chunk(p, n);
  const size_t nl = chunk.find('\n');
  // Without a newline nl is npos and substr takes the whole chunk, so a line arriving in pieces is
  // joined here. Past 64 KiB it counts as complete without its newline, which bounds the memory.
  line.append(chunk.substr(0, nl));
  if (nl != std::string_view::npos || line.size() > 64 * 1024) {
    line_done = true;
    cv.notify_all();
  }
}

void Process::State::OnStderr(const char* p, size_t n) {
  std::string_view chunk(p, n);
  std::lock_guard lock(mu);
  tail.append(chunk);
  // Trimming only past twice the limit avoids moving the text on each read: 8000 bytes plus 500
  // make 8500, over 8192, so 4404 are erased and 4096 stay. ErrorTail cuts the rest when asked.
  if (tail.size() > 2 * kTailBytes) tail.erase(0, tail.size() - kTailBytes);
  // Logged line by line; a partial line waits for the rest in the tail.
  while (true) {
    const size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) break;
    log::Debugf("plugin [{}] stderr: {}", pid, chunk.substr(0, nl));
    chunk.remove_prefix(nl + 1);
  }
}

void Process::State::Drain() {
  pthread_setname_np(pthread_self(), "plugin-drain");
  char buf[64 * 1024];
  bool stopping = false;
  while (true) {
    pollfd fds[4];
    int n = 0;
    // The poll set is rebuilt each round because pipes close and the exit gets known; an index of
    // -1 marks an entry left out.
    const int out_i = out >= 0 ? n : -1;
    if (out >= 0) fds[n++] = {out, POLLIN, 0};
    const int err_i = err >= 0 ? n : -1;
    if (err >= 0) fds[n++] = {err, POLLIN, 0};
    bool done;
    {
      std::lock_guard lock(mu);
      done = exited;
    }
    // A pidfd stays readable after the exit, so it is left out once the program is reaped;
    // otherwise poll would return at once every time.
    const int pid_i = (!done && pidfd >= 0) ? n : -1;
    if (pid_i >= 0) fds[n++] = {pidfd, POLLIN, 0};
    const int wake_i = n;
    fds[n++] = {wake[0], POLLIN, 0};
    // Without a pidfd the exit is polled for.
    const int timeout = (!done && pidfd < 0) ? 100 : -1;
    // After the exit the loop goes on until both pipes reach their end, so the last output is
    // kept. A descendant may hold a pipe open for long; then the wake byte from Kill ends the
    // loop.
    if (done && out < 0 && err < 0) break;
    if (done && stopping) break;
    const int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) {
      if (!done) Reap(false);
      continue;
    }
    if (fds[wake_i].revents) stopping = true;
    for (int which : {out_i, err_i}) {
      if (which < 0 || !fds[which].revents) continue;
      int& fd = which == out_i ? out : err;
      // One read per round: the pipes are blocking, and a second read without a new poll could
      // hang while the other pipe fills.
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        if (which == out_i) {
          OnStdout(buf, static_cast<size_t>(got));
        } else {
          OnStderr(buf, static_cast<size_t>(got));
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(fd);
        std::lock_guard lock(mu);
        (which == out_i ? out_eof : err_eof) = true;
        cv.notify_all();
      }
    }
    if (pid_i >= 0 && fds[pid_i].revents) Reap(false);
  }
}

Process::Process(std::shared_ptr<State> state) : s_(std::move(state)) {}

Process::~Process() { Kill(); }

Result<std::unique_ptr<Process>> Process::Start(const Launch& launch) {
  if (launch.argv.empty()) return Error{"no program to start"};
  const std::string root = TempRoot(launch.temp_root);
  SweepDeadHosts(root);
  std::string tmpl = root + "/" + std::string(kDirPrefix) + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Errorf("mkdtemp {}: {}", tmpl, std::strerror(errno));
  auto st = std::make_shared<State>();
  st->dir = tmpl;
  auto fail = [&](Error e) -> Result<std::unique_ptr<Process>> {
    std::error_code ec;
    std::filesystem::remove_all(st->dir, ec);
    return e;
  };

  // Everything the child needs is prepared before the fork.
  std::vector<std::string> env_text;
  std::vector<std::string_view> override_names = {"TMPDIR"};
  // Only the name before '=' is compared: "A=1" hides the host's "A=2" but not its "AB=3". The
  // views point into launch.env, which outlives them.
  for (const auto& e : launch.env) override_names.push_back(std::string_view(e).substr(0, e.find('=')));
  for (char** e = environ; e && *e; ++e) {
    const std::string_view v(*e);
    const std::string_view name = v.substr(0, v.find('='));
    bool overridden = false;
    for (auto n : override_names) overridden = overridden || n == name;
    if (!overridden) env_text.emplace_back(v);
  }
  for (const auto& e : launch.env) env_text.push_back(e);
  env_text.push_back("TMPDIR=" + st->dir);
  std::vector<char*> envp;
  // These pointers refer to the strings in env_text, which must not grow or change from here to
  // the exec.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = launch.argv;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // report tells the parent how the exec went. Its write end is close-on-exec, so a successful
  // exec closes it and the parent reads 0 bytes; a failed one sends errno first.
  int out[2], err[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(Errorf("pipe: {}", std::strerror(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]);
    return fail(Errorf("pipe: {}", std::strerror(errno)));
  }
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(st->wake, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return fail(Errorf("pipe: {}", std::strerror(errno)));
  }
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The host may have died before prctl took effect, and then no death signal would come. A
    // changed parent pid shows this.
    if (::getppid() != parent) ::_exit(127);
    // A blocked signal mask and ignored signals survive an exec, so both are reset; the program
    // would otherwise inherit the host's choices.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Nothing else of the host reaches the program.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::execve(launch.path.c_str(), argv.data(), envp.data());
    const int e = errno;
    ssize_t ignored = ::write(report[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  // Saved before the closes below, which may overwrite errno.
  const int fork_errno = errno;
  // The parent must drop its write ends: with them open the pipes would never reach their end, and
  // the read of report would block forever after a successful exec.
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(report[1]);
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) {
    for (int fd : {out[0], err[0], report[0], st->wake[0], st->wake[1]}) ::close(fd);
    return fail(Errorf("fork/exec {}: {}", launch.path, std::strerror(fork_errno)));
  }
  // Also set here: the program must be in its group before anyone kills it.
  ::setpgid(pid, pid);
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  st->pid = pid;
  st->out = out[0];
  st->err = err[0];
  if (got == sizeof exec_errno) {
    // The child exits right after reporting, so this blocking wait is short. No drain thread
    // exists yet that could reap it.
    st->Reap(true);
    for (int* fd : {&st->out, &st->err, &st->wake[0], &st->wake[1]}) CloseFd(*fd);
    return fail(Errorf("fork/exec {}: {}", launch.path, std::strerror(exec_errno)));
  }
  {
    // Registered before the drain thread starts, since Reap on that thread removes the entry; in
    // the reverse order a fast exit could leave a dead pid in the set.
    std::lock_guard lock(g_live_mu);
    g_live.insert(pid);
  }
  st->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // The thread holds a plain pointer, so State must outlive it; Kill, also run by the destructor,
  // joins it first.
  st->drain = std::thread([s = st.get()] { s->Drain(); });
  return std::unique_ptr<Process>(new Process(st));
}

Result<std::string> Process::Handshake(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(s_->mu);
  const bool ready = s_->cv.wait_for(lock, timeout, [&] { return s_->line_done || s_->exited; });
  // The line is checked before the exit, so a program that printed it and then ended still yields
  // its line.
  if (s_->line_done) return s_->line;
  if (s_->exited) return Error{"plugin exited before we could connect"};
  (void)ready;
  return Error{"timeout while waiting for plugin to start"};
}

bool Process::Exited() const {
  std::lock_guard lock(s_->mu);
  return s_->exited;
}

bool Process::WaitExit(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->exited; });
}

std::string Process::ExitText() const {
  std::lock_guard lock(s_->mu);
  if (!s_->exited) return "running";
  // status is the raw wait value: 768 decodes to "exit status 3".
  if (WIFEXITED(s_->status)) return "exit status " + std::to_string(WEXITSTATUS(s_->status));
  if (WIFSIGNALED(s_->status)) return "signal: " + SignalName(WTERMSIG(s_->status));
  return "status " + std::to_string(s_->status);
}

std::string Process::ErrorTail() const {
  std::lock_guard lock(s_->mu);
  if (s_->tail.size() <= kTailBytes) return s_->tail;
  return s_->tail.substr(s_->tail.size() - kTailBytes);
}

const std::string& Process::Dir() const { return s_->dir; }
pid_t Process::Pid() const { return s_->pid; }

void Process::Kill() {
  State& s = *s_;
  {
    // The lock ends with this block because WaitExit and the drain thread need it. The killed flag
    // lets only the first call clean up.
    std::lock_guard lock(s.mu);
    if (s.killed) return;
    s.killed = true;
    // The whole group: a shell's children too. After the leader was reaped
    // only while someone of the group still holds its pipes.
    if (!s.exited || !(s.out_eof && s.err_eof)) ::kill(-s.pid, SIGKILL);
  }
  if (!WaitExit(std::chrono::seconds(10))) {
    log::Errorf("plugin [{}] did not end after SIGKILL", s.pid);
  }
  const char one = 1;
  ssize_t ignored = ::write(s.wake[1], &one, 1);
  (void)ignored;
  // Joined before the descriptors are closed: Drain may still poll them, and a closed number could
  // be reused elsewhere in the host.
  if (s.drain.joinable()) s.drain.join();
  for (int* fd : {&s.out, &s.err, &s.pidfd, &s.wake[0], &s.wake[1]}) CloseFd(*fd);
  {
    std::lock_guard lock(g_live_mu);
    g_live.erase(s.pid);
  }
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
}

// Only sends the signals, without waiting or removing directories; a later host's Start sweeps
// those under the same root.
void KillAll() {
  std::lock_guard lock(g_live_mu);
  for (pid_t pgid : g_live) ::kill(-pgid, SIGKILL);
}

}  // namespace ferrow::plugin
