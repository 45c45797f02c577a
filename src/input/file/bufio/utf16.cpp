#include "input/file/bufio/utf16.h"

#include <cerrno>
#include <cstring>

namespace ferrow::input::file::bufio {

Result<std::unique_ptr<Utf16Decoder>> Utf16Decoder::New(size_t chunk_size) {
  iconv_t cd = ::iconv_open("UTF-8", "UTF-16BE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return Errorf("iconv_open UTF-16BE: {}", std::strerror(errno));
  return std::unique_ptr<Utf16Decoder>(new Utf16Decoder(cd, chunk_size));
}

Utf16Decoder::~Utf16Decoder() { ::iconv_close(cd_); }

Bytes Utf16Decoder::Decode(std::string_view raw) {
  // Every unit becomes at most 3 bytes (a surrogate pair of two units 4 bytes).
  const size_t need = raw.size() / 2 * 3 + 3;
  if (!chunk_ || chunk_->capacity() - used_ < need) {
    chunk_ = Chunk::Make(need > chunk_size_ ? need : chunk_size_);  // zeroed: lines are appended one by one
    used_ = 0;
  }
  char* out_begin = chunk_->data() + used_;
  char* out = out_begin;
  size_t out_left = chunk_->capacity() - used_;
  char* in = const_cast<char*>(raw.data());
  size_t in_left = raw.size() & ~static_cast<size_t>(1);
  ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  while (in_left > 0) {
    if (::iconv(cd_, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1)) break;
    if (errno == EILSEQ || errno == EINVAL) {
      // A lone surrogate: replace the unit and go on.
      static constexpr char kReplacement[] = "\xEF\xBF\xBD";
      std::memcpy(out, kReplacement, 3);
      out += 3;
      out_left -= 3;
      in += 2;
      in_left = in_left >= 2 ? in_left - 2 : 0;
      ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    break;  // E2BIG cannot happen: the room was sized for the worst case
  }
  const size_t n = static_cast<size_t>(out - out_begin);
  used_ += n;
  return Bytes(chunk_, out_begin, n);
}

}  // namespace ferrow::input::file::bufio
