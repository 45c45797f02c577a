// singlefile::SingleFile over real files: terminators, incomplete lines, NUL
// bytes, over-long lines, UTF-16 positions.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "input/file/singlefile/single_file.h"
#include "testing/temp_dir.h"

namespace ferrow::input::file::singlefile {
namespace {

using namespace std::chrono_literals;

// Opens with the fixed source name "app" and default options unless a test passes its own. A
// failed open is recorded as a non-fatal test failure carrying the error message, and the caller
// then receives nullptr. Tests that expect the open to fail call NewSingleFile directly, because
// this helper would mark them failed.
std::unique_ptr<SingleFile> Open(const std::string& path, int64_t offset, std::string enc = "utf-8",
                                 Options opt = {}) {
  auto sf = SingleFile::NewSingleFile(path, "app", enc, offset, opt);
  EXPECT_TRUE(sf) << (sf ? "" : sf.error().message);
  return sf ? std::move(*sf) : nullptr;
}

// Writes each code unit high byte first and adds no byte order mark, so u"\n" becomes 00 0A. Units
// are copied as they are, so a surrogate pair would simply come out as two units, four bytes.
std::string Utf16(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c >> 8));
    out.push_back(static_cast<char>(c & 0xff));
  }
  return out;
}

// Offsets run on from the previous line's size, terminator included: "a\n" covers 0 to 2, and
// "bc\r\n" starts at 2 with size 4. Reaching the end leaves the position at 6, the file size.
TEST(SingleFileTest, LinesKeepTerminatorsAndOffsetsCountFileBytes) {
  testing::TempDir dir;
  const auto path = dir.Write("a.log", "a\nbc\r\n").string();
  auto sf = Open(path, 0);
  sync::CancelToken token;
  Line line;
  ASSERT_EQ(sf->Read(line, token), ReadStatus::kLine);
  EXPECT_EQ(line.content.view(), "a\n");
  EXPECT_EQ(line.offset, 0);
  EXPECT_EQ(line.size, 2);
  ASSERT_EQ(sf->Read(line, token), ReadStatus::kLine);
  EXPECT_EQ(line.content.view(), "bc\r\n");
  EXPECT_EQ(line.offset, 2);
  EXPECT_EQ(line.size, 4);
  Error err;
  EXPECT_EQ(sf->Read(line, token, &err), ReadStatus::kEof);
  EXPECT_EQ(err.message, "EOF");
  EXPECT_TRUE(err.Is(ErrorKind::kEndOfFile));
  EXPECT_EQ(sf->Offset(), 6);
}

// The position may move only past complete lines. "one\n" takes it to 4, and the dangling "tw" is
// reported as kNoDelim without moving it, so a position saved at that moment would not lose the
// fragment.
TEST(SingleFileTest, IncompleteLastLineKeepsThePositionUntilItIsCompleted) {
  testing::TempDir dir;
  const auto path = dir.Write("a.log", "one\ntw").string();
  auto sf = Open(path, 0);
  sync::CancelToken token;
  Line line;
  ASSERT_EQ(sf->Read(line, token), ReadStatus::kLine);
  Error err;
  EXPECT_EQ(sf->Read(line, token, &err), ReadStatus::kNoDelim);
  EXPECT_EQ(err.message, "didn't find delim, is not a valid data");
  EXPECT_EQ(sf->Offset(), 4);
  // The writer finishes the line: the same reader now gets it whole.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  // O_APPEND puts these two bytes right after "tw", so the bytes from offset 4 now read "two\n".
  ASSERT_EQ(::write(fd, "o\n", 2), 2);
  ::close(fd);
  ASSERT_EQ(sf->Read(line, token), ReadStatus::kLine);
  EXPECT_EQ(line.content.view(), "two\n");
  EXPECT_EQ(line.offset, 4);
}

TEST(SingleFileTest, NulLineThatStaysIsConsumedWithoutContentAndReadingGoesOn) {
  testing::TempDir dir;
  // The explicit length is needed because a plain C string would stop at the embedded NUL and give
  // just "x".
  const std::string nul_line("x\0y\n", 4);
  const auto path = dir.Write("a.log", "a\n" + nul_line + "b\n").string();
  Options opt;
  // A short interval keeps the test quick, since a NUL that never goes away uses up all the
  // retries.
  opt.nul_retry_interval = 5ms;
  auto sf = Open(path, 0, "utf-8", opt);
  sync::CancelToken token;
  Line line;
  ASSERT_EQ(sf->Read(line, token), ReadStatus::kLine);
  const auto t0 = std::chrono::steady_clock::now();
  Error err;
  ASSERT_EQ(sf->Read(line, token, &err), ReadStatus::kLine);
  // Ten tries have nine pauses between them, so at 5ms each the read takes at least 45ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 9 * opt.nul_retry_interval) << "ten tries, spaced";
  EXPECT_EQ(line.kind, Line::kNul);
  EXPECT_TRUE(line.content.empty());
  EXPECT_EQ(line.offset, 2);
  // The skipped line still reports its full four bytes, which is what puts the next line at 2 + 4
  // = 6.
  EXPECT_EQ(line.size, 4);
  EXPECT_EQ(err.message, "include null byte");
  // The next read is the next line, at the right position.
  ASSERT_EQ(sf->Read(line, token), ReadStatus::kLine);
  EXPECT_EQ(line.content.view(), "b\n");
  EXPECT_EQ(line.offset, 6);
}

