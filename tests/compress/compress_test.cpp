/*
 * Checks each codec by encoding generated inputs and decoding them again, with one compressor and
 * its buffers reused throughout. The parameterized tests cover round trips, damaged input and the
 * output limit for every codec. The gzip tests compare against zlib in both directions, through
 * the two helpers that call zlib directly. The generators use fixed seeds or plain counters, so no
 * test depends on outside data.
 */
#include "utils/compress/compressor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace ferrow::utils::compress {
namespace {

// Produces a JSON array, "[]" for n = 0. Item numbers repeat after 97 lines, which makes the text
// compress very well.
std::string QvLines(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += R"({"#account_id":"acc-)" + std::to_string(i) +
         R"(","#event_name":"purchase","#time":"2026-12-15 01:02:03.456","properties":{"price":12.50,"item":"sku-)" +
         std::to_string(i % 97) + R"("}})";
  }
  return s + "]";
}

// The fixed seed makes a failure repeatable. Random bytes hardly compress, so the output may grow
// beyond the input and the compressor has to make room for that.
std::string RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

struct Input {
  const char* name;
  std::string data;
};

std::vector<Input> Inputs() {
  return {{"empty", ""},
          {"one_byte", "x"},
          {"two_lines", R"([{"a":1},{"b":2}])"},
          {"qv_batch", QvLines(1000)},
          {"incompressible", RandomBytes(300000)},
          {"large_repetitive", std::string(5 << 20, 'a')}};
}

// A codec and, for gzip, a level: level 1 and the others are different libraries.
struct Param {
  // Codecs without a level use 0, which also leaves the number out of the test name.
  Codec codec;
  int level;
};

class RoundTrip : public ::testing::TestWithParam<Param> {
 protected:
  static Codec codec() { return GetParam().codec; }
  static std::unique_ptr<Compressor> New() { return NewCompressor(GetParam().codec, GetParam().level); }
};

TEST_P(RoundTrip, DecodesWhatWasEncodedWithOneReusedCompressor) {
  auto c = New();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->codec(), codec());
  std::string packed, unpacked;
  // The same compressor and buffers serve every batch, as in a sender.
  for (int pass = 0; pass < 2; ++pass) {
    // In the second pass the empty input follows the 5 MiB one, so a compressor or buffer that
    // kept anything from the previous call would show up here.
    for (const auto& in : Inputs()) {
      SCOPED_TRACE(in.name);
      ASSERT_TRUE(c->Compress(in.data, packed).ok());
      auto st = Decompress(codec(), packed, unpacked);
      ASSERT_TRUE(st.ok()) << st.error().text();
      // A plain comparison inside EXPECT_TRUE keeps a failure from printing megabytes of data.
      EXPECT_TRUE(unpacked == in.data);
    }
  }
}

TEST_P(RoundTrip, RejectsCorruptAndTruncatedInput) {
  auto c = New();
  std::string packed, out;
  ASSERT_TRUE(c->Compress(QvLines(200), packed).ok());
  // Half of a valid stream starts correctly, so the decoder has to notice the missing end and not
  // just a bad header.
  std::string truncated = packed.substr(0, packed.size() / 2);
  EXPECT_FALSE(Decompress(codec(), truncated, out).ok());
  EXPECT_FALSE(Decompress(codec(), "definitely not a compressed stream", out).ok());
  // A snappy length header claiming 1 GiB before a few bytes of junk: refused
  // before that much memory is taken.
  EXPECT_FALSE(Decompress(codec(), std::string("\x80\x80\x80\x80\x04junk", 9), out).ok());
  // The length bytes 80 80 80 80 04 decode to 4 << 28, which is 1 GiB. The bound of 1 MiB leaves
  // room for the earlier attempts that used the same buffer.
  EXPECT_LT(out.capacity(), size_t{1} << 20);
}

TEST_P(RoundTrip, RefusesToDecodeBeyondTheLimit) {
  auto c = New();
  std::string packed, out;
  const std::string big(1 << 20, 'z');
  ASSERT_TRUE(c->Compress(big, packed).ok());
  // The limit of 65536 bytes is far below the 1048576 that the stream holds.
  EXPECT_FALSE(Decompress(codec(), packed, out, 64 << 10).ok());
  // The limit is inclusive: output of exactly that size must pass.
  EXPECT_TRUE(Decompress(codec(), packed, out, 1 << 20).ok());
  EXPECT_EQ(out.size(), big.size());
}

