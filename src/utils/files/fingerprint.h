#pragma once
// Fingerprint: the identity of a file's content, next to its inode.
//
// An inode number is reused as soon as a file is deleted, and a path holds
// another file after a rotation; the first bytes of a log file (its first
// lines, with their time stamps) tell one file from another. A fingerprint is
// the XXH3 hash of the first min(size, kFingerprintBytes) bytes together with
// that length. Two fingerprints compare only at the same length: a file that
// grew past the length of an older fingerprint is hashed again at that length
// (SameContent).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace ferrow::utils::files {

inline constexpr int64_t kFingerprintBytes = 1024;

struct Fingerprint {
  int64_t len = -1;   // bytes hashed; -1: unknown (a record written before fingerprints existed)
  uint64_t hash = 0;

  bool known() const { return len >= 0; }
  bool operator==(const Fingerprint&) const = default;
  // "<len>:<16 hex digits>"; "" when unknown.
  std::string Text() const;
  // The form of Text; unknown on anything else.
  static Fingerprint Parse(std::string_view text);
};

// Hashes the first min(size, limit) bytes of the open file `fd` (pread, one
// call). Fails when the file yields fewer bytes than that.
Result<Fingerprint> ComputeFingerprint(int fd, int64_t size, int64_t limit = kFingerprintBytes);

// The first min(size, kFingerprintBytes) bytes of an open file, read once
// and hashed at any length as ComputeFingerprint would hash them.
class FileHead {
 public:
  FileHead(int fd, int64_t size);
  // Fingerprint hash of the first `len` bytes; none when fewer were read.
  std::optional<uint64_t> Hash(int64_t len) const;
  // The fingerprint ComputeFingerprint(fd, size) gives; unknown on a read failure.
  Fingerprint Full() const;

 private:
  char buf_[kFingerprintBytes];
  int64_t want_ = 0;
  int64_t got_ = 0;
};

// Whether the file `fd` of `size` bytes starts with the bytes `fp` was taken
// of: false when it is shorter than fp.len; true when fp is unknown.
bool SameContent(int fd, int64_t size, const Fingerprint& fp);

}  // namespace ferrow::utils::files
