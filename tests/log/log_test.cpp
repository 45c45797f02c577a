/*
 * Exercises the log from the level check down to the file. A Logger is built from Settings, made
 * the process-wide one with Install, and reached through Infof, Warnf and Debugf; it writes JSON
 * lines through a RotatingFileWriter, which some tests also drive directly. Results are read back
 * from files in a temporary directory. Since the installed logger and the minimum level are shared
 * by the whole process, the fixture resets both after each test.
 */
#include "log/log.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "log/rotating_writer.h"
#include "testing/temp_dir.h"

namespace {
// Counts how often it is formatted.
struct FormatCounter {
  // A pointer, because format receives the argument as const; the count lives in the test.
  int* count;
};
}  // namespace

// Has to be declared before the first Infof that uses the type. It increments the count and prints
// the new value, so a message that is skipped leaves no trace in the counter.
template <>
struct fmt::formatter<FormatCounter> : fmt::formatter<int> {
  template <typename Ctx>
  auto format(const FormatCounter& c, Ctx& ctx) const {
    return fmt::formatter<int>::format(++*c.count, ctx);
  }
};

namespace ferrow::log {
namespace {

// A file that is missing or empty gives an empty vector. An unterminated last line is returned
// like a full one.
std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Runs before dir_ is destroyed, so the installed logger is let go before its directory is
    // removed.
    Install(nullptr);
    SetMinLevel(Level::Info);
  }
  testing::TempDir dir_;
};

TEST(ParseLevel, IgnoresCaseAndRejectsUnknownNames) {
  EXPECT_EQ(ParseLevel("WARN"), Level::Warn);
  EXPECT_EQ(ParseLevel("Debug"), Level::Debug);
  EXPECT_EQ(ParseLevel("disabled"), Level::Disabled);
  // An unknown name yields no level at all, which leaves the choice of a fallback to the caller.
  EXPECT_EQ(ParseLevel("verbose"), std::nullopt);
}

TEST_F(LogTest, WritesJsonLinesWithKeysInOrder) {
  Settings s;
  // The log subdirectory does not exist yet; the logger has to create it.
  s.filename = (dir_ / "log/transporter.log").string();
  Install(New(s));
  Infof("cpu limit set to: {}", 2);
  Warnf("quoted {}", "\"x\"\n");
  Debugf("hidden {}", 1);

  // Read while the logger is still installed, so a line must have reached the file by the time the
  // log call returns.
  const auto lines = Lines(s.filename);
  ASSERT_EQ(lines.size(), 2u);
  // The regular expression fixes the order of the keys, which a parsed JSON object would not show.
  // The line break in the second message must be escaped, or it would split one record into two
  // lines.
  const std::regex shape(
      R"re(^\{"level":"(info|warn)","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)","message":".*"\}$)re");
  for (const auto& line : lines) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
  EXPECT_EQ(nlohmann::json::parse(lines[0])["message"], "cpu limit set to: 2");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["message"], "quoted \"x\"\n");
}

TEST_F(LogTest, LevelBelowMinimumIsNotFormatted) {
  Settings s;
  s.filename = (dir_ / "a.log").string();
  s.level = "WARN";
  Install(New(s));
  int formatted = 0;
  // The level is compared before the arguments are formatted, so a suppressed message costs no
  // formatting. The Warnf below proves that the counter does work.
  Infof("{}", FormatCounter{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(Lines(s.filename).empty());
  Warnf("{}", FormatCounter{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(Lines(s.filename).size(), 1u);
}

TEST_F(LogTest, ConfigureAppliesDefaultsAndRoleName) {
  Config c;
  c.level = "error";
  Configure(&c, "dev");
  EXPECT_EQ(MinLevel(), Level::Error);
  // Without a configuration the level returns to Info even though Error was set just before, and
  // an empty role name gives the default file under the executable's root directory.
  Configure(nullptr, "");
  EXPECT_EQ(MinLevel(), Level::Info);
  EXPECT_EQ(Current()->file().filename(), GetExecRootDir() + "/log/ferrow.log");
}

TEST_F(LogTest, RotatesWithTimestampedNamesAndKeepsMaxBackups) {
  const auto file = dir_ / "logs/ferrow.log";
  // A line takes 61 bytes, so a second one would make 122 and exceed the limit of 100. Five writes
  // thus cause four rotations; two backups are pruned and the newest line stays alone in
  // ferrow.log.
  RotatingFileWriter w(file.string(), /*max_size_bytes=*/100, /*max_backups=*/2, /*max_age_days=*/7);
  const std::string line(60, 'x');
  for (int i = 0; i < 5; ++i) {
    w.Write(line + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // distinct millisecond stamps
  }
  // The stamp has millisecond precision and sits between the stem and the extension.
  const std::regex backup(R"(ferrow-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");
  int backups = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "logs")) {
    const auto name = e.path().filename().string();
    if (name == "ferrow.log") continue;
    EXPECT_TRUE(std::regex_match(name, backup)) << name;
    ++backups;
  }
  EXPECT_EQ(backups, 2);
  EXPECT_EQ(std::filesystem::file_size(file), line.size() + 1);
}

TEST_F(LogTest, RotationsWithinOneMillisecondNeverOverwriteABackup) {
  const auto file = dir_ / "logs/ferrow.log";
  {
    // Every line fills a file of its own; no pause between them.
    RotatingFileWriter w(file.string(), /*max_size_bytes=*/100, /*max_backups=*/0, /*max_age_days=*/0);
    // Each line is its number padded to 60 digits, so all 53 differ and a lost one shows. The
    // limits of 0 switch pruning off, which leaves 52 backups plus the current file. Distinct
    // lines and files are both counted: an overwritten backup would lower both.
    for (int i = 0; i < 53; ++i) w.Write(fmt::format("{:060}\n", i));
  }
  std::set<std::string> lines;
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "logs")) {
    ++files;
    for (auto& l : Lines(e.path())) lines.insert(l);
  }
  EXPECT_EQ(lines.size(), 53u);
  EXPECT_EQ(files, 53u);
}

TEST_F(LogTest, ReplacingTheLoggerWhileOthersLogLosesNoLine) {
  Settings a, b;
  a.filename = (dir_ / "a.log").string();
  b.filename = (dir_ / "b.log").string();
  Install(New(a));
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) Infof("thread {} line {}", t, i);
    });
  }
  // Swaps between the two files while four threads log. The files are opened again and again, so a
  // new logger must append; truncating would lose earlier lines. A call that already holds the old
  // logger must still be able to finish its line there.
  for (int i = 0; i < 50; ++i) Install(New(i % 2 ? a : b));
  for (auto& th : threads) th.join();
  const auto total = Lines(a.filename).size() + Lines(b.filename).size();
  // Which file a line went to depends on timing, so only the sum of 2000 is fixed.
  EXPECT_EQ(total, size_t{kThreads * kPerThread});
  for (const auto& f : {a.filename, b.filename}) {
    for (const auto& line : Lines(f)) EXPECT_TRUE(nlohmann::json::accept(line));
  }
}

