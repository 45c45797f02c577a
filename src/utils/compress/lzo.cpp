// LZO1X-1: raw stream (no header), ending with the end-of-stream marker.
#include <lzo/lzo1x.h>


#include <vector>

#include <algorithm>

#include "utils/compress/compressor.h"

namespace ferrow::utils::compress {
namespace {

// The function-local static runs lzo_init on the first call and keeps its result, so a failed
// initialisation also fails later calls.
bool LzoReady() {
  static const bool ok = lzo_init() == LZO_E_OK;
  return ok;
}

class LzoCompressor final : public Compressor {
 public:
  // The work memory is allocated once and reused by each Compress, so one object must not run two
  // Compress calls at the same time.
  LzoCompressor() : work_(LZO1X_1_MEM_COMPRESS) {}
  Codec codec() const override { return Codec::kLzo; }
  Status Compress(std::string_view in, std::string& out) override {
    if (!LzoReady()) return Error{"lzo: library could not be initialised"};
    // Worst case of LZO1X for incompressible input.
    out.resize(in.size() + in.size() / 16 + 64 + 3);
    lzo_uint n = out.size();
    // The call takes no limit for the output, so the worst-case size set above must hold: 1000
    // bytes of input get 1000 + 62 + 64 + 3 = 1129. It returns the length written in n.
    const int rc = lzo1x_1_compress(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                                    reinterpret_cast<unsigned char*>(out.data()), &n, work_.data());
    if (rc != LZO_E_OK) {
      out.clear();
      return Errorf("lzo: compression failed ({})", rc);
    }
    out.resize(n);
    return OkStatus();
  }

 private:
  std::vector<unsigned char> work_;
};

}  // namespace

std::unique_ptr<Compressor> NewLzoCompressor() { return std::make_unique<LzoCompressor>(); }

Status DecompressLzo(std::string_view in, std::string& out, size_t max_out) {
  if (!LzoReady()) return Error{"lzo: library could not be initialised"};
  // The stream does not carry its decoded size: grow until it fits.
  size_t cap = std::max<size_t>(in.size() * 4, 4096);
  while (true) {
    // Clamping makes the last attempt use exactly max_out: 2000 bytes of input with max_out 20000
    // try 8000, 16000, then 20000.
    if (cap > max_out) cap = max_out;
    out.resize(cap);
    lzo_uint n = cap;
    const int rc = lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                                         reinterpret_cast<unsigned char*>(out.data()), &n, nullptr);
    if (rc == LZO_E_OK) {
      out.resize(n);
      return OkStatus();
    }
    // Only an overrun can be cured by a larger buffer.
    if (rc != LZO_E_OUTPUT_OVERRUN) {
      out.clear();
      return Errorf("lzo: corrupt input ({})", rc);
    }
    if (cap >= max_out) {
      out.clear();
      return Errorf("lzo: decoded body exceeds {} bytes", max_out);
    }
    cap *= 2;
  }
}

}  // namespace ferrow::utils::compress
