/*
 * Downloads a release, verifies it, tries it out and swaps it in for the running installation.
 * runUpdate does all checks that can fail cheaply first, then fetches and verifies the package,
 * unpacks it into a TempDir and runs the new executable through checkRuns. The service is stopped
 * after that, and Installer renames the files into place while recording each step for Rollback.
 * TempDir and PackageFile clean up in their destructors, so an early return needs no cleanup of
 * its own.
 */
#include "ctrl/tools/update.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "configurations/ferrow_config.h"
#include "configurations/settings_store.h"
#include "ctrl/ctrl.h"
#include "ctrl/process_settings.h"
#include "ctrl/tools/tools.h"
#include "log/log.h"

extern char** environ;

namespace ferrow::ctrl::tools {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPackageFile = "ferrow-update.tar.gz";
// Size limit in bytes for the checksum and signature downloads, which are held in memory; the
// package has its own limit and goes to a file.
constexpr int64_t kSmallDocument = 64 * 1024;

// A directory removed with everything in it when the update ends.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the X's in place, so the template must be a writable array. The relative
    // path puts the directory inside the current one, which lets the later rename calls work:
    // rename cannot cross file systems. On failure path_ stays empty, and runUpdate tests for
    // that.
    char tmpl[] = "./.ferrow-update-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = fs::absolute(tmpl).lexically_normal().string();
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The package file, deleted when the update ends.
struct PackageFile {
  std::string path;
  ~PackageFile() {
    // ENOENT is normal here: the object exists before the download starts, so there may be no file
    // yet.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log::Infof("remove update file failed: remove {}: {}", path, std::strerror(errno));
    }
  }
};

// Runs `<exe> version`: it must end in time with status 0 and print the
// version line.
Status checkRuns(const std::string& exe, const ReleaseSettings& settings) {
  int out[2];
  // Both ends are close-on-exec, so the child keeps just the copies that dup2 puts on descriptors
  // 1 and 2. Together with closing the parent's write end after the spawn, this lets read return 0
  // once the child's output closes.
  if (::pipe2(out, O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::string prog = exe;
  std::string arg = "version";
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawn returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    ::close(out[0]);
    return Errorf("{} version: {}", exe, std::strerror(rc));
  }
  std::string text;
  // One deadline covers both reading the output and waiting for the exit. The time left is
  // computed again on each pass, so a program that keeps printing, or a signal that interrupts
  // poll, cannot extend it.
  const auto deadline = Clock::now() + settings.versionTimeout;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd pfd{out[0], POLLIN, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // A poll that ran out of time also goes round again; the test at the top of the loop then sets
    // timedOut.
    if (n <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Output past 64 KiB is still read but dropped. If reading stopped, the child could block on a
    // full pipe and miss the deadline.
    if (text.size() < (1 << 16)) text.append(buf, static_cast<size_t>(got));
  }
  ::close(out[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  // After the output closed the program ends at once; bound the wait anyway.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      timedOut = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(10'000);
  }
  if (timedOut) return Errorf("{} version did not end within {} ms", exe, settings.versionTimeout.count());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A program ended by a signal has no exit status and is reported as -1.
    return Errorf("{} version failed (status {})", exe, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  if (text.find("Current Version:") == std::string::npos) return Errorf("{} version printed no version", exe);
  return OkStatus();
}

// Renames done so far, undone in reverse order on a failure.
class Installer {
 public:
  explicit Installer(std::string backupDir) : backupDir_(std::move(backupDir)) {}

  // Moves `from` over `to`. An existing `to` is first moved to `keep` (or
  // into the backup directory when `keep` is empty).
  Status Place(const std::string& from, const std::string& to, const std::string& keep) {
    const std::string aside = keep.empty() ? (fs::path(backupDir_) / fs::path(to).filename()).string() : keep;
    if (::rename(to.c_str(), aside.c_str()) == 0) {
      // Recorded before the second rename, so that if moving `from` fails, Rollback still returns
      // the old file to its place.
      done_.push_back({aside, to});
    } else if (errno == ENOENT) {
      if (!keep.empty()) log::Infof("ferrow not exist");
    } else {
      return Errorf("failed to rename ferrow: rename {} {}: {}", to, aside, std::strerror(errno));
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Errorf("rename {} {}: {}", from, to, std::strerror(errno));
    }
    // For an executable "app" the list is now {app.old, app}, {app, staging/app}. Rollback walks
    // it backwards: the new file goes back to staging first, which frees the name, and then
    // app.old becomes app again.
    done_.push_back({to, from});
    return OkStatus();
  }

  // Puts everything back.
  void Rollback() {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      // A failed step is logged and the remaining ones are still tried, so one stuck file does not
      // keep the others from being restored.
      if (::rename(it->first.c_str(), it->second.c_str()) != 0) {
        log::CErrorf("update rollback: rename {} {} failed: {}", it->first, it->second, std::strerror(errno));
      }
    }
    done_.clear();
  }

 private:
  std::string backupDir_;
  std::vector<std::pair<std::string, std::string>> done_;  // moved from -> back to
};

// Flushes the directory entries, so that finished renames survive a power loss. This is best
// effort: an error is ignored because the files are already in place.
void syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A text setting of the loaded configuration file, its key matched without
// regard to case; "" when absent or not a text. Only update reads these, so
// they live in the settings tree rather than in the configuration record.
std::string releaseSetting(std::string_view key) {
  // Just the stored key is lowered, so callers must pass `key` in lower case: "Release_URL" in the
  // file matches "release_url". The first match decides, and if its value is not a text the result
  // is "" without looking further.
  const nlohmann::json all = configurations::FileSettings().AllSettings();
  for (auto it = all.begin(); it != all.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) == key[i];
    }
    if (same) return it.value().is_string() ? it.value().get<std::string>() : std::string();
  }
  return {};
}

// Call this while the executable is still in its place or after Rollback, since the message tells
// the operator that it is unchanged.
int fail(const std::string& why) {
  log::CErrorf("update failed, the executable is unchanged: {}", why);
  return 1;
}

}  // namespace

