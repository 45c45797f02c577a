#include "utils/compress/compressor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ferrow::utils::compress {
namespace {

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

class RoundTrip : public ::testing::TestWithParam<Codec> {};

TEST_P(RoundTrip, DecodesWhatWasEncodedWithOneReusedCompressor) {
  auto c = NewCompressor(GetParam());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->codec(), GetParam());
  std::string packed, unpacked;
  // The same compressor and buffers serve every batch, as in a sender.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& in : Inputs()) {
      SCOPED_TRACE(in.name);
      ASSERT_TRUE(c->Compress(in.data, packed).ok());
      auto st = Decompress(GetParam(), packed, unpacked);
      ASSERT_TRUE(st.ok()) << st.error().text();
      EXPECT_TRUE(unpacked == in.data);
    }
  }
}

TEST_P(RoundTrip, RejectsCorruptAndTruncatedInput) {
  auto c = NewCompressor(GetParam());
  std::string packed, out;
  ASSERT_TRUE(c->Compress(QvLines(200), packed).ok());
  std::string truncated = packed.substr(0, packed.size() / 2);
  EXPECT_FALSE(Decompress(GetParam(), truncated, out).ok());
  EXPECT_FALSE(Decompress(GetParam(), "definitely not a compressed stream", out).ok());
  // A snappy length header claiming 1 GiB before a few bytes of junk: refused
  // before that much memory is taken.
  EXPECT_FALSE(Decompress(GetParam(), std::string("\x80\x80\x80\x80\x04junk", 9), out).ok());
  EXPECT_LT(out.capacity(), size_t{1} << 20);
}

TEST_P(RoundTrip, RefusesToDecodeBeyondTheLimit) {
  auto c = NewCompressor(GetParam());
  std::string packed, out;
  const std::string big(1 << 20, 'z');
  ASSERT_TRUE(c->Compress(big, packed).ok());
  EXPECT_FALSE(Decompress(GetParam(), packed, out, 64 << 10).ok());
  EXPECT_TRUE(Decompress(GetParam(), packed, out, 1 << 20).ok());
  EXPECT_EQ(out.size(), big.size());
}

INSTANTIATE_TEST_SUITE_P(Codecs, RoundTrip,
                         ::testing::Values(Codec::kGzip, Codec::kLz4, Codec::kSnappy, Codec::kLzo),
                         [](const auto& info) { return std::string(CodecName(info.param)); });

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
    EXPECT_EQ(NewCompressor(c.name) == nullptr, c.codec == Codec::kNone);
  }
}

TEST(Compress, NoneDecodesAsACopy) {
  std::string out;
  ASSERT_TRUE(Decompress(Codec::kNone, "[1]", out).ok());
  EXPECT_EQ(out, "[1]");
}

}  // namespace
}  // namespace ferrow::utils::compress