// A NUL may be a hole that the writer has yet to fill, so the reader must fetch the bytes from the
// file again on a retry instead of rechecking what it already holds.
TEST(SingleFileTest, NulBytesFilledInByTheWriterDuringRetriesAreRead) {
  testing::TempDir dir;
  const auto path = dir.Write("a.log", std::string("ab\0\0\n", 5)).string();
  Options opt;
  // The writer acts after about 20ms, well inside the retry period of nine 50ms pauses.
  opt.nul_retry_interval = 50ms;
  auto sf = Open(path, 0, "utf-8", opt);
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    const int fd = ::open(path.c_str(), O_WRONLY);
    // Overwrites the two NULs at offsets 2 and 3 in place, so the file length and the newline at
    // offset 4 stay the same.
    ASSERT_EQ(::pwrite(fd, "cd", 2, 2), 2);
    ::close(fd);
  });
  sync::CancelToken token;
  Line line;
  ASSERT_EQ(sf->Read(line, token), ReadStatus::kLine);
  writer.join();
  EXPECT_EQ(line.kind, Line::kData);
  EXPECT_EQ(line.content.view(), "abcd\n");
}

TEST(SingleFileTest, CancelDuringNulRetriesConsumesNothing) {
  testing::TempDir dir;
  const auto path = dir.Write("a.log", std::string("\0\n", 2)).string();
  auto sf = Open(path, 0);
  sync::CancelToken token;
  // Cancelling before the read makes the outcome independent of timing. The offset must stay at 0
  // so that a later reader sees the line again.
  token.Cancel();
  Line line;
  EXPECT_EQ(sf->Read(line, token), ReadStatus::kCancelled);
  EXPECT_EQ(sf->Offset(), 0);
}

TEST(SingleFileTest, LineOf12MiBIsConsumedWithoutContent) {
  testing::TempDir dir;
  const std::string big(12 * 1024 * 1024, 'z');
  const auto path = dir.Write("a.log", "a\n" + big + "\nb\n").string();
  auto sf = Open(path, 0);
  sync::CancelToken token;
  Line line;
  ASSERT_EQ(sf->Read(line, token), ReadStatus::kLine);
  ASSERT_EQ(sf->Read(line, token), ReadStatus::kLine);
  EXPECT_EQ(line.kind, Line::kTooLong);
  EXPECT_TRUE(line.content.empty());
  EXPECT_EQ(line.offset, 2);
  EXPECT_EQ(line.size, static_cast<int64_t>(big.size()) + 1);
  ASSERT_EQ(sf->Read(line, token), ReadStatus::kLine);
  EXPECT_EQ(line.content.view(), "b\n");
  // The 2 bytes of "a\n" plus the long line's own newline make up the 3, so "b\n" starts at
  // 12582915.
  EXPECT_EQ(line.offset, 3 + static_cast<int64_t>(big.size()));
}

// In this encoding every ASCII character has a zero high byte, yet the lines must arrive as
// content and not be taken for NUL lines. Offsets and sizes count encoded bytes, while the content
// is UTF-8.
TEST(SingleFileTest, Utf16PositionsAreFileBytesAndARestartResumesMidFile) {
  testing::TempDir dir;
  const std::string raw = Utf16(u"{\"k\":\"h\u00e9\"}\n") + Utf16(u"{\"k\":\"\u4e16\"}\r\n") + Utf16(u"{\"k\":\"x\"}\n");
  const auto path = dir.Write("a.log", raw).string();
  sync::CancelToken token;
  auto sf = Open(path, 0, "utf-16");
  Line line;
  ASSERT_EQ(sf->Read(line, token), ReadStatus::kLine);
  EXPECT_EQ(line.content.view(), "{\"k\":\"h\xc3\xa9\"}\n");
  EXPECT_EQ(line.size, 22);  // 11 units
  EXPECT_TRUE(line.content.padded());
  ASSERT_EQ(sf->Read(line, token), ReadStatus::kLine);
  EXPECT_EQ(line.content.view(), "{\"k\":\"\xe4\xb8\x96\"}\r\n");
  EXPECT_EQ(line.offset, 22);
  const int64_t resume = sf->Offset();
  EXPECT_EQ(resume, 22 + 22);  // file bytes, not the 23 decoded bytes

  // A new reader at the recorded file position continues with the third line.
  auto again = Open(path, resume, "utf-16");
  ASSERT_EQ(again->Read(line, token), ReadStatus::kLine);
  EXPECT_EQ(line.content.view(), "{\"k\":\"x\"}\n");
  EXPECT_EQ(line.offset, resume);
  EXPECT_EQ(line.offset + line.size, static_cast<int64_t>(raw.size()));
  EXPECT_EQ(again->Read(line, token), ReadStatus::kEof);
}

TEST(SingleFileTest, OpenErrorsAndInvalidRecordedOffsets) {
  testing::TempDir dir;
  const auto path = dir.Write("a.log", "abc\n").string();
  {
    // The file has 4 bytes, so 100 cannot be a valid position in it.
    auto sf = Open(path, 100);  // beyond the end: from the start
    EXPECT_EQ(sf->Offset(), 0);
  }
  {
    // An offset equal to the file size is still valid and is kept, so a fully read file is not
    // read again from the start.
    auto sf = Open(path, 4);
    EXPECT_EQ(sf->Offset(), 4);
    EXPECT_EQ(sf->Name(), "File:" + path);
  }
  auto d = SingleFile::NewSingleFile(dir.str(), "app", "utf-8", 0);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message.find("file is not regular"), std::string::npos) << d.error().message;
  auto missing = SingleFile::NewSingleFile(dir.str() + "/nope", "app", "utf-8", 0);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("utils.GetRealPath failed"), std::string::npos);
}

}  // namespace
}  // namespace ferrow::input::file::singlefile
