// The block line reader over real files, and the decoders of other encodings.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "input/file/bufio/reader.h"
#include "input/file/bufio/decoder.h"
#include "sync/chan.h"
#include "testing/temp_dir.h"

namespace ferrow::input::file::bufio {
namespace {

struct Got {
  std::vector<std::string> lines;
  std::vector<int64_t> sizes;
  std::vector<bool> too_long;
  std::vector<bool> nul;
  ReadStatus end = ReadStatus::kLine;
};

Got ReadAll(const std::string& path, Options opt, int64_t from = 0) {
  Got g;
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  Reader r(fd, from, opt);
  Line line;
  for (;;) {
    const auto st = r.Next(line);
    if (st != ReadStatus::kLine) {
      g.end = st;
      break;
    }
    EXPECT_TRUE(line.content.padded());
    g.lines.push_back(line.content.str());
    g.sizes.push_back(line.size);
    g.too_long.push_back(line.too_long);
    g.nul.push_back(line.has_nul);
  }
  ::close(fd);
  return g;
}

// A file written by appends, and a descriptor to read it.
struct GrowingFile {
  testing::TempDir dir;
  std::string path = dir.Write("f", "").string();
  int wfd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  int fd = ::open(path.c_str(), O_RDONLY);
  ~GrowingFile() {
    ::close(fd);
    ::close(wfd);
  }
  bool Append(const std::string& text) const {
    return ::write(wfd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
};

struct SplitCase {
  const char* name;
  std::string content;
  size_t block;
  std::vector<std::string> lines;
  ReadStatus end;
};

TEST(BufioReaderTest, SplitsLinesKeepingTerminatorsAcrossBlockBoundaries) {
  const std::string long_line = std::string(300, 'x') + "\n";
  const std::vector<SplitCase> cases = {
      {"crlf", "a\nbc\r\n", 4096, {"a\n", "bc\r\n"}, ReadStatus::kEof},
      {"cr at block end", "abc\r\nd\n", 4, {"abc\r\n", "d\n"}, ReadStatus::kEof},
      {"incomplete last line", "one\ntwo", 4096, {"one\n"}, ReadStatus::kIncomplete},
      {"empty file", "", 4096, {}, ReadStatus::kEof},
      {"empty lines", "\n\n", 64, {"\n", "\n"}, ReadStatus::kEof},
      {"line longer than the block grows the chunk", "a\n" + long_line + "b\n", 64, {"a\n", long_line, "b\n"},
       ReadStatus::kEof},
      {"many small blocks", "1\n22\n333\n4444\n55555\n", 64, {"1\n", "22\n", "333\n", "4444\n", "55555\n"},
       ReadStatus::kEof},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.Write("f", c.content).string();
    Options opt;
    opt.block_size = c.block;
    const auto got = ReadAll(path, opt);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.end, c.end);
    for (size_t i = 0; i < got.lines.size(); ++i) EXPECT_EQ(got.sizes[i], static_cast<int64_t>(got.lines[i].size()));
  }
}

TEST(BufioReaderTest, ASizeGivenAtOpenOnlySizesTheFirstChunk) {
  // The file may have grown or shrunk since its size was taken.
  std::string content;
  for (int i = 0; i < 300; ++i) content += "line " + std::to_string(i) + "\n";
  const std::vector<std::string> want = [&] {
    Options opt;
    return ReadAll(testing::TempDir().Write("f", content).string(), opt).lines;
  }();
  testing::TempDir dir;
  const auto path = dir.Write("f", content).string();
  const int64_t size = static_cast<int64_t>(content.size());
  for (const int64_t hint : {int64_t{0}, int64_t{7}, size / 2, size, size + 1, size * 100}) {
    SCOPED_TRACE(hint);
    Options opt;
    opt.size_hint = hint;
    for (const int64_t from : {int64_t{0}, int64_t{7}}) {  // from the start, and from the second line
      const auto got = ReadAll(path, opt, from);
      EXPECT_EQ(got.end, ReadStatus::kEof);
      EXPECT_EQ(got.lines, std::vector<std::string>(want.begin() + (from ? 1 : 0), want.end()));
    }
  }
}

// Chunks are refilled once their slices are gone. Lines are checked and
// dropped on another thread, as the pipeline does, while some are kept: no
// slice may ever see its bytes overwritten.
TEST(BufioReaderTest, ChunksAreRefilledOnlyOnceNoSliceRefersToThem) {
  constexpr int kLines = 5000;
  auto text = [](int i) {
    return "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 40), 'x') + "\n";
  };
  std::string content;
  for (int i = 0; i < kLines; ++i) content += text(i);
  testing::TempDir dir;
  const auto path = dir.Write("f", content).string();
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Options opt;
  opt.block_size = 256;
  Reader r(fd, 0, opt);

  sync::Chan<std::pair<int, Bytes>> handed(16);
  sync::CancelToken token;
  std::atomic<int> wrong{0};
  std::thread checker([&] {
    std::pair<int, Bytes> got;
    while (handed.Recv(got, token) == sync::ChanStatus::kOk) wrong += got.second.view() != text(got.first);
  });
  std::vector<std::pair<int, Bytes>> kept;
  Line line;
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(r.Next(line), ReadStatus::kLine);
    if (i % 50 == 0) kept.emplace_back(i, line.content);
    ASSERT_EQ(handed.Send({i, std::move(line.content)}, token), sync::ChanStatus::kOk);
  }
  handed.Close();
  checker.join();
  ::close(fd);
  EXPECT_EQ(wrong.load(), 0);
  for (const auto& [i, bytes] : kept) EXPECT_EQ(bytes.view(), text(i));
}

// A file followed at its end is read a few lines at a time, and every line
// still queued keeps its chunk: a block per read would hold a megabyte for a
// few lines while the receiver is slow.
TEST(BufioReaderTest, LinesReadAtTheEndOfAGrowingFileHoldLittleMemory) {
  GrowingFile f;
  ASSERT_GE(f.wfd, 0);
  ASSERT_GE(f.fd, 0);
  Reader r(f.fd, 0, Options{});  // block-sized chunks of 1 MiB
  std::vector<Bytes> queued;
  const auto before = ::mallinfo2();
  Line line;
  for (int i = 0; i < 200; ++i) {
    const std::string text = "line " + std::to_string(i) + " " + std::string(100, 'x') + "\n";
    ASSERT_TRUE(f.Append(text));
    r.Rearm();
    ASSERT_EQ(r.Next(line), ReadStatus::kLine);
    EXPECT_EQ(line.content.view(), text);
    queued.push_back(std::move(line.content));
    ASSERT_EQ(r.Next(line), ReadStatus::kEof);
    r.Release();
  }
  const auto after = ::mallinfo2();
  const size_t held = (after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd);
  EXPECT_LT(held, size_t{16} << 20) << "200 lines of 110 bytes hold " << held << " bytes";
}

// A restart skips the ranges delivered before it, often every other line. A
// skip must not read the rest of the file into a chunk of its own: the lines
// read between two skips would each keep such a chunk alive.
TEST(BufioReaderTest, SkipsAheadWithinTheBufferedBytesKeepTheChunk) {
  testing::TempDir dir;
  std::vector<std::string> lines;
  std::string content;
  for (int i = 0; i < 2000; ++i) {
    lines.push_back("line " + std::to_string(i) + " " + std::string(100, 'x') + "\n");
    content += lines.back();
  }
  const auto path = dir.Write("f", content).string();
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Reader r(fd, 0, Options{});
  std::vector<Bytes> kept;
  Line line;
  for (size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_EQ(r.Next(line), ReadStatus::kLine);
    ASSERT_EQ(line.content.view(), lines[i]);
    kept.push_back(std::move(line.content));
    if (i + 1 < lines.size()) r.Reset(r.position() + static_cast<int64_t>(lines[i + 1].size()));
  }
  EXPECT_EQ(r.Next(line), ReadStatus::kEof);
  size_t chunks = 1;
  for (size_t i = 1; i < kept.size(); ++i) chunks += kept[i].SharesChunkWith(kept[i - 1]) ? 0 : 1;
  EXPECT_EQ(chunks, 1u) << "1000 lines read between skips keep " << chunks << " chunks";

  // Back to a line already read, or past the buffered bytes: read again.
  r.Reset(static_cast<int64_t>(lines[0].size()));
  ASSERT_EQ(r.Next(line), ReadStatus::kLine);
  EXPECT_EQ(line.content.view(), lines[1]);
  EXPECT_FALSE(line.content.SharesChunkWith(kept.back()));
  ::close(fd);
}

// Reads at the end of a growing file go on in the chunk of the lines before,
// past the padding a parser may read beyond a line. The lines are checked on
// another thread, padding included, while the reader appends.
TEST(BufioReaderTest, ReadsAtTheEndOfAGrowingFileShareAChunkAndLeaveThePaddingAlone) {
  GrowingFile f;
  ASSERT_GE(f.wfd, 0);
  ASSERT_GE(f.fd, 0);
  auto text = [](int i) { return "line " + std::to_string(i) + " " + std::string(100, 'x') + "\n"; };
  sync::Chan<std::pair<int, Bytes>> handed(4);
  sync::CancelToken token;
  std::atomic<int> wrong{0};
  std::thread checker([&] {
    std::pair<int, Bytes> got;
    while (handed.Recv(got, token) == sync::ChanStatus::kOk) {
      const Bytes& b = got.second;
      unsigned padding = 0;  // read as a parser does, up to kPadding bytes past the line
      for (size_t k = 0; k < kPadding; ++k) padding += static_cast<unsigned char>(b.data()[b.size() + k]);
      wrong += b.view() != text(got.first) || padding != 0;
    }
  });
  struct Join {  // also when an assertion below ends the test early
    sync::Chan<std::pair<int, Bytes>>& handed;
    std::thread& checker;
    ~Join() {
      handed.Close();
      if (checker.joinable()) checker.join();
    }
  } join{handed, checker};
  Reader r(f.fd, 0, Options{});
  std::vector<Bytes> kept;
  Line line;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(f.Append(text(i)));
    r.Rearm();
    ASSERT_EQ(r.Next(line), ReadStatus::kLine);
    kept.push_back(line.content);
    ASSERT_EQ(handed.Send({i, std::move(line.content)}, token), sync::ChanStatus::kOk);
    ASSERT_EQ(r.Next(line), ReadStatus::kEof);
    if (i % 2) r.Release();  // drained: a file followed at its end lets go of its chunk
  }
  handed.Close();
  checker.join();
  EXPECT_EQ(wrong.load(), 0);
  size_t chunks = 1;
  for (size_t i = 1; i < kept.size(); ++i) chunks += kept[i].SharesChunkWith(kept[i - 1]) ? 0 : 1;
  EXPECT_LE(chunks, 4u) << "300 lines read one at a time keep " << chunks << " chunks";
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].view(), text(static_cast<int>(i)));
}

