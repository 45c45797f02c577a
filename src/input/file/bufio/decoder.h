#pragma once
// Encoding and Decoder: files in a character set other than UTF-8.
//
// ResolveEncoding turns a data source's `encoding` into what the reader needs:
// whether lines pass through as they are (UTF-8, the default), and otherwise
// the iconv(3) name and how a line feed looks in the file (one byte 0x0A for
// GBK, GB18030, Latin-1 and their kind; a 0x000A unit for UTF-16 and UTF-32).
// "utf-16" is read as UTF-16BE: a byte-order mark is not interpreted but
// decodes to U+FEFF like any other character. A name iconv does not know, or
// an encoding whose line feed is not 0x0A in one of those forms, is an error
// that names it.
//
// Decoder turns one line at a time into UTF-8. Bytes that are not valid in the
// encoding (a lone surrogate, a truncated multi-byte character) become U+FFFD
// and decoding goes on after them: a line is never dropped. The decoded lines
// are slices of padded chunks that the decoder fills one after another.

#include <iconv.h>

#include <memory>
#include <string>
#include <string_view>

#include "utils/bytes.h"
#include "utils/result.h"

namespace ferrow::input::file::bufio {

struct Encoding {
  std::string name;        // as configured
  std::string iconv_name;  // empty: UTF-8, lines pass through unchanged
  size_t unit = 1;         // bytes of the line feed's code unit
  size_t lf_at = 0;        // index of the byte 0x0A inside that unit (the others are 0)

  bool passthrough() const { return iconv_name.empty(); }
};

// "", "utf-8" and "utf8" (any case) pass through; anything else goes to iconv.
Result<Encoding> ResolveEncoding(std::string_view name);

class Decoder {
 public:
  static Result<std::unique_ptr<Decoder>> New(const Encoding& encoding, size_t chunk_size = 1 << 20);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes one line; `replaced`, when given, receives how many invalid
  // sequences became U+FFFD.
  Bytes Decode(std::string_view raw, size_t* replaced = nullptr);

 private:
  Decoder(iconv_t cd, size_t unit, size_t chunk_size) : cd_(cd), unit_(unit), chunk_size_(chunk_size) {}
  // Room for `need` more bytes; keeps the `keep` bytes decoded so far of the current line.
  char* Reserve(size_t need, char* line_begin, size_t keep);

  iconv_t cd_;
  size_t unit_;
  size_t chunk_size_;
  std::shared_ptr<Chunk> chunk_;
  size_t used_ = 0;
};

}  // namespace ferrow::input::file::bufio
