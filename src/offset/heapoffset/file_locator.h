#pragma once
// heapoffset::FileLocator: where the file of an index key lives now.
//
// With file_identify_type "fname" the key is the file's path and nothing
// moves. With "inode" the key is the file's "<device>_<inode>" identity and
// its path may change: log rotation renames a file while its progress must
// stay with it. Discovery reports the current path of every identity on each
// pass (Remember); a tracked file whose recorded path no longer holds its
// identity is looked for among its directory's entries (Locate), so the
// record follows the rename. A new file at the old path has another identity
// and starts from 0.
//
// Thread-safe.

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "offset/meta.h"

namespace ferrow::heapoffset {

class FileLocator {
 public:
  explicit FileLocator(bool byInode) : byInode_(byInode) {}

  bool ByInode() const { return byInode_; }
  // A key that names a path rather than an identity.
  static bool LooksLikePath(std::string_view key);

  // Discovery saw the (not yet tracked) identity `key` at `path`.
  void Remember(std::string_view key, std::string_view path);
  // The identity is tracked now; its record keeps the path.
  void Forget(std::string_view key);
  // The path of a key: the key itself with "fname" keys; with "inode" keys
  // the remembered path, or the key when it is a path; "" when unknown.
  std::string PathOf(std::string_view key) const;
  // Drops remembered paths that no longer hold their identity.
  void Prune();

  enum class Where { kThere, kMoved, kMissing };
  // Whether the file with `identity`, last seen at `path`, still exists:
  // kMoved with *moved set when it was renamed within its directory. A path
  // that cannot be examined for another reason than its absence counts as
  // there.
  Where Locate(const std::string& path, const std::string& identity, std::string* moved) const;

 private:
  const bool byInode_;
  mutable std::mutex mu_;
  // identity -> current path of files that are not tracked yet
  std::unordered_map<std::string, std::string, offset::StringHash, std::equal_to<>> paths_;
};

}  // namespace ferrow::heapoffset