TEST(BufioReaderTest, LinesOverTheLimitAreConsumedWithoutContent) {
  testing::TempDir dir;
  const std::string big(1000, 'y');
  const auto path = dir.Write("f", "ok\n" + big + "\n" + "next\n" + big + "z").string();
  Options opt;
  opt.block_size = 64;
  opt.max_line = 100;
  const auto got = ReadAll(path, opt);
  ASSERT_EQ(got.lines.size(), 3u);
  EXPECT_EQ(got.lines[0], "ok\n");
  EXPECT_EQ(got.lines[1], "");
  EXPECT_TRUE(got.too_long[1]);
  EXPECT_EQ(got.sizes[1], 1001);
  EXPECT_EQ(got.lines[2], "next\n");
  // A too-long line without terminator at the end is incomplete, not consumed.
  EXPECT_EQ(got.end, ReadStatus::kIncomplete);

  // Exactly at the limit is still a line with content.
  const auto path2 = dir.Write("g", std::string(99, 'q') + "\n").string();
  const auto got2 = ReadAll(path2, opt);
  ASSERT_EQ(got2.lines.size(), 1u);
  EXPECT_FALSE(got2.too_long[0]);
  EXPECT_EQ(got2.lines[0].size(), 100u);
}

TEST(BufioReaderTest, FlagsLinesHoldingNulBytesAndResetRereads) {
  testing::TempDir dir;
  const std::string content = std::string("a\n") + std::string("b\0c\n", 4) + "d\n";
  const auto path = dir.Write("f", content).string();
  Options opt;
  opt.block_size = 3;  // the NUL line crosses block boundaries
  const auto got = ReadAll(path, opt);
  ASSERT_EQ(got.lines.size(), 3u);
  EXPECT_EQ(got.nul, (std::vector<bool>{false, true, false}));

  const int fd = ::open(path.c_str(), O_RDONLY);
  Reader r(fd, 0, opt);
  Line line;
  ASSERT_EQ(r.Next(line), ReadStatus::kLine);
  ASSERT_EQ(r.Next(line), ReadStatus::kLine);
  const Bytes kept = line.content;
  r.Reset(2);  // read the NUL line again
  ASSERT_EQ(r.Next(line), ReadStatus::kLine);
  EXPECT_EQ(line.content.view(), std::string_view("b\0c\n", 4));
  EXPECT_EQ(kept.view(), std::string_view("b\0c\n", 4)) << "a handed-out slice must never be overwritten";
  ::close(fd);
}

