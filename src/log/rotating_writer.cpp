/*
 * Appends log lines to one file through a raw descriptor and moves the file aside when the next
 * line would push it past the size limit. Write takes the lock, opens or rotates the file if
 * needed, then writes in a fixed order: the rest of a cut line, the notice about dropped lines,
 * the new line. Methods ending in Locked expect the caller to hold mu_. size_ follows the file's
 * length, while pending_ and dropped_ carry what went wrong in one write over to the next. Each
 * rotation ends by deleting backups that are past the limits.
 */
#include "log/rotating_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

namespace ferrow::log {
namespace fs = std::filesystem;

namespace {

constexpr const char* kBackupTimeLayout = "%Y-%m-%dT%H-%M-%S";  // + ".mmm"

struct NameParts {
  std::string dir, stem, ext;
};

NameParts SplitName(const std::string& filename) {
  const fs::path p(filename);
  return {p.parent_path().string(), p.stem().string(), p.extension().string()};
}

std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point now) {
  const auto parts = SplitName(filename);
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The stamp is in UTC, and ParseBackupTime reads it back with timegm; both must use the same
  // zone or the age limit would shift.
  gmtime_r(&t, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, kBackupTimeLayout, &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char full[96];
  std::snprintf(full, sizeof full, "%s.%03d", stamp, static_cast<int>(ms));
  return (fs::path(parts.dir) / (parts.stem + "-" + full + parts.ext)).string();
}

// Parses the time stamp of a backup name; false when the name is not a backup.
bool ParseBackupTime(const std::string& name, const NameParts& parts, std::time_t* out) {
  const std::string prefix = parts.stem + "-";
  // Checked first so that prefix and extension cannot overlap in a short name and the length
  // passed to substr cannot wrap below zero.
  if (name.size() <= prefix.size() + parts.ext.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - parts.ext.size(), parts.ext.size(), parts.ext) != 0) return false;
  const std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - parts.ext.size());
  std::tm tm{};
  const char* rest = strptime(stamp.c_str(), kBackupTimeLayout, &tm);
  // A dot and three characters must follow the seconds. They do not enter the result, so backups
  // of the same second get equal times.
  if (rest == nullptr || rest[0] != '.' || std::strlen(rest) != 4) return false;
  *out = timegm(&tm);
  return true;
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::string filename, int64_t max_size_bytes, int64_t max_backups,
                                       int64_t max_age_days)
    : filename_(std::move(filename)),
      max_size_(max_size_bytes),
      max_backups_(max_backups),
      max_age_days_(max_age_days) {}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingFileWriter::OpenLocked(size_t incoming) {
  if (fd_ >= 0) return true;
  std::error_code ec;
  const auto dir = fs::path(filename_).parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  struct stat st {};
  // A file left by an earlier run counts against the limit: with a limit of 100, a file of 90 and
  // a line of 20 make 110, so it is rotated before use.
  if (::stat(filename_.c_str(), &st) == 0 && st.st_size + static_cast<int64_t>(incoming) > max_size_) {
    // The existing file has no room left: start with a fresh one.
    RotateLocked();
    return fd_ >= 0;
  }
  // Opened for reading as well, because the pread below looks at the last byte.
  fd_ = ::open(filename_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  char last = '\n';
  // The newline is queued rather than written here, so Write sends it ahead of a notice or line.
  // RotateLocked knows a lone newline and does not count it as a lost line.
  if (size_ > 0 && ::pread(fd_, &last, 1, size_ - 1) == 1 && last != '\n' && pending_.empty()) pending_ = "\n";
  return true;
}

void RotatingFileWriter::SetDropNotice(std::function<std::string(uint64_t)> notice) {
  std::lock_guard lock(mu_);
  notice_ = std::move(notice);
}

size_t RotatingFileWriter::WriteSomeLocked(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    // A signal interrupted the call before a byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // disk full or similar
    done += static_cast<size_t>(n);
  }
  // Bytes written before a failure are in the file too, so they count towards the size.
  size_ += static_cast<int64_t>(done);
  return done;
}

