#pragma once
// File listing helpers of the file source: shell-style glob expansion, the
// archive-suffix rule and the ordering of one pass's listing.
//
// Glob syntax: "*" matches any run of characters except "/", "?" one such
// character, "[...]" a class ("^" or "!" negates, "-" makes ranges) and "\"
// escapes the next character. There is no recursive "**"; dot files match like
// any other name. A pattern without special characters yields the path if it
// exists. Matches of one directory come in byte-wise lexical order, directory
// by directory. A malformed pattern (unclosed class, empty class, trailing
// backslash) is an error: "syntax error in pattern".

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace ferrow::utils::files {

inline constexpr const char* kErrBadPattern = "syntax error in pattern";

// All existing paths matching `pattern`, in glob order.
Result<std::vector<std::string>> Glob(const std::string& pattern);
// Whether `path` as a whole matches `pattern` ("*" never matches "/").
Result<bool> Match(const std::string& pattern, const std::string& path);
Status ValidatePattern(std::string_view pattern);

// True for archive-like extensions that are never read (o, bz, gz, vm, bz2,
// exe, iso, rar, rpm, vdi, zip; case-insensitive).
bool isSkipFileBySuffix(std::string_view path);

// A listed file: the full matched path, its base name, and its size and
// modification time taken when it was added.
struct PathEntry {
  std::string dir;
  std::string name;
  int64_t size = 0;
  struct timespec modtime {};
  struct stat info {};  // stat(2) of the path (links followed)
  bool link = false;    // the last element is a symbolic link
};

// One read job of a pass: the full matched path and its size when listed.
struct Job {
  std::string Path;
  int64_t Limit = 0;
  struct stat Info {};  // taken when listed (links followed)
  bool Link = false;    // the path's last element is a symbolic link
};

// The listing of one pass. Ordering keys: "lexical" (base names, byte-wise),
// "file_size" or "modify_time" (anything else); order "incr" or "desc"
// (anything else is "incr"). Sorting is stable: equal keys keep insertion order.
class FilePathWrapper {
 public:
  FilePathWrapper(std::string_view order_by, std::string_view order);

  static std::string ValidOrderBy(std::string_view order_by);
  static std::string ValidOrder(std::string_view order);

  // Adds `path` with the information of stat(2); fails when that fails.
  Status Add(std::string path);
  void Add(PathEntry entry) { paths_.push_back(std::move(entry)); }
  // Room for `n` entries in all (a listing of many files grows once).
  void Reserve(size_t n) { paths_.reserve(n); }

  void Sort();
  std::vector<Job> Jobs() const;
  // The jobs, taking the paths out of the listing (no copy).
  std::vector<Job> TakeJobs();

  bool empty() const { return paths_.empty(); }
  size_t size() const { return paths_.size(); }
  const std::vector<PathEntry>& paths() const { return paths_; }
  const std::string& orderBy() const { return orderBy_; }
  const std::string& order() const { return order_; }

 private:
  std::vector<PathEntry> paths_;
  std::string orderBy_;
  std::string order_;
};

}  // namespace ferrow::utils::files
