/*
 * Expands glob patterns into existing paths, and collects paths with their stat data into a
 * sortable listing that becomes read jobs. Glob splits a pattern into elements, and Expand walks
 * them level by level, listing a directory only for elements with special characters. Glob and
 * Match call ValidatePattern first, so a malformed pattern is an error and not an ordinary fnmatch
 * result. A FilePathWrapper is filled with Add, ordered by Sort, and then read with Jobs or
 * emptied with TakeJobs; without Sort the jobs come in insertion order.
 */
#include "utils/files/files.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace ferrow::utils::files {

namespace {

// The backslash counts as special, so an element with only an escape, such as a\*b, is matched by
// fnmatch against the directory listing and not looked up by name.
bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return out;
}

// lstat does not follow links, so a dangling link still counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// stat follows links, so a link to a directory can be walked like the directory.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Join(const std::string& dir, std::string_view name) {
  // An empty dir stands for the working directory; results of a relative pattern then carry no
  // "./".
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
  bool operator<(const DirEntry& o) const { return name < o.name; }
};

// Names in `dir` matching the single-element pattern, sorted byte-wise, with
// their type where the file system tells it.
std::vector<DirEntry> MatchDir(const std::string& dir, const std::string& elem) {
  std::vector<DirEntry> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  // A directory that cannot be opened gives no matches, not an error.
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // Without FNM_PERIOD a leading dot needs no explicit match, and an entry name holds no slash,
    // so FNM_PATHNAME is not needed.
    if (::fnmatch(elem.c_str(), e->d_name, 0) == 0) names.push_back(DirEntry{std::string(n), e->d_type});
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void Expand(const std::string& prefix, const std::vector<std::string>& elems, size_t i, std::vector<std::string>& out) {
  // Literal elements are joined without a look at the disk, so the finished path is checked here.
  if (i == elems.size()) {
    if (Exists(prefix)) out.push_back(prefix);
    return;
  }
  const std::string& elem = elems[i];
  if (!HasMeta(elem)) {
    Expand(Join(prefix, Unescape(elem)), elems, i + 1, out);
    return;
  }
  if (!prefix.empty() && !IsDir(prefix)) return;
  for (const auto& entry : MatchDir(prefix, elem)) {
    std::string path = Join(prefix, entry.name);
    if (i + 1 < elems.size()) {
      // The listed type saves a stat for plain entries; an unknown type or a link needs one, since
      // the link may lead to a directory.
      const bool dir =
          entry.type == DT_DIR || ((entry.type == DT_UNKNOWN || entry.type == DT_LNK) && IsDir(path));
      if (!dir) continue;
      Expand(path, elems, i + 1, out);
    } else if (entry.type != DT_UNKNOWN) {
      out.push_back(std::move(path));  // just listed: it exists (one system call less per file)
    } else {
      Expand(path, elems, i + 1, out);
    }
  }
}

}  // namespace

Status ValidatePattern(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return Error{kErrBadPattern};
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '^' || p[j] == '!')) ++j;
      bool any = false;
      for (; j < p.size() && p[j] != ']'; ++j) {
        if (p[j] == '/') return Error{kErrBadPattern};
        // The escaped character is stepped over, so "\]" does not close the class.
        if (p[j] == '\\' && ++j >= p.size()) return Error{kErrBadPattern};
        if (p[j] == '-' && !any) return Error{kErrBadPattern};
        if (p[j] == '-' && (j + 1 >= p.size() || p[j + 1] == ']')) return Error{kErrBadPattern};
        any = true;
      }
      // A "]" right after the opening closes an empty class, so "[]a]" is refused.
      if (j >= p.size() || !any) return Error{kErrBadPattern};
      i = j;
    }
  }
  return OkStatus();
}

Result<std::vector<std::string>> Glob(const std::string& pattern) {
  if (auto st = ValidatePattern(pattern); !st) return st.error();
  std::vector<std::string> out;
  if (!HasMeta(pattern)) {
    if (Exists(pattern)) out.push_back(pattern);
    return out;
  }
  std::vector<std::string> elems;
  std::string prefix;
  size_t pos = 0;
  if (!pattern.empty() && pattern[0] == '/') {
    prefix = "/";
    pos = pattern.find_first_not_of('/');
    if (pos == std::string::npos) pos = pattern.size();
  }
  while (pos < pattern.size()) {
    size_t slash = pattern.find('/', pos);
    if (slash == std::string::npos) slash = pattern.size();
    if (slash > pos) elems.push_back(pattern.substr(pos, slash - pos));
    pos = slash + 1;
  }
  Expand(prefix, elems, 0, out);
  return out;
}