TEST(BufioReaderTest, Utf16LinesEndOnAlignedLineFeedUnits) {
  testing::TempDir dir;
  // "\u0a0a" (bytes 0a 0a) is not a line end; neither is the byte pair 00 0a
  // straddling two units (00 41 | 0a 00 is "A" then U+0A00).
  std::string raw;
  raw += std::string("\x0a\x0a\x00\x0a", 4);           // U+0A0A, LF
  raw += std::string("\x00\x41\x0a\x00\x00\x0a", 6);   // 'A', U+0A00, LF
  raw += std::string("\x00\x42", 2);                   // 'B' without LF
  const auto path = dir.Write("f", raw).string();
  auto enc = ResolveEncoding("utf-16");
  ASSERT_TRUE(enc);
  Options opt;
  opt.block_size = 3;
  opt.unit = enc->unit;
  opt.lf_at = enc->lf_at;
  const auto got = ReadAll(path, opt);
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.sizes[0], 4);
  EXPECT_EQ(got.sizes[1], 6);
  EXPECT_EQ(got.end, ReadStatus::kIncomplete);

  auto dec = Decoder::New(*enc, 16);
  ASSERT_TRUE(dec);
  EXPECT_EQ((*dec)->Decode(got.lines[0]).view(), "\xe0\xa8\x8a\n");
  EXPECT_EQ((*dec)->Decode(got.lines[1]).view(), "A\xe0\xa8\x80\n");
  // A byte-order mark is decoded as a character; a surrogate pair as one; a
  // lone surrogate as U+FFFD.
  EXPECT_EQ((*dec)->Decode(std::string("\xfe\xff\x00\x61", 4)).view(), "\xef\xbb\xbf" "a");
  EXPECT_EQ((*dec)->Decode(std::string("\xd8\x3d\xde\x00", 4)).view(), "\xf0\x9f\x98\x80");
  EXPECT_EQ((*dec)->Decode(std::string("\xd8\x3d\x00\x61", 4)).view(), "\xef\xbf\xbd" "a");
}

