#pragma once
// Utf16Decoder: turns UTF-16BE lines into UTF-8 with iconv(3).
//
// A byte-order mark is not interpreted: it decodes to U+FEFF like any other
// character. Invalid units (a lone surrogate) decode to U+FFFD. The decoded
// lines are slices of padded chunks that the decoder fills one after another.

#include <iconv.h>

#include <memory>
#include <string_view>

#include "utils/bytes.h"
#include "utils/result.h"

namespace ferrow::input::file::bufio {

class Utf16Decoder {
 public:
  static Result<std::unique_ptr<Utf16Decoder>> New(size_t chunk_size = 1 << 20);
  ~Utf16Decoder();
  Utf16Decoder(const Utf16Decoder&) = delete;
  Utf16Decoder& operator=(const Utf16Decoder&) = delete;

  // Decodes one line of whole UTF-16BE units.
  Bytes Decode(std::string_view raw);

 private:
  Utf16Decoder(iconv_t cd, size_t chunk_size) : cd_(cd), chunk_size_(chunk_size) {}
  iconv_t cd_;
  size_t chunk_size_;
  std::shared_ptr<Chunk> chunk_;
  size_t used_ = 0;
};

}  // namespace ferrow::input::file::bufio
