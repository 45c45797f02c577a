// LZ4 frame format; one compression context per compressor.
#include <lz4frame.h>

#include <algorithm>

#include "utils/compress/compressor.h"

namespace ferrow::utils::compress {
namespace {

class Lz4Compressor final : public Compressor {
 public:
  // On failure ok_ stays false and each Compress call returns an error, since a constructor has no
  // status to give.
  Lz4Compressor() { ok_ = !LZ4F_isError(LZ4F_createCompressionContext(&ctx_, LZ4F_VERSION)); }
  ~Lz4Compressor() override { LZ4F_freeCompressionContext(ctx_); }
  Codec codec() const override { return Codec::kLz4; }

  Status Compress(std::string_view in, std::string& out) override {
    if (!ok_) return Error{"lz4: compressor could not be initialised"};
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockSizeID = LZ4F_max256KB;
    // Written into the frame header, so the single update below must supply exactly this many
    // bytes.
    prefs.frameInfo.contentSize = in.size();
    // Covers header, blocks and end mark together for these same preferences, so the three calls
    // below can share one buffer without growing it.
    const size_t bound = LZ4F_compressFrameBound(in.size(), &prefs);
    out.resize(bound);
    char* dst = out.data();
    size_t pos = 0;
    // Starts a new frame on the reused context, also after a batch that failed midway.
    size_t n = LZ4F_compressBegin(ctx_, dst, bound, &prefs);
    if (LZ4F_isError(n)) return Fail(out, n);
    pos += n;
    n = LZ4F_compressUpdate(ctx_, dst + pos, bound - pos, in.data(), in.size(), nullptr);
    if (LZ4F_isError(n)) return Fail(out, n);
    pos += n;
    n = LZ4F_compressEnd(ctx_, dst + pos, bound - pos, nullptr);
    if (LZ4F_isError(n)) return Fail(out, n);
    pos += n;
    out.resize(pos);
    return OkStatus();
  }

 private:
  // Drops the partial frame, so a failed batch leaves `out` empty.
  static Status Fail(std::string& out, size_t code) {
    out.clear();
    return Errorf("lz4: {}", LZ4F_getErrorName(code));
  }
  LZ4F_cctx* ctx_ = nullptr;
  bool ok_ = false;
};

}  // namespace

std::unique_ptr<Compressor> NewLz4Compressor() { return std::make_unique<Lz4Compressor>(); }

Status DecompressLz4(std::string_view in, std::string& out, size_t max_out) {
  LZ4F_dctx* dctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) return Error{"lz4: init failed"};
  out.clear();
  // The one byte beyond max_out tells a body of exactly the limit from a longer one. With 1000
  // input bytes and max_out 5000, cap starts at 4096 and then grows to 5001, not 8192.
  size_t cap = std::min(std::max<size_t>(in.size() * 4, 4096), max_out + 1);
  const char* src = in.data();
  size_t left = in.size();
  // The result if the loop ends because input ran out.
  Status st = Error{"lz4: truncated frame"};
  while (true) {
    if (out.size() == cap) {
      if (cap > max_out) {
        st = Errorf("lz4: decoded body exceeds {} bytes", max_out);
        break;
      }
      cap = std::min(cap * 2, max_out + 1);
    }
    const size_t used = out.size();
    out.resize(cap);
    size_t dst_size = cap - used;
    size_t src_size = left;
    const size_t hint = LZ4F_decompress(dctx, out.data() + used, &dst_size, src, &src_size, nullptr);
    // Taken before the resize below; a full buffer may mean the decoder still holds output.
    const bool filled = dst_size == cap - used;
    out.resize(used + dst_size);
    src += src_size;
    left -= src_size;
    if (LZ4F_isError(hint)) {
      st = Errorf("lz4: {}", LZ4F_getErrorName(hint));
      break;
    }
    if (out.size() > max_out) {
      st = Errorf("lz4: decoded body exceeds {} bytes", max_out);
      break;
    }
    if (hint == 0) {  // frame complete
      st = left == 0 ? OkStatus() : Status(Error{"lz4: trailing bytes after the frame"});
      break;
    }
    // With the input used up but the buffer full, another round with a larger cap fetches what is
    // still held back.
    if (left == 0 && !filled) break;  // more input needed, none left
  }
  LZ4F_freeDecompressionContext(dctx);
  if (!st.ok()) out.clear();
  return st;
}

}  // namespace ferrow::utils::compress
