/*
 * Checks how a decimal int64 is stored in a file and read back, as pid and port records need. The
 * reader is strict about the whole content, and the writer must produce exactly what that reader
 * accepts. A further test rewrites one record while a second thread reads it, to show that a
 * replacement is never seen half done. Failures come back as a result whose ok() is false.
 */
#include "utils/number_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace ferrow::utils {
namespace {

// `want` is compared only when `ok` is true; failing cases carry 0 as a filler.
struct ReadCase {
  const char* name;
  std::string content;
  bool ok;
  int64_t want;
};

TEST(ReadNumberFromFile, AcceptsOnlyTheWholeContentAsOneDecimal) {
  const ReadCase cases[] = {
      {"plain", "12345", true, 12345},
      {"negative", "-7", true, -7},
      {"explicit plus", "+7", true, 7},
      {"largest int64", "9223372036854775807", true, INT64_MAX},
      {"trailing line break", "12345\n", false, 0},
      {"leading blank", " 12345", false, 0},
      {"empty", "", false, 0},
      {"text", "pid", false, 0},
      {"two signs", "+-7", false, 0},
      {"overflow", "9223372036854775808", false, 0},
      {"long garbage", std::string(200, '1').c_str(), false, 0},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.Write("n", c.content).string();
    auto got = ReadNumberFromFile(path);
    // Stops at a wrong outcome, because the value may be dereferenced only after success.
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().text());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ReadNumberFromFile, MissingFileFails) {
  testing::TempDir dir;
  EXPECT_FALSE(ReadNumberFromFile((dir / "absent.pid").string()).ok());
}

TEST(WriteNumberToFile, TruncatesLongerContentAndRoundTrips) {
  testing::TempDir dir;
  const auto path = dir.Write("ferrow.pid", "9876543210\n").string();
  ASSERT_TRUE(WriteNumberToFile(12345, path).ok());
  // The old content is longer on purpose: overwriting in place would leave "1234543210\n". The new
  // content also has no line break, which the reader would reject.
  EXPECT_EQ(testing::TempDir::Read(path), "12345");
  // Both int64 extremes are included because the minimum has no positive counterpart, which a
  // parser that negates afterwards would trip over.
  for (int64_t n : {int64_t{0}, int64_t{-1}, INT64_MIN, INT64_MAX}) {
    ASSERT_TRUE(WriteNumberToFile(n, path).ok());
    auto back = ReadNumberFromFile(path);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, n);
  }
}

TEST(WriteNumberToFile, ReaderRacingTheWriterAlwaysSeesANumber) {
  // Another process judging a pid or port record may read it at any moment
  // while it is rewritten: it must find the old number or the new one.
  testing::TempDir dir;
  const auto path = (dir / "transporter.port").string();
  // The record must exist before the reader starts, or its first read could fail for want of a
  // file.
  ASSERT_TRUE(WriteNumberToFile(20000, path).ok());
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::atomic<int> reads{0};
  std::string bad;  // written by the reader before `failed`
  std::thread reader([&] {
    while (!done.load()) {
      auto n = ReadNumberFromFile(path);
      ++reads;
      // A range check is needed besides ok(): a record cut short to "2000" still parses as a
      // number, but falls below 20000.
      if (!n.ok() || *n < 20000 || *n >= 30000) {
        bad = n.ok() ? std::to_string(*n) : n.error().text();
        failed = true;
        return;
      }
    }
  });
  // Bounded in count and time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 2000 && !failed.load() && std::chrono::steady_clock::now() < until; ++i) {
    // `*` and `%` bind before `+`, so the values stay within 20000 to 29998; i = 1999 gives 13993
    // % 9999 = 3994, hence 23994. They all have five digits and lie in the range the reader
    // accepts.
    ASSERT_TRUE(WriteNumberToFile(20000 + i * 7 % 9999, path).ok());
  }
  done = true;
  reader.join();
  // `bad` is a plain string, so it is read here only after the join has ended the reader's access
  // to it.
  EXPECT_EQ(bad, "") << "after " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 0);
  // No temporary file is left beside the record.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(WriteNumberToFile, MissingDirectoryFails) {
  testing::TempDir dir;
  EXPECT_FALSE(WriteNumberToFile(1, (dir / "no/such/dir/x.port").string()).ok());
}

}  // namespace
}  // namespace ferrow::utils