// A file system that runs full: a tiny tmpfs (needs root to mount; the test
// is skipped otherwise) holding a filler that takes most of it, so that the
// log's lines hit the end of the space, one of them cut at a page boundary.
TEST_F(LogTest, AFullDiskDropsWholeLinesAndSaysSoOnceSpaceReturns) {
  const auto mnt = dir_ / "small";
  std::filesystem::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << std::strerror(errno);
  }
  // Unmounts on every way out of the test, failed assertions included, and before dir_ removes the
  // directory. MNT_DETACH works even while the log file is still open.
  struct Unmount {
    std::filesystem::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // 16k are four pages of 4096 bytes; the filler takes three and leaves one for the log.
  const std::string filler(3 * 4096, 'f');
  const auto fillerPath = dir_.Write("small/filler", filler);

  auto logger = std::make_shared<Logger>(
      std::make_unique<RotatingFileWriter>((mnt / "t.log").string(), 1 << 20, 0, 0), false);
  Install(logger);
  // Lines of about 116 bytes, one free page of 4096: the line that meets the
  // end of the space is cut short, the ones after it find no room at all.
  auto message = [](int i) { return fmt::format("line {:04} {}", i, std::string(46, 'x')); };
  // At 116 bytes, 35 lines take 4060 bytes, so the next one meets the end of the page. Sixty lines
  // go well past that point.
  int i = 0;
  for (; i < 60; ++i) Infof("{}", message(i));
  ASSERT_EQ(::unlink(fillerPath.c_str()), 0);
  for (; i < 63; ++i) Infof("{}", message(i));
  Install(nullptr);

  // Every line is whole JSON; messages come in order, each at most once; what
  // is missing is what the notice counts, and the notice precedes line 60.
  std::vector<int> seen;
  uint64_t noticed = 0;
  size_t noticeAt = 0;
  for (const auto& l : Lines(mnt / "t.log")) {
    // With exceptions off, a broken line parses to a discarded value, which is no object and is
    // reported as torn.
    const auto j = nlohmann::json::parse(l, nullptr, false);
    ASSERT_TRUE(j.is_object()) << "torn line: " << l;
    const std::string msg = j["message"];
    if (int n; std::sscanf(msg.c_str(), "line %d", &n) == 1) {
      EXPECT_EQ(msg, message(n));
      seen.push_back(n);
    } else if (uint64_t d; std::sscanf(msg.c_str(), "%lu log lines were dropped", &d) == 1) {
      EXPECT_EQ(j["level"], "warn");
      noticed += d;
      // The number of lines seen so far is also the index of the next one, so seen[noticeAt] is
      // the first line after the notice.
      noticeAt = seen.size();
    }
  }
  ASSERT_FALSE(seen.empty());
  // Sorted and without equal neighbours means strictly rising: nothing out of order, nothing
  // twice.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) && std::adjacent_find(seen.begin(), seen.end()) == seen.end());
  EXPECT_GT(noticed, 0u) << "the disk never ran full";
  // Lines found plus lines counted as dropped must give the 63 written. With 35 lines before the
  // gap and 3 after it, the notice would say 25.
  EXPECT_EQ(seen.size() + noticed, 63u);
  ASSERT_LT(noticeAt, seen.size());
  EXPECT_EQ(seen[noticeAt], 60);
}

// Without the added line break, the first new record would be glued to the torn one and both would
// be unreadable. The second write shows that it is added once only.
TEST_F(LogTest, AFileEndingInTheMiddleOfALineGetsANewlineFirst) {
  const auto file = dir_.Write("t.log", "cut off mid-li");
  RotatingFileWriter w(file.string(), 1 << 20, 0, 0);
  w.Write("next\n");
  w.Write("more\n");
  EXPECT_EQ(testing::TempDir::Read(file), "cut off mid-li\nnext\nmore\n");
}

}  // namespace
}  // namespace ferrow::log
