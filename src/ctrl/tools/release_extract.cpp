/*
 * Unpacks a gzip-compressed tar with libarchive into one flat directory, in a single pass.
 * extractPackage takes each header in turn, checks the entry's path and type, skips directories
 * and names without "ferrow", and has copyData write the rest. One byte budget starts at the limit
 * and is passed by reference, so all entries draw on it together. Entries are checked as they are
 * reached, so an error can come after earlier files were already written to the directory.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "ctrl/tools/release.h"
#include "log/log.h"

namespace ferrow::ctrl::tools {
namespace {

struct ArchiveDeleter {
  // Also closes the package file, so each early return below releases everything the reader holds.
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// The last element of an entry path, trailing slashes ignored.
std::string lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "bin/ferrow/" and "bin/ferrow" both give "ferrow"; a path of slashes alone gives an empty
  // string.
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Compares whole path elements, so "a/../b" is caught while "a/..b" passes.
bool hasDotDot(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    // Steps past the slash. After the last element this is size() + 1, which ends the loop; a
    // start equal to size() is still valid and yields an empty element.
    start = end + 1;
  }
  return false;
}

const char* kindOf(mode_t type) {
  switch (type) {
    case AE_IFLNK: return "a symbolic link";
    case AE_IFCHR: return "a character device";
    case AE_IFBLK: return "a block device";
    case AE_IFIFO: return "a fifo";
    case AE_IFSOCK: return "a socket";
    default: return "not a regular file";
  }
}

// Copies the current entry's data into `fd`; `budget` is what may still be
// written.
Status copyData(struct archive* a, int fd, int64_t& budget) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return OkStatus();
    // Warnings still deliver usable data and are let through; only failures worse than
    // ARCHIVE_WARN stop the copy.
    if (r < ARCHIVE_WARN) return Errorf("{}", archive_error_string(a) ? archive_error_string(a) : "read failed");
    // Checked before the block is written: with 100 bytes left, a block of 60 leaves 40 and a
    // second block of 60 is refused. Holes in sparse entries are not counted here.
    if (static_cast<int64_t>(size) > budget) return Errorf("the package unpacks to more than the limit");
    // Sparse entries: data blocks may start beyond the current end.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return Errorf("seek: {}", std::strerror(errno));
    const char* p = static_cast<const char*>(buf);
    size_t left = size;
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Errorf("{}", std::strerror(errno));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    budget -= static_cast<int64_t>(size);
  }
}

}  // namespace

Result<std::vector<std::string>> extractPackage(const std::string& packagePath, const std::string& dir,
                                                int64_t limit) {
  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return Errorf("ExtractTarGz: NewReader failed");
  // Only gzip and tar are enabled, so libarchive does not try its other formats on the package.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), packagePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    log::Infof("ExtractTarGz: NewReader failed");
    return Errorf("ExtractTarGz: NewReader failed: {}", archive_error_string(a.get()));
  }
  std::vector<std::string> names;
  int64_t budget = limit;
  for (;;) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      log::Infof("ExtractTarGz: Next() failed: {}", why ? why : "");
      return Errorf("ExtractTarGz: Next() failed: {}", why ? why : "");
    }
    const char* p = archive_entry_pathname(e);
    // Copied because the name belongs to the entry, which libarchive reuses for the next header.
    const std::string path = p ? p : "";
    // Unsafe entries make the whole package suspect: nothing of it is installed.
    if (path.empty()) return Errorf("the package holds an entry without a name");
    if (path.front() == '/') return Errorf("the package entry \"{}\" has an absolute path", path);
    if (hasDotDot(path)) return Errorf("the package entry \"{}\" climbs out with \"..\"", path);
    // Tested before the type, since a hard link in a tar can carry the type of a regular file.
    if (archive_entry_hardlink(e) != nullptr) return Errorf("the package entry \"{}\" is a hard link", path);
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFDIR) continue;
    if (type != AE_IFREG) return Errorf("the package entry \"{}\" is {}", path, kindOf(type));

    const std::string name = lastElement(path);
    // Comes after the path and type checks, so an unwanted entry that breaks those rules still
    // fails the whole package.
    if (name.find("ferrow") == std::string::npos) continue;
    if (name == "." || name == "..") return Errorf("the package entry \"{}\" has no usable name", path);
    const int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    // Stops an entry whose declared size is too big before its file is created; copyData then
    // counts the bytes really written.
    if (size > budget) return Errorf("the package unpacks to more than {} bytes", limit);

    const std::string target = (std::filesystem::path(dir) / name).string();
    // The file is private to its owner while incomplete if newly created. A repeated name
    // truncates and overwrites the file of the earlier entry.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      log::Infof("ExtractTarGz: Create() failed: {}", std::strerror(errno));
      return Errorf("ExtractTarGz: Create() failed: {}", std::strerror(errno));
    }
    Status st = copyData(a.get(), fd, budget);
    // A sparse entry can end in a hole: if its size is 1000 and the last data block ends at 600,
    // this extends the file to 1000.
    if (st && ::ftruncate(fd, static_cast<off_t>(size)) != 0) st = Errorf("{}", std::strerror(errno));
    if (!st) {
      ::close(fd);
      log::Infof("ExtractTarGz: Copy() failed: {}", st.error());
      return Errorf("ExtractTarGz: Copy() failed: {}", st.error());
    }
    // Unlike the mode given to open, this one is not reduced by the umask.
    if (::fchmod(fd, 0755) != 0) {
      // Saved first because close may change errno.
      const int err = errno;
      ::close(fd);
      log::Infof("ExtractTarGz: Chmod() failed: {}", std::strerror(err));
      return Errorf("ExtractTarGz: Chmod() failed: {}", std::strerror(err));
    }
    // close runs even when fsync failed, so the descriptor is not leaked, and the fsync error is
    // the one reported if both fail.
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0) {
      const char* why = std::strerror(synced != 0 ? synced : closed);
      log::Infof("ExtractTarGz: outFile close failed: {}", why);
      return Errorf("ExtractTarGz: outFile close failed: {}", why);
    }
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

}  // namespace ferrow::ctrl::tools
