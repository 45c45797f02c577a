// gzip with one-shot compressors made for whole buffers: a batch is one
// buffer, so zlib's stream interface only costs time. Level 1 is ISA-L's
// igzip level 1 (several times faster than anything else here, a little
// larger output); levels 2 to 9 are libdeflate at that level, whose level 6,
// the default, writes smaller members than zlib's default level at about twice
// its speed. Both write one standard gzip member (RFC 1952).
//
// Decoding inflates with ISA-L into a growing buffer (the trailer's size field
// is not trusted for the allocation); bodies that are not gzip (a zlib
// wrapper) go through zlib as before.
#include <endian.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "utils/compress/compressor.h"

namespace ferrow::utils::compress {
namespace {

// Room for the gzip member ISA-L writes at level 1. Where its Huffman output
// would not fit, the stateless call writes stored blocks (5 bytes per 64 KiB)
// instead, so this covers incompressible input; wrapper 18 bytes.
size_t IgzipBound(size_t n) { return n + n / 16 + 5 * (n / 65535 + 1) + 64; }

class IgzipCompressor final : public Compressor {
 public:
  IgzipCompressor() : level_buf_(ISAL_DEF_LVL1_DEFAULT) {}
  Codec codec() const override { return Codec::kGzip; }

  Status Compress(std::string_view in, std::string& out) override {
    if (in.size() > UINT32_MAX) return Error{"gzip: batch too large"};
    const size_t bound = IgzipBound(in.size());
    out.resize(bound);
    isal_zstream zs;
    isal_deflate_stateless_init(&zs);
    zs.level = 1;
    zs.level_buf = level_buf_.data();
    zs.level_buf_size = static_cast<uint32_t>(level_buf_.size());
    zs.gzip_flag = IGZIP_GZIP;
    zs.end_of_stream = 1;
    zs.flush = NO_FLUSH;
    zs.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uint32_t>(in.size());
    zs.next_out = reinterpret_cast<uint8_t*>(out.data());
    zs.avail_out = static_cast<uint32_t>(bound);
    if (const int rc = isal_deflate_stateless(&zs); rc != COMP_OK) {
      out.clear();
      return Errorf("gzip: igzip failed ({})", rc);
    }
    out.resize(bound - zs.avail_out);
    return OkStatus();
  }

 private:
  std::vector<uint8_t> level_buf_;  // the level's hash tables, reused per batch
};

class LibdeflateCompressor final : public Compressor {
 public:
  explicit LibdeflateCompressor(int level) : c_(libdeflate_alloc_compressor(level)) {}
  ~LibdeflateCompressor() override { libdeflate_free_compressor(c_); }
  LibdeflateCompressor(const LibdeflateCompressor&) = delete;
  LibdeflateCompressor& operator=(const LibdeflateCompressor&) = delete;
  Codec codec() const override { return Codec::kGzip; }

  Status Compress(std::string_view in, std::string& out) override {
    if (c_ == nullptr) return Error{"gzip: compressor could not be initialised"};
    const size_t bound = libdeflate_gzip_compress_bound(c_, in.size());
    out.resize(bound);
    const size_t n = libdeflate_gzip_compress(c_, in.data(), in.size(), out.data(), bound);
    if (n == 0) {
      out.clear();
      return Error{"gzip: compression failed"};
    }
    out.resize(n);
    return OkStatus();
  }

 private:
  libdeflate_compressor* c_;
};

uint32_t LittleEndian32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return le32toh(v);
}

// One gzip member with ISA-L. ISA-L checks the CRC; the length field of the
// trailer is checked here.
Status InflateGzip(std::string_view in, std::string& out, size_t max_out) {
  thread_local std::unique_ptr<inflate_state> st = std::make_unique<inflate_state>();
  isal_inflate_init(st.get());
  st->crc_flag = ISAL_GZIP;
  st->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
  st->avail_in = static_cast<uint32_t>(in.size());
  out.clear();
  size_t cap = std::max<size_t>(in.size() * 4, 4096);
  while (true) {
    if (cap > max_out) cap = max_out + 1;
    const size_t used = out.size();
    out.resize(cap);
    st->next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    st->avail_out = static_cast<uint32_t>(std::min<size_t>(cap - used, UINT32_MAX));
    const uint32_t room = st->avail_out;
    const int rc = isal_inflate(st.get());
    out.resize(used + (room - st->avail_out));
    if (rc < 0) return Errorf("gzip: corrupt stream ({})", rc);
    if (st->block_state == ISAL_BLOCK_FINISH) break;
    if (out.size() > max_out) return Errorf("gzip: decoded body exceeds {} bytes", max_out);
    if (st->avail_out != 0) return Error{"gzip: truncated stream"};  // input ended first
    cap *= 2;
  }
  if (out.size() > max_out) return Errorf("gzip: decoded body exceeds {} bytes", max_out);
  if (st->avail_in != 0) return Error{"gzip: trailing bytes after the stream"};
  if (LittleEndian32(in.data() + in.size() - 4) != static_cast<uint32_t>(out.size()))
    return Error{"gzip: length in the trailer does not match the data"};
  return OkStatus();
}

// zlib or gzip wrapper through zlib's stream.
Status InflateZlib(std::string_view in, std::string& out, size_t max_out) {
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

}  // namespace

std::unique_ptr<Compressor> NewGzipCompressor(int level) {
  level = std::clamp(level, kMinGzipLevel, kMaxGzipLevel);
  if (level == 1) return std::make_unique<IgzipCompressor>();
  return std::make_unique<LibdeflateCompressor>(level);
}

Status DecompressGzip(std::string_view in, std::string& out, size_t max_out) {
  // 18 bytes: a gzip member's header and trailer alone.
  const bool gzip = in.size() >= 18 && static_cast<unsigned char>(in[0]) == 0x1f &&
                    static_cast<unsigned char>(in[1]) == 0x8b && in.size() <= UINT32_MAX;
  return gzip ? InflateGzip(in, out, max_out) : InflateZlib(in, out, max_out);
}

}  // namespace ferrow::utils::compress