TEST(BufioReaderTest, LittleEndianAndFourByteUnitsEndOnWholeLineFeedUnits) {
  testing::TempDir dir;
  struct Case {
    const char* encoding;
    std::string raw;
    std::vector<int64_t> sizes;
  };
  const std::vector<Case> cases = {
      // U+0A0A then LF; 'A' then U+0A00 (its 0a byte is no line end) then LF.
      {"UTF-16LE", std::string("\x0a\x0a\x0a\x00" "A\x00\x00\x0a\x0a\x00", 10), {4, 6}},
      // U+0A0A then LF, each four bytes.
      {"UTF-32BE", std::string("\x00\x00\x0a\x0a\x00\x00\x00\x0a", 8), {8}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.encoding);
    auto enc = ResolveEncoding(tc.encoding);
    ASSERT_TRUE(enc) << enc.error().message;
    const auto path = dir.Write(tc.encoding, tc.raw).string();
    Options opt;
    opt.block_size = 3;
    opt.unit = enc->unit;
    opt.lf_at = enc->lf_at;
    const auto got = ReadAll(path, opt);
    EXPECT_EQ(got.sizes, tc.sizes);
    EXPECT_EQ(got.end, ReadStatus::kEof);
  }
}

TEST(EncodingTest, NamesResolveToTheirLineFeedOrAreRefused) {
  struct Case {
    const char* name;
    bool passthrough;
    size_t unit;
    size_t lf_at;
  };
  for (const auto& tc : std::vector<Case>{{"", true, 1, 0},
                                          {"UTF-8", true, 1, 0},
                                          {"utf8", true, 1, 0},
                                          {"gbk", false, 1, 0},
                                          {"GB18030", false, 1, 0},
                                          {"latin1", false, 1, 0},
                                          {"utf-16", false, 2, 1},  // big-endian, whatever a BOM says
                                          {"UTF-16LE", false, 2, 0},
                                          {"UTF-32LE", false, 4, 0}}) {
    SCOPED_TRACE(tc.name);
    auto e = ResolveEncoding(tc.name);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->passthrough(), tc.passthrough);
    EXPECT_EQ(e->unit, tc.unit);
    EXPECT_EQ(e->lf_at, tc.lf_at);
  }
  auto bad = ResolveEncoding("klingon-8");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown encoding \"klingon-8\"");
}

