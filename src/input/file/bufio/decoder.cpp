#include "input/file/bufio/decoder.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "log/format.h"

namespace ferrow::input::file::bufio {

namespace {

constexpr size_t kIconvFailed = static_cast<size_t>(-1);
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// `text` (UTF-8) in the encoding `cd` converts to; empty on failure.
std::string Encode(iconv_t cd, std::string_view text) {
  char buf[64];
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* out = buf;
  size_t out_left = sizeof(buf);
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (::iconv(cd, &in, &in_left, &out, &out_left) == kIconvFailed) return {};
  if (::iconv(cd, nullptr, nullptr, &out, &out_left) == kIconvFailed) return {};
  return std::string(buf, static_cast<size_t>(out - buf));
}

bool Bad(iconv_t cd) { return cd == reinterpret_cast<iconv_t>(-1); }

}  // namespace

Result<Encoding> ResolveEncoding(std::string_view name) {
  Encoding e;
  e.name = std::string(name);
  const std::string lower = Lower(name);
  if (lower.empty() || lower == "utf-8" || lower == "utf8") return e;
  // Files named "utf-16" are big-endian, whatever their first bytes say.
  e.iconv_name = lower == "utf-16" ? "UTF-16BE" : std::string(name);
  iconv_t from = ::iconv_open("UTF-8", e.iconv_name.c_str());
  if (Bad(from)) return Errorf("unknown encoding {}", log::Quote(e.name));
  ::iconv_close(from);
  // How a line feed looks in the file: the difference between one and two of
  // them, which leaves out a byte-order mark the encoder may put first.
  iconv_t to = ::iconv_open(e.iconv_name.c_str(), "UTF-8");
  if (Bad(to)) return Errorf("unknown encoding {}", log::Quote(e.name));
  const std::string one = Encode(to, "\n");
  const std::string two = Encode(to, "\n\n");
  ::iconv_close(to);
  const size_t unit = two.size() > one.size() ? two.size() - one.size() : 0;
  const std::string_view lf = std::string_view(two).substr(two.size() - unit);
  const size_t at = lf.find('\n');
  const bool ok = (unit == 1 || unit == 2 || unit == 4) && at != std::string_view::npos &&
                  std::count(lf.begin(), lf.end(), '\0') == static_cast<std::ptrdiff_t>(unit - 1);
  if (!ok) return Errorf("encoding {} is not supported: its line feed is not the byte or code unit 0x0A", log::Quote(e.name));
  e.unit = unit;
  e.lf_at = at;
  return e;
}

Result<std::unique_ptr<Decoder>> Decoder::New(const Encoding& encoding, size_t chunk_size) {
  if (encoding.passthrough()) return Errorf("no decoder for encoding {}", log::Quote(encoding.name));
  iconv_t cd = ::iconv_open("UTF-8", encoding.iconv_name.c_str());
  if (Bad(cd)) return Errorf("unknown encoding {}", log::Quote(encoding.name));
  return std::unique_ptr<Decoder>(new Decoder(cd, encoding.unit, chunk_size));
}

Decoder::~Decoder() { ::iconv_close(cd_); }

char* Decoder::Reserve(size_t need, char* line_begin, size_t keep) {
  if (chunk_ && chunk_->capacity() - used_ >= keep + need) return chunk_->data() + used_;
  // Zeroed: lines are appended one by one, and a parser may read past a line.
  auto fresh = Chunk::Make(std::max(chunk_size_, keep + need));
  if (keep) std::memcpy(fresh->data(), line_begin, keep);
  chunk_ = std::move(fresh);
  used_ = 0;
  return chunk_->data();
}

Bytes Decoder::Decode(std::string_view raw, size_t* replaced) {
  size_t count = 0;
  char* in = const_cast<char*>(raw.data());
  size_t in_left = raw.size() - raw.size() % unit_;  // whole units only
  // Enough for every common encoding (a byte becomes at most 3, a UTF-16
  // unit at most 3, a surrogate pair 4); more is made when iconv asks.
  char* begin = Reserve(in_left * 3 + 16, nullptr, 0);
  char* out = begin;
  size_t out_left = chunk_->capacity() - used_;
  auto grow = [&](size_t extra) {
    const size_t done = static_cast<size_t>(out - begin);
    begin = Reserve(std::max(extra, done), begin, done);
    out = begin + done;
    out_left = chunk_->capacity() - done;
  };
  ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  while (true) {
    if (::iconv(cd_, &in, &in_left, &out, &out_left) != kIconvFailed) {
      // Stateful encodings may owe a closing sequence; 16 bytes hold any.
      if (out_left < 16) grow(16);
      ::iconv(cd_, nullptr, nullptr, &out, &out_left);
      break;
    }
    const int err = errno;
    if (err == E2BIG) {
      grow(in_left * 4 + 16);
      continue;
    }
    // EILSEQ (an invalid sequence) and EINVAL (too few bytes left for the
    // character begun, which iconv may say before looking at them: they can
    // be the line feed) skip one unit and decode on. Anything else cannot be
    // decoded at all: the rest of the line becomes one replacement.
    if (out_left < 3 + 16) grow(in_left * 4 + 16);
    std::memcpy(out, kReplacement, 3);
    out += 3;
    out_left -= 3;
    ++count;
    if ((err == EILSEQ || err == EINVAL) && in_left >= unit_) {
      in += unit_;
      in_left -= unit_;
    } else {
      in_left = 0;
    }
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    if (in_left == 0) break;
  }
  const size_t n = static_cast<size_t>(out - begin);
  used_ += n;
  if (replaced) *replaced = count;
  return Bytes(chunk_, begin, n);
}

}  // namespace ferrow::input::file::bufio
