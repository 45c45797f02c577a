#pragma once
// Batch compression for the HTTP output and the matching decompression for the
// receiver and tests.
//
// A Compressor is made once per sender and reused for every batch: it keeps
// its codec state (gzip tables, LZ4 frame context, LZO work memory) so a batch
// costs no allocation once the output buffer has grown to size.
//
//   auto c = utils::compress::NewCompressor(cfg.http_compress);   // nullptr: send as is
//   if (c) { auto st = c->Compress(body, compressed); ... }
//
// Codec names are compared exactly: "gzip", "lz4", "snappy", "lzo"; anything
// else (normally "none", but also "GZIP") means no compression.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace ferrow::utils::compress {

enum class Codec { kNone, kGzip, kLz4, kSnappy, kLzo };

// Exact comparison; unknown names (and other letter cases) are kNone.
Codec CodecFromName(std::string_view name);
std::string_view CodecName(Codec codec);

class Compressor {
 public:
  virtual ~Compressor() = default;
  virtual Codec codec() const = 0;
  // Replaces `out` with the compressed form of `in` (out's storage is reused).
  virtual Status Compress(std::string_view in, std::string& out) = 0;
};

// gzip levels (`http_compress_level`): 1 is the fastest, 9 the smallest.
inline constexpr int kMinGzipLevel = 1;
inline constexpr int kMaxGzipLevel = 9;
inline constexpr int kDefaultGzipLevel = 6;

// One standard gzip member per batch. A level outside 1..9 is taken as the
// nearest one (configurations refuse such levels before this).
std::unique_ptr<Compressor> NewGzipCompressor(int level = kDefaultGzipLevel);
// LZ4 frame format.
std::unique_ptr<Compressor> NewLz4Compressor();
// Snappy block format (no framing).
std::unique_ptr<Compressor> NewSnappyCompressor();
// LZO1X-1 stream, no header, ending with the end-of-stream marker.
std::unique_ptr<Compressor> NewLzoCompressor();

// The compressor for a codec name; nullptr for no compression. `level`
// applies to gzip only.
std::unique_ptr<Compressor> NewCompressor(std::string_view name, int level = kDefaultGzipLevel);
std::unique_ptr<Compressor> NewCompressor(Codec codec, int level = kDefaultGzipLevel);

// Decodes `in` of the given codec into `out` (replaced). Fails on corrupt
// input or when the decoded size would exceed `max_out` bytes. kNone copies.
inline constexpr size_t kDefaultMaxDecoded = size_t{1} << 30;
Status Decompress(Codec codec, std::string_view in, std::string& out, size_t max_out = kDefaultMaxDecoded);

}  // namespace ferrow::utils::compress