Result<bool> Match(const std::string& pattern, const std::string& path) {
  if (auto st = ValidatePattern(pattern); !st) return st.error();
  return ::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0;
}

// Only the last extension of the base name counts: "x.tar.GZ" is skipped, "/a.gz/data" is not, and
// a file named just ".zip" is.
bool isSkipFileBySuffix(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(base.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 11> kSkip = {"o",   "bz",  "gz",  "vm",  "bz2", "exe",
                                                             "iso", "rar", "rpm", "vdi", "zip"};
  return std::find(kSkip.begin(), kSkip.end(), ext) != kSkip.end();
}

std::string FilePathWrapper::ValidOrderBy(std::string_view order_by) {
  if (order_by == "lexical" || order_by == "file_size" || order_by == "modify_time") return std::string(order_by);
  return "modify_time";
}

std::string FilePathWrapper::ValidOrder(std::string_view order) {
  if (order == "desc" || order == "incr") return std::string(order);
  return "incr";
}

FilePathWrapper::FilePathWrapper(std::string_view order_by, std::string_view order)
    : orderBy_(ValidOrderBy(order_by)), order_(ValidOrder(order)) {}

Status FilePathWrapper::Add(std::string path) {
  // lstat first: a plain file (the usual case) needs no second look, and the
  // caller learns whether the last element is a link.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Errorf("stat {}: {}", path, std::strerror(errno));
  // Noted before the second stat overwrites st with the target's data; size and time are then
  // those of the target.
  const bool link = S_ISLNK(st.st_mode);
  if (link && ::stat(path.c_str(), &st) != 0) return Errorf("stat {}: {}", path, std::strerror(errno));
  PathEntry e;
  e.info = st;
  e.link = link;
  const auto slash = path.rfind('/');
  e.name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Moved last, because the name above is cut from path.
  e.dir = std::move(path);
  e.size = st.st_size;
  e.modtime = st.st_mtim;
  paths_.push_back(std::move(e));
  return OkStatus();
}

void FilePathWrapper::Sort() {
  const bool desc = order_ == "desc";
  auto cmp3 = [this](const PathEntry& a, const PathEntry& b) -> int {
    if (orderBy_ == "lexical") {
      const int c = a.name.compare(b.name);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (orderBy_ == "file_size") return a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
    if (a.modtime.tv_sec != b.modtime.tv_sec) return a.modtime.tv_sec < b.modtime.tv_sec ? -1 : 1;
    if (a.modtime.tv_nsec != b.modtime.tv_nsec) return a.modtime.tv_nsec < b.modtime.tv_nsec ? -1 : 1;
    return 0;
  };
  // The order is found on indices and each entry is then moved once: a
  // listing of many files needs no second copy of itself to be sorted.
  std::vector<size_t> order(paths_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int c = cmp3(paths_[a], paths_[b]);
    // Descending order turns the comparison round instead of reversing the result, so equal keys
    // keep insertion order both ways.
    return desc ? c > 0 : c < 0;
  });
  // Entry i becomes the entry order[i] was, cycle by cycle.
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    // With order {2, 0, 1}, entry 0 is set aside, slot 0 takes entry 2, slot 2 takes entry 1, and
    // slot 1 gets the entry set aside.
    PathEntry first = std::move(paths_[i]);
    size_t j = i;
    for (;;) {
      const size_t from = order[j];
      // Marks the slot as settled, so the outer loop passes over it later.
      order[j] = j;
      if (from == i) {
        paths_[j] = std::move(first);
        break;
      }
      paths_[j] = std::move(paths_[from]);
      j = from;
    }
  }
}

// Leaves the listing empty, so paths(), size() and a later Jobs() no longer show these entries.
std::vector<Job> FilePathWrapper::TakeJobs() {
  std::vector<Job> jobs;
  jobs.reserve(paths_.size());
  for (auto& e : paths_) jobs.push_back(Job{std::move(e.dir), e.size, e.info, e.link});
  paths_.clear();
  paths_.shrink_to_fit();
  return jobs;
}

std::vector<Job> FilePathWrapper::Jobs() const {
  std::vector<Job> jobs;
  jobs.reserve(paths_.size());
  for (const auto& e : paths_) jobs.push_back(Job{e.dir, e.size, e.info, e.link});
  return jobs;
}

}  // namespace ferrow::utils::files
