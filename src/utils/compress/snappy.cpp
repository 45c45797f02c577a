// Snappy block format (no framing).
#include <snappy.h>

#include "utils/compress/compressor.h"

namespace ferrow::utils::compress {
namespace {

class SnappyCompressor final : public Compressor {
 public:
  Codec codec() const override { return Codec::kSnappy; }
  Status Compress(std::string_view in, std::string& out) override {
    out.resize(snappy::MaxCompressedLength(in.size()));
    size_t n = 0;
    snappy::RawCompress(in.data(), in.size(), out.data(), &n);
    out.resize(n);
    return OkStatus();
  }
};

}  // namespace

std::unique_ptr<Compressor> NewSnappyCompressor() { return std::make_unique<SnappyCompressor>(); }

Status DecompressSnappy(std::string_view in, std::string& out, size_t max_out) {
  size_t n = 0;
  if (!snappy::GetUncompressedLength(in.data(), in.size(), &n)) return Error{"snappy: corrupt input"};
  if (n > max_out) return Errorf("snappy: decoded body exceeds {} bytes", max_out);
  // The length is only a claim of the stream's first bytes: a few bytes of
  // request must not make us allocate (and zero) a gigabyte before the body
  // turns out to be corrupt.
  if (!snappy::IsValidCompressedBuffer(in.data(), in.size())) return Error{"snappy: corrupt input"};
  out.resize(n);
  if (!snappy::RawUncompress(in.data(), in.size(), out.data())) {
    out.clear();
    return Error{"snappy: corrupt input"};
  }
  return OkStatus();
}

}  // namespace ferrow::utils::compress
