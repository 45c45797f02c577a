#pragma once
// The steps of `update`: fetching a release, verifying it, unpacking it.
//
// A release lives under the configured base address (release_url):
//   <base>/tools/release/qv-ferrow-v2-<os>-<arch>.tar.gz          the package
//   <base>/tools/release/qv-ferrow-v2-<os>-<arch>.tar.gz.sha256   "<hex sha-256>  <package name>"
//   <base>/tools/release/qv-ferrow-v2-<os>-<arch>.tar.gz.sha256.sig
//                          Ed25519 signature of the checksum file's bytes (64 raw bytes, or their Base64)
// The public key (release_public_key) is the Base64 of the 32 raw key bytes, a
// PEM "PUBLIC KEY" block, or the Base64 line of such a block. Downloads use HTTPS with certificate and host name
// verification; plain http is accepted only for loopback addresses (tests).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace ferrow::ctrl::tools {

struct ReleaseSettings {
  int64_t maxPackageBytes = int64_t{512} << 20;  // download limit of the package
  int64_t maxUnpackedBytes = int64_t{1} << 30;   // total size of the files taken from it
  std::chrono::milliseconds connectTimeout{30'000};
  std::chrono::seconds stallTimeout{60};         // a download without progress this long fails
  std::chrono::milliseconds versionTimeout{20'000};  // `<new> version` must end within this
};

// "qv-ferrow-v2-<os>-<arch>.tar.gz" for the platform this executable was built for.
std::string packageName();

// Refuses anything but https, and http to a loopback host.
Status checkReleaseURL(const std::string& url);

// --- Downloading (release_download.cpp)

// Why a download failed, so the caller can word the message.
enum class FetchFailure { None, Connect, Status, Create, Copy };

struct FetchResult {
  FetchFailure failure = FetchFailure::None;
  long status = 0;    // FetchFailure::Status
  std::string error;  // the other failures
  int64_t bytes = 0;
};

// GETs `url` into the file `path` (created or truncated, rw-rw-rw- before the
// umask), at most `limit` bytes. `progress`: a bar on a terminal, else log
// lines.
FetchResult fetchToFile(const std::string& url, const std::string& path, int64_t limit, bool progress,
                        const ReleaseSettings& settings);
// GETs a small document (at most `limit` bytes) into memory.
FetchResult fetchToMemory(const std::string& url, std::string& out, int64_t limit, const ReleaseSettings& settings);

// --- Verification (release_verify.cpp)

// Checks that `signature` is the Ed25519 signature of `checksumFile` under
// `publicKey`, that the checksum file names `name`, and that the SHA-256 of the
// file at `packagePath` is the one it gives.
Status verifyPackage(const std::string& packagePath, std::string_view name, std::string_view checksumFile,
                     std::string_view signature, std::string_view publicKey);

// Whether `publicKey` is a usable Ed25519 public key.
Status checkPublicKey(std::string_view publicKey);

// --- Unpacking (release_extract.cpp)

// Writes the regular entries whose base name contains "ferrow" into `dir`
// under their last path element (rwxr-xr-x) and returns those names in archive
// order (a repeated name once). Refuses, writing nothing further, a package
// with an absolute path, a ".." element, a link, a device, fifo or socket
// entry, or more than `limit` bytes to write.
Result<std::vector<std::string>> extractPackage(const std::string& packagePath, const std::string& dir, int64_t limit);

}  // namespace ferrow::ctrl::tools