bool RotatingFileWriter::WriteLineLocked(std::string_view data) {
  const size_t done = WriteSomeLocked(data);
  if (done == 0 && !data.empty()) return false;
  // Overwrites pending_, so it must be empty by now; Write makes sure of that by flushing it
  // first. With 10 of 50 bytes written, 40 are kept and the line counts as written.
  if (done < data.size()) pending_.assign(data.substr(done));
  return true;
}

void RotatingFileWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!OpenLocked(line.size())) {
    ++dropped_;
    return;
  }
  // The kept rest counts too. A total equal to the limit still fits, and a line longer than the
  // limit is written whole after the rotation.
  if (size_ + static_cast<int64_t>(pending_.size() + line.size()) > max_size_) {
    RotateLocked();
    if (fd_ < 0) {
      ++dropped_;
      return;
    }
  }
  if (!pending_.empty()) {
    const size_t done = WriteSomeLocked(pending_);
    pending_.erase(0, done);
    if (!pending_.empty()) {
      // The older line is still incomplete, so the new one is dropped; writing it now would land
      // in the middle of the other.
      ++dropped_;
      return;
    }
  }
  if (dropped_ > 0) {
    const std::string notice = notice_ ? notice_(dropped_)
                                       : std::to_string(dropped_) + " log lines dropped: the log file could not be written\n";
    if (!WriteLineLocked(notice)) {
      // The old count is kept and this line added, so the next notice covers them all.
      ++dropped_;
      return;
    }
    // The notice has at least begun and its rest is in pending_, so its lines count as reported.
    // If it was cut short, the current line starts a new count at 1.
    dropped_ = 0;
    if (!pending_.empty()) {  // the notice itself was cut short
      ++dropped_;
      return;
    }
  }
  if (!WriteLineLocked(line)) ++dropped_;
}

void RotatingFileWriter::Rotate() {
  std::lock_guard lock(mu_);
  RotateLocked();
}

// Leaves fd_ at -1 when the new file cannot be opened, so callers check fd_ afterwards; the next
// Write tries to open it again.
void RotatingFileWriter::RotateLocked() {
  // The rest of a cut line belongs to the old file; the new one starts clean.
  if (!pending_.empty() && pending_ != "\n") ++dropped_;
  pending_.clear();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::error_code ec;
  if (fs::exists(filename_, ec)) {
    // Backup names are stamped to the millisecond; two rotations within one
    // must not overwrite each other, so a taken name waits for the next one.
    for (int tries = 0; tries < 1000; ++tries) {
      const std::string backup = BackupName(filename_, std::chrono::system_clock::now());
      // Checking for a taken name and renaming are one step here, so a backup that appears in
      // between is not overwritten.
      if (::renameat2(AT_FDCWD, filename_.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) break;
      if (errno == EINVAL && !fs::exists(backup, ec)) {  // a file system without RENAME_NOREPLACE
        fs::rename(filename_, backup, ec);
        break;
      }
      if (errno != EEXIST && errno != EINVAL) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  fd_ = ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  size_ = 0;
  RemoveOldBackupsLocked();
}

void RotatingFileWriter::RemoveOldBackupsLocked() {
  const auto parts = SplitName(filename_);
  std::vector<std::pair<std::time_t, fs::path>> backups;
  std::error_code ec;
  const fs::path dir = parts.dir.empty() ? fs::path(".") : fs::path(parts.dir);
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::time_t t{};
    if (entry.is_regular_file(ec) && ParseBackupTime(entry.path().filename().string(), parts, &t)) {
      backups.emplace_back(t, entry.path());
    }
  }
  // Newest first, so the index is the number of backups sorted ahead: with max_backups_ at 30,
  // index 30, the 31st, is the first to go.
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(max_age_days_) * 24 * 3600;
  for (size_t i = 0; i < backups.size(); ++i) {
    // A limit of zero or less is switched off, here and for the age below.
    const bool too_many = max_backups_ > 0 && static_cast<int64_t>(i) >= max_backups_;
    const bool too_old = max_age_days_ > 0 && backups[i].first < cutoff;
    if (too_many || too_old) fs::remove(backups[i].second, ec);
  }
}

}  // namespace ferrow::log