INSTANTIATE_TEST_SUITE_P(Codecs, RoundTrip,
                         ::testing::Values(Param{Codec::kGzip, kDefaultGzipLevel}, Param{Codec::kGzip, 1},
                                           Param{Codec::kLz4, 0}, Param{Codec::kSnappy, 0}, Param{Codec::kLzo, 0}),
                         [](const auto& info) {
                           // gtest needs unique names, and the level tells the two gzip entries
                           // apart.
                           return std::string(CodecName(info.param.codec)) +
                                  (info.param.level ? std::to_string(info.param.level) : "");
                         });

// zlib's own decoder, independent of the one under test.
std::string ZlibGunzip(const std::string& gz, int* rc_out) {
  z_stream zs{};
  // 15 selects the largest window, 32 KiB, and adding 16 makes zlib accept a gzip wrapper only.
  inflateInit2(&zs, 15 + 16);
  std::string out;
  char buf[1 << 16];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  // Each round offers an empty 64 KiB buffer and keeps what was written. Truncated input ends the
  // loop too, since inflate reports an error once it can make no progress. Bytes left over after
  // the member turn the result into Z_DATA_ERROR, so Z_STREAM_END means that the whole input was
  // one member.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  *rc_out = zs.avail_in == 0 ? rc : Z_DATA_ERROR;
  inflateEnd(&zs);
  return out;
}

std::string ZlibGzip(const std::string& in, int level, const char* name = nullptr) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  gz_header h{};
  if (name) {
    h.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
    h.os = 3;
    // zlib keeps the pointer to h, which therefore has to live until deflate has written the
    // header.
    deflateSetHeader(&zs, &h);
  }
  // Taken after deflateSetHeader so that the bound includes the file name. The single deflate call
  // below needs room for the complete output to reach Z_STREAM_END.
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// A batch of events as they vary in real traffic: random ids, times and
// values (QvLines repeats itself far more than any log does).
std::string VariedEvents(size_t n) {
  static const char* names[] = {"view_page", "click_button", "purchase", "login", "search"};
  std::mt19937_64 rng(7);
  std::string s = "[";
  char buf[512];
  for (size_t i = 0; i < n; ++i) {
    // A record must fit into buf: snprintf returns the full length even when it cuts the text, and
    // append uses that number.
    const int len = std::snprintf(
        buf, sizeof buf,
        R"(%s{"#account_id":"acc_%06llu","#distinct_id":"dev-%016llx","#time":"2024-05-%02d %02d:%02d:%02d.%03d",)"
        R"("#event_name":"%s","#ip":"10.%d.%d.%d","properties":{"#app_version":"5.%d.%d","seq":%zu,"price":%d.%02d}})",
        i ? "," : "", static_cast<unsigned long long>(rng() % 200000), static_cast<unsigned long long>(rng()),
        static_cast<int>(rng() % 28 + 1), static_cast<int>(rng() % 24), static_cast<int>(rng() % 60),
        static_cast<int>(rng() % 60), static_cast<int>(rng() % 1000), names[rng() % 5], static_cast<int>(rng() % 256),
        static_cast<int>(rng() % 256), static_cast<int>(rng() % 256), static_cast<int>(rng() % 10),
        static_cast<int>(rng() % 10), i, static_cast<int>(rng() % 1000), static_cast<int>(rng() % 100));
    s.append(buf, static_cast<size_t>(len));
  }
  return s + "]";
}

// Every level writes one standard gzip member that zlib reads back, and the
// default level is no larger than zlib's default level on a batch of events.
TEST(Gzip, EveryLevelWritesAMemberZlibReads) {
  std::string packed;
  for (int level = kMinGzipLevel; level <= kMaxGzipLevel; ++level) {
    auto c = NewGzipCompressor(level);
    for (const auto& in : Inputs()) {
      SCOPED_TRACE("level " + std::to_string(level) + " " + in.name);
      ASSERT_TRUE(c->Compress(in.data, packed).ok());
      int rc = 0;
      // Reading the output with zlib itself rules out an encoder and decoder that share the same
      // mistake.
      EXPECT_TRUE(ZlibGunzip(packed, &rc) == in.data);
      EXPECT_EQ(rc, Z_STREAM_END);
    }
  }
  const std::string batch = VariedEvents(1000);
  ASSERT_TRUE(NewGzipCompressor()->Compress(batch, packed).ok());
  // Both sides compress the same batch, so the comparison does not depend on a fixed size.
  EXPECT_LE(packed.size(), ZlibGzip(batch, Z_DEFAULT_COMPRESSION).size());
}