TEST(EncodingTest, InvalidBytesBecomeReplacementCharactersAndDecodingGoesOn) {
  struct Case {
    const char* encoding;
    std::string raw;
    std::string want;
    size_t replaced;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<Case> cases = {
      {"gbk", "a\xff" "b\n", "a" + fffd + "b\n", 1},                  // no GBK byte is 0xff
      {"gbk", "a\xca", "a" + fffd, 1},                                 // the line ends inside a character
      {"GB18030", "\x94\x39\n", fffd + "9\n", 1},  // a four-byte character cut after two: its digit stays
      {"utf-16", std::string("\xdc\x00\x00\x61\xd8\x00", 6), fffd + "a" + fffd, 2},  // lone surrogates
      {"latin1", "caf\xe9", "caf\xc3\xa9", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.encoding);
    auto enc = ResolveEncoding(tc.encoding);
    ASSERT_TRUE(enc);
    auto dec = Decoder::New(*enc, 8);  // small chunks: lines outgrow them
    ASSERT_TRUE(dec);
    size_t replaced = 99;
    EXPECT_EQ((*dec)->Decode(tc.raw, &replaced).view(), tc.want);
    EXPECT_EQ(replaced, tc.replaced);
  }
  // A long line of invalid bytes: every byte replaced, nothing lost or looped on.
  auto enc = ResolveEncoding("gbk");
  auto dec = Decoder::New(*enc, 8);
  const Bytes out = (*dec)->Decode(std::string(1000, '\xff') + "\n");
  EXPECT_EQ(out.size(), 3001u);
  EXPECT_TRUE(out.padded());
}

}  // namespace
}  // namespace ferrow::input::file::bufio
