/*
 * Maps codec names to codecs and sends compression and decoding to the routine for the chosen
 * codec. A name is first turned into a Codec, so both NewCompressor overloads end in the same
 * switch. The two directions treat kNone differently: NewCompressor returns nullptr, which callers
 * must test, while Decompress copies the input.
 */
#include "utils/compress/compressor.h"

namespace ferrow::utils::compress {

Codec CodecFromName(std::string_view name) {
  if (name == "gzip") return Codec::kGzip;
  if (name == "lz4") return Codec::kLz4;
  if (name == "snappy") return Codec::kSnappy;
  if (name == "lzo") return Codec::kLzo;
  return Codec::kNone;
}

std::string_view CodecName(Codec codec) {
  switch (codec) {
    case Codec::kGzip: return "gzip";
    case Codec::kLz4: return "lz4";
    case Codec::kSnappy: return "snappy";
    case Codec::kLzo: return "lzo";
    case Codec::kNone: break;
  }
  return "none";
}

std::unique_ptr<Compressor> NewCompressor(Codec codec, int level) {
  switch (codec) {
    case Codec::kGzip: return NewGzipCompressor(level);
    case Codec::kLz4: return NewLz4Compressor();
    case Codec::kSnappy: return NewSnappyCompressor();
    case Codec::kLzo: return NewLzoCompressor();
    case Codec::kNone: break;
  }
  return nullptr;
}

std::unique_ptr<Compressor> NewCompressor(std::string_view name, int level) {
  return NewCompressor(CodecFromName(name), level);
}

// Not in the header: these must match the definitions in the codec sources exactly, or the link
// fails.
Status DecompressGzip(std::string_view in, std::string& out, size_t max_out);
Status DecompressLz4(std::string_view in, std::string& out, size_t max_out);
Status DecompressSnappy(std::string_view in, std::string& out, size_t max_out);
Status DecompressLzo(std::string_view in, std::string& out, size_t max_out);

Status Decompress(Codec codec, std::string_view in, std::string& out, size_t max_out) {
  switch (codec) {
    case Codec::kGzip: return DecompressGzip(in, out, max_out);
    case Codec::kLz4: return DecompressLz4(in, out, max_out);
    case Codec::kSnappy: return DecompressSnappy(in, out, max_out);
    case Codec::kLzo: return DecompressLzo(in, out, max_out);
    case Codec::kNone: break;
  }
  // Checked before the copy, so a refused body leaves `out` as it was; exactly max_out bytes still
  // pass.
  if (in.size() > max_out) return Errorf("decoded body exceeds {} bytes", max_out);
  out.assign(in);
  return OkStatus();
}

}  // namespace ferrow::utils::compress