// The decoder reads what other writers send (a header with a file name, a
// zlib wrapper) and refuses a member whose trailer does not match its data
// or that is followed by more bytes.
TEST(Gzip, DecoderReadsOtherWritersAndChecksTheTrailer) {
  const std::string body = QvLines(300);
  std::string out;
  struct Case {
    const char* name;
    std::string in;
    bool ok;
  };
  std::string zlib_wrapped(compressBound(static_cast<uLong>(body.size())), '\0');
  // n goes in as the buffer's capacity and comes back as the compressed size, to which the string
  // is then cut.
  uLongf n = zlib_wrapped.size();
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(zlib_wrapped.data()), &n,
                      reinterpret_cast<const Bytef*>(body.data()), body.size(), 6), Z_OK);
  zlib_wrapped.resize(n);
  const std::string gz = ZlibGzip(body, 9, "batch.json");
  std::string bad_crc = gz, bad_len = gz;
  // A gzip member ends in eight bytes, the CRC-32 and then the data length, each four bytes with
  // the lowest first. Flipping one bit at size - 8 spoils only the checksum, and at size - 4 only
  // the length.
  bad_crc[bad_crc.size() - 8] ^= 1;
  bad_len[bad_len.size() - 4] ^= 1;
  // The fixed header takes 10 bytes and "batch.json" with its NUL another 11, so the 18 bytes of
  // the last case end inside the file name.
  const Case cases[] = {
      {"named header", gz, true},
      {"zlib wrapper", zlib_wrapped, true},
      {"crc mismatch", bad_crc, false},
      {"length mismatch", bad_len, false},
      {"two members", gz + gz, false},
      {"header only", gz.substr(0, 18), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = Decompress(Codec::kGzip, c.in, out);
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().text());
    // Nothing is checked about the buffer after a refusal, so callers should not rely on what it
    // holds then.
    if (c.ok) {
      EXPECT_TRUE(out == body);
    }
  }
}

TEST(Compress, StreamsCarryTheirFormatsMarkers) {
  const std::string body = QvLines(10);
  std::string gz, lz4, lzo;
  ASSERT_TRUE(NewGzipCompressor()->Compress(body, gz).ok());
  ASSERT_TRUE(NewLz4Compressor()->Compress(body, lz4).ok());
  ASSERT_TRUE(NewLzoCompressor()->Compress(body, lzo).ok());
  // gzip member header.
  ASSERT_GE(gz.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  // LZ4 frame magic number 0x184D2204, little endian.
  ASSERT_GE(lz4.size(), 4u);
  EXPECT_EQ(lz4.substr(0, 4), std::string("\x04\x22\x4d\x18", 4));
  // LZO1X: no header, ends with the end-of-stream marker.
  ASSERT_GE(lzo.size(), 3u);
  EXPECT_EQ(lzo.substr(lzo.size() - 3), std::string("\x11\x00\x00", 3));
}

TEST(Compress, NamesAreComparedExactly) {
  struct Case {
    const char* name;
    Codec codec;
  } cases[] = {{"gzip", Codec::kGzip}, {"lz4", Codec::kLz4}, {"snappy", Codec::kSnappy}, {"lzo", Codec::kLzo},
               {"none", Codec::kNone}, {"GZIP", Codec::kNone}, {"Snappy", Codec::kNone}, {"", Codec::kNone},
               {"zstd", Codec::kNone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodecFromName(c.name), c.codec);
    // Both sides are booleans: a compressor is missing exactly when the name maps to kNone, which
    // includes the name "none" itself.
    EXPECT_EQ(NewCompressor(c.name) == nullptr, c.codec == Codec::kNone);
  }
}

TEST(Compress, NoneDecodesAsACopy) {
  std::string out;
  // Decoding accepts kNone although no compressor exists for it, so a reader needs no special case
  // for plain data.
  ASSERT_TRUE(Decompress(Codec::kNone, "[1]", out).ok());
  EXPECT_EQ(out, "[1]");
}

}  // namespace
}  // namespace ferrow::utils::compress
