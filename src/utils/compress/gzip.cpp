// gzip (zlib, default level); one z_stream per compressor, reset per batch.
#include <zlib.h>

#include <algorithm>

#include "utils/compress/compressor.h"

namespace ferrow::utils::compress {
namespace {

class GzipCompressor final : public Compressor {
 public:
  GzipCompressor() {
    // 15 window bits + 16: a gzip wrapper instead of zlib's.
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipCompressor() override {
    if (ok_) deflateEnd(&zs_);
  }
  Codec codec() const override { return Codec::kGzip; }

  Status Compress(std::string_view in, std::string& out) override {
    if (!ok_) return Error{"gzip: compressor could not be initialised"};
    if (deflateReset(&zs_) != Z_OK) return Error{"gzip: reset failed"};
    // deflateBound does not count the gzip wrapper's 18 bytes; add them.
    const size_t bound = deflateBound(&zs_, static_cast<uLong>(in.size())) + 18;
    out.resize(bound);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(bound);
    const int rc = deflate(&zs_, Z_FINISH);
    if (rc != Z_STREAM_END) {
      out.clear();
      return Errorf("gzip: deflate failed ({})", zs_.msg ? zs_.msg : std::to_string(rc));
    }
    out.resize(bound - zs_.avail_out);
    return OkStatus();
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

}  // namespace

std::unique_ptr<Compressor> NewGzipCompressor() { return std::make_unique<GzipCompressor>(); }

Status DecompressGzip(std::string_view in, std::string& out, size_t max_out) {
  z_stream zs{};
  // 15 + 32: accept a gzip or zlib wrapper.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return Error{"gzip: inflate init failed"};
  out.clear();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  size_t cap = std::max<size_t>(in.size() * 4, 4096);
  int rc = Z_OK;
  while (true) {
    if (cap > max_out) cap = max_out + 1;
    const size_t used = out.size();
    out.resize(cap);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(cap - used);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(cap - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (out.size() > max_out) break;
    if (zs.avail_out != 0) {  // no progress possible: input ended early
      rc = Z_DATA_ERROR;
      break;
    }
    cap *= 2;
  }
  inflateEnd(&zs);
  if (out.size() > max_out) return Errorf("gzip: decoded body exceeds {} bytes", max_out);
  if (rc != Z_STREAM_END) return Errorf("gzip: corrupt or truncated stream ({})", rc);
  if (zs.avail_in != 0) return Error{"gzip: trailing bytes after the stream"};
  return OkStatus();
}

}  // namespace ferrow::utils::compress
