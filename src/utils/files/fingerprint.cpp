/*
 * Hashes the first bytes of an open file with XXH3 and converts the result to and from text.
 * ComputeFingerprint reads and hashes at one length, while FileHead reads once and hashes its
 * buffer at several. SameContent hashes again at the length of the older fingerprint.
 */
#include "utils/files/fingerprint.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <xxhash.h>

namespace ferrow::utils::files {

std::string Fingerprint::Text() const {
  if (!known()) return {};
  // The zero padding matters, as Parse insists on 16 digits: length 1024 and hash 0xab give
  // "1024:00000000000000ab".
  return fmt::format("{}:{:016x}", len, hash);
}

Fingerprint Fingerprint::Parse(std::string_view text) {
  Fingerprint fp;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || text.size() - colon - 1 != 16) return fp;
  int64_t len = 0;
  for (char c : text.substr(0, colon)) {
    if (c < '0' || c > '9' || len > kFingerprintBytes) return fp;
    len = len * 10 + (c - '0');
  }
  uint64_t hash = 0;
  for (char c : text.substr(colon + 1)) {
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return fp;
    }
    hash = hash << 4 | static_cast<uint64_t>(d);
  }
  // Set only after the whole text has passed, so an early return above yields an unknown
  // fingerprint.
  fp.len = len;
  fp.hash = hash;
  return fp;
}

Result<Fingerprint> ComputeFingerprint(int fd, int64_t size, int64_t limit) {
  const int64_t want = std::max<int64_t>(0, std::min(size, limit));
  char buf[kFingerprintBytes];
  int64_t got = 0;
  while (got < want) {
    // pread leaves the descriptor's file offset alone, so a reader using the same fd is not
    // disturbed.
    const ssize_t n = ::pread(fd, buf + got, static_cast<size_t>(want - got), got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read the first bytes: {}", std::strerror(errno));
    }
    if (n == 0) return Errorf("read the first bytes: the file has only {} of {} bytes", got, want);
    got += n;
  }
  Fingerprint fp;
  fp.len = want;
  fp.hash = XXH3_64bits(buf, static_cast<size_t>(want));
  return fp;
}

FileHead::FileHead(int fd, int64_t size) : want_(std::max<int64_t>(0, std::min(size, kFingerprintBytes))) {
  while (got_ < want_) {
    const ssize_t n = ::pread(fd, buf_ + got_, static_cast<size_t>(want_ - got_), got_);
    if (n < 0 && errno == EINTR) continue;
    // The constructor reports no error; a short got_ is the only sign of one.
    if (n <= 0) break;
    got_ += n;
  }
}

std::optional<uint64_t> FileHead::Hash(int64_t len) const {
  if (len < 0 || len > got_) return std::nullopt;
  return XXH3_64bits(buf_, static_cast<size_t>(len));
}

Fingerprint FileHead::Full() const {
  Fingerprint fp;
  // A hash of fewer bytes than wanted must not pass for the full one.
  if (got_ < want_) return fp;
  fp.len = want_;
  fp.hash = XXH3_64bits(buf_, static_cast<size_t>(want_));
  return fp;
}

bool SameContent(int fd, int64_t size, const Fingerprint& fp) {
  if (!fp.known()) return true;
  if (size < fp.len) return false;
  auto now = ComputeFingerprint(fd, fp.len, fp.len);
  // A failed read counts as different content.
  return now && now->hash == fp.hash;
}

}  // namespace ferrow::utils::files
