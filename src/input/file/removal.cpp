/*
 * Deletes files whose last modification lies far enough back and, if configured, the directories
 * they leave empty. The constructor turns the configured count and unit into an age limit and
 * starts a worker thread. removeIfExpired unlinks on the caller's thread, drops the offset record,
 * then passes the parent directory through a channel to the worker, which removes it if nothing is
 * left inside.
 */
#include "input/file/removal.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "log/log.h"

namespace ferrow::input::file {

Remover::Remover(const configurations::DataSourceConfig& config) : removeDirs_(config.remove_dirs) {
  if (config.offset_remove == 0 || config.unit_remove.empty()) {
    log::Infof("===File Deletion Monitoring Function is Not Enabled===");
    return;
  }
  log::Infof("===File Deletion Monitoring Function is Enabled===");
  if (removeDirs_) {
    log::Infof("===Folder Deletion Monitoring Function is Enabled===");
  } else {
    log::Infof("===Folder Deletion Monitoring Function is Not Enabled===");
  }
  const std::string& u = config.unit_remove;
  std::chrono::nanoseconds unit{0};
  if (u == "d" || u == "day" || u == "daily") {
    unit = std::chrono::hours(24);
  } else if (u == "h" || u == "hour" || u == "hourly") {
    unit = std::chrono::hours(1);
  } else if (u == "qv-test-second") {
    unit = std::chrono::seconds(1);
  } else {
    log::Infof("===File Deletion Monitoring Function is Not Enabled===");
    return;
  }
  // Unit "h" with a count of 36 gives 36 hours: a file modified 35 hours ago stays, one at exactly
  // 36 hours is unlinked.
  removeDur_ = unit * config.offset_remove;
  thread_ = std::thread([this] { runDeleteFiles(); });
  ::pthread_setname_np(thread_.native_handle(), "file-remove");
}

Remover::~Remover() {
  // Cancelling ends the worker's Recv loop; without that the join below could wait forever.
  Stop();
  deleteDirs_.Close();
  if (thread_.joinable()) thread_.join();
}

void Remover::Stop() { stop_.Cancel(); }

void Remover::runDeleteFiles() {
  std::string dir;
  while (deleteDirs_.Recv(dir, stop_) == sync::ChanStatus::kOk) deleteFiles(dir);
}

// A directory that cannot be opened also counts as having no child; the caller then relies on
// rmdir, which refuses a non-empty directory.
bool hasChild(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return false;
  return it != std::filesystem::directory_iterator();
}

void Remover::deleteFiles(const std::string& dir) {
  log::Infof("run delete uploaded files");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    log::Errorf("failed to get folder[{}] info: {}", dir, std::strerror(errno));
    return;
  }
  if (hasChild(dir) || !S_ISDIR(st.st_mode)) {
    log::Infof("folder[{}] has child", dir);
    return;
  }
  if (::rmdir(dir.c_str()) != 0) {
    log::Errorf("remove file error: {}", std::strerror(errno));
    return;
  }
  log::Infof("remove folder success :{}", dir);
}

void Remover::removeIfExpired(const std::string& path, std::string_view key, const struct stat& info,
                              offset::Meta& meta, const sync::CancelToken& token) {
  if (removeDur_.count() <= 0) return;
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  if (std::chrono::system_clock::now() - mtime < removeDur_) return;
  const int rc = ::unlink(path.c_str());
  // Saved at once, because the logging call below may change errno.
  const int err = errno;
  log::Infof("file[{}] pass live,delete!", path);
  if (rc != 0) {
    log::Errorf("failed to delete file :{}", std::strerror(err));
    return;
  }
  // Reached only after a successful unlink, so a file that could not be deleted keeps its read
  // position.
  meta.DeleteOffset(key);
  if (removeDirs_) deleteDirs_.Send(std::filesystem::path(path).parent_path().string(), token);
}

}  // namespace ferrow::input::file