int runUpdate(const ReleaseSettings& settings) {
  prepareCfgs();
  auto& p = Process();
  // There is no return here: without a configuration `base` stays empty, and the test below ends
  // the command with status 1.
  if (!p.config) log::Infof("Configuration empty, exit.");
  const std::string base = p.config ? releaseSetting("release_url") : std::string();
  const std::string key = p.config ? releaseSetting("release_public_key") : std::string();
  if (base.empty()) {
    log::CErrorf("update is not configured: set release_url (the release storage's base address); nothing was changed");
    return 1;
  }
  // The key and the address are checked before any network access, so a configuration mistake
  // costs no download.
  if (auto st = checkPublicKey(key); !st) return fail(st.error().text());
  if (auto st = checkReleaseURL(base); !st) return fail(st.error().text());
  if (p.execPath.empty()) {
    log::Infof("failed to get executable path: unknown");
    return fail("failed to get executable path");
  }

  // The files are unpacked into the current directory: outside the
  // executable's own, the executable would be moved aside and not replaced.
  std::error_code ec;
  // Both sides are resolved through symbolic links, so two spellings of one directory compare
  // equal. If the current directory cannot be resolved, cwd is empty and fails the comparison even
  // though the second call resets ec.
  const fs::path cwd = fs::canonical(fs::current_path(ec), ec);
  const fs::path exeDir = fs::canonical(fs::path(p.execPath).parent_path(), ec);
  if (ec || cwd != exeDir) {
    return fail(fmt::format("run update in the executable's directory ({})", fs::path(p.execPath).parent_path().string()));
  }

  std::string trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const std::string name = packageName();
  const std::string url = trimmed + "/tools/release/" + name;

  std::string checksum, signature;
  // The two small documents come first, so a release without a checksum or signature is refused
  // before the large package is fetched.
  for (auto [what, doc] : {std::pair{".sha256", &checksum}, std::pair{".sha256.sig", &signature}}) {
    const FetchResult r = fetchToMemory(url + what, *doc, kSmallDocument, settings);
    if (r.failure == FetchFailure::Status) {
      log::CInfof("failed to download file: {}", r.status);
      return fail(fmt::format("{}{} answered {}", maskURL(url), what, r.status));
    }
    if (r.failure != FetchFailure::None) {
      log::CInfof("failed to connect to oss server,please check network: {}", r.error);
      return fail(r.error);
    }
  }

  // Created before the download, so a partly written file is deleted on the failure returns below
  // as well.
  PackageFile package{(cwd / kPackageFile).string()};
  const FetchResult r = fetchToFile(url, package.path, settings.maxPackageBytes, onTerminal(), settings);
  switch (r.failure) {
    case FetchFailure::None:
      log::CInfof("download file success");
      break;
    case FetchFailure::Connect:
      log::CInfof("failed to connect to oss server,please check network: {}", r.error);
      return fail(r.error);
    case FetchFailure::Status:
      log::CInfof("failed to download file: {}", r.status);
      return fail(fmt::format("{} answered {}", maskURL(url), r.status));
    case FetchFailure::Create:
      log::CInfof("failed to create file: {}", r.error);
      return fail(r.error);
    case FetchFailure::Copy:
      log::CInfof("copy byte content failed: {}", r.error);
      return fail(r.error);
  }

  // This must stay ahead of extractPackage and checkRuns: nothing from the package is unpacked or
  // executed until its signature and digest match.
  if (auto st = verifyPackage(package.path, name, checksum, signature, key); !st) {
    return fail("the package failed verification and was deleted: " + st.error().text());
  }
  log::CInfof("package verified: SHA-256 signed by the release key");

  TempDir staging;
  if (staging.path().empty()) return fail(fmt::format("cannot create a temporary directory in {}", cwd.string()));
  auto names = extractPackage(package.path, staging.path(), settings.maxUnpackedBytes);
  if (!names) return fail(names.error().text());
  // The name comes from the running executable, not from a constant, so an installation whose
  // executable was renamed finds no match in the package and is refused.
  const std::string exeName = fs::path(p.execPath).filename().string();
  if (std::find(names->begin(), names->end(), exeName) == names->end()) {
    return fail(fmt::format("the package holds no {}", exeName));
  }
  const std::string newExe = (fs::path(staging.path()) / exeName).string();
  // Catches a binary that cannot start on this machine, such as one for another architecture,
  // while the old service is still running.
  if (auto st = checkRuns(newExe, settings); !st) return fail("the new executable does not run: " + st.error().text());

  // Everything is checked: stop the service, then swap the files.
  if (runStop(Timing().stop) != 0) return fail("the service did not stop");
  // The replaced companion files are moved inside the staging directory, so they disappear with it
  // after a successful update. The old executable is kept outside it, as ".old".
  const std::string backups = (fs::path(staging.path()) / ".previous").string();
  fs::create_directory(backups, ec);
  Installer installer(backups);
  // The executable is swapped last: if a companion file cannot be placed, the executable has not
  // been touched and Rollback has just the companions to restore. The service is already stopped
  // by now and is not started again on failure.
  for (const auto& n : *names) {
    if (n == exeName) continue;
    if (auto st = installer.Place((fs::path(staging.path()) / n).string(), (cwd / n).string(), ""); !st) {
      installer.Rollback();
      return fail(st.error().text());
    }
  }
  if (auto st = installer.Place(newExe, p.execPath, p.execPath + ".old"); !st) {
    log::Infof("{}", st.error());
    installer.Rollback();
    return fail(st.error().text());
  }
  // cwd was shown to be the executable's directory, so this one sync covers both the new
  // executable and its ".old" name.
  syncDir(cwd.string());
  log::CInfof("update success: {} installed, the previous executable is {}.old; start the service again with start",
              p.execPath, p.execPath);
  return 0;
}

}  // namespace ferrow::ctrl::tools
