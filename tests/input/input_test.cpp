// The file source end to end over real files, with the real offset tracker
// underneath: passes, growth, truncation, replacement, restart skips, UTF-16,
// inode identities and fingerprints, rotation (rename, delete, copytruncate),
// prompt reading between passes, content-less lines, back-pressure, removal.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "configurations/records.h"
#include "core/runtime/status.h"
#include "eventbus/alert_message.h"
#include "eventbus/eventbus.h"
#include "input/file/input.h"
#include "input/source.h"
#include "offset/heapoffset/offsets_map.h"
#include "offset/meta.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "utils/files/fingerprint.h"

namespace ferrow::input::file {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Keeps what the file source publishes on the bus.
class Recorder : public eventbus::QueueListener {
 public:
  // The state is static because the bus makes its listener through a factory, which leaves the
  // tests no instance to ask. mu guards both lists, as Handle may fill them while a test reads
  // them. Nothing clears them between tests, so a reader has to search for its own file.
  static std::mutex mu;
  static std::vector<runtime::InputStatus> progress;
  static std::vector<std::string> alerts;

 protected:
  void Handle(const eventbus::Event& ev) override {
    std::lock_guard lock(mu);
    // The pointer form of any_cast gives null for another type, so an event with a different
    // payload is passed over without an exception.
    if (const auto* st = std::any_cast<runtime::InputStatus>(&ev.Data)) progress.push_back(*st);
    if (const auto* a = std::any_cast<alert::Message>(&ev.Data)) alerts.push_back(a->Msg);
  }
};
std::mutex Recorder::mu;
std::vector<runtime::InputStatus> Recorder::progress;
std::vector<std::string> Recorder::alerts;

// Registrations and the bus belong to the whole process, while SetUp runs before every test;
// call_once keeps them to one round. Tracker and source have to be registered before a test builds
// its source, and the periods are cut to milliseconds so that background work falls within a
// test's waits.
void GlobalSetUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    heapoffset::Settings hs;
    hs.export_period = 50ms;
    hs.check_period = 50ms;
    hs.idle_after = 200ms;
    hs.merge_period = 10ms;
    heapoffset::Register(hs);
    Register();
    eventbus::Register([] { return std::make_unique<Recorder>(); },
                       {eventbus::WithTopics({std::string(eventbus::kTopicRuntimeReader),
                                              std::string(eventbus::kTopicAlert)})});
    eventbus::Start();
  });
}

// The range is half open and every line ends in a newline. Lines(0, 1) is {"i":0,"p":""} plus
// newline, 15 bytes; two-digit numbers give 16, and pad adds its own length, so Lines(0, 1, 30)
// has 45. Byte positions in the tests below rest on these sizes.
std::string Lines(int from, int to, size_t pad = 0) {
  std::string out;
  for (int i = from; i < to; ++i) out += "{\"i\":" + std::to_string(i) + ",\"p\":\"" + std::string(pad, 'x') + "\"}\n";
  return out;
}

// The file is opened and closed around a single write, so after a rename or removal the next call
// creates a new file at the path instead of following the old one.
void Append(const fs::path& p, std::string_view text) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

void SetAge(const fs::path& p, std::chrono::seconds age) {
  const auto t = std::chrono::system_clock::now() - age;
  const time_t sec = std::chrono::system_clock::to_time_t(t);
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Drains a source's queues on a thread of its own.
class Collector {
 public:
  // The thread is started in the body, after the members are built. Each round waits at most 5 ms
  // for lines, so the stop token and the error queue get their turn even when no line comes.
  explicit Collector(input::Queues q) : q_(std::move(q)) {
    thread_ = std::thread([this] {
      std::vector<offset::Result> batch;
      while (!stop_.Cancelled()) {
        batch.clear();
        const auto st = q_.lines->RecvBatch(batch, 1024, stop_, sync::Chan<offset::Result>::Clock::now() + 5ms);
        Error err;
        const bool got_err = q_.errors->TryRecv(err) == sync::ChanStatus::kOk;
        // The lock is taken after receiving, so a test that reads the results is not held up while
        // the thread waits on the queue.
        std::lock_guard lock(mu_);
        if (st == sync::ChanStatus::kOk) lines_.insert(lines_.end(), batch.begin(), batch.end());
        if (got_err) errors_.push_back(err.message);
      }
    });
  }
  // Cancel has to come before join, as the loop ends on the token alone. Tests declare the
  // collector after the source, so it stops draining before the source goes away.
  ~Collector() {
    stop_.Cancel();
    thread_.join();
  }
  // Returns a copy taken under the lock, because the thread may append while the caller walks the
  // list.
  std::vector<offset::Result> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& r : lines()) out.push_back(r.Content.str());
    return out;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    errors_.clear();
  }
  // Waits for at least n lines, not exactly n. Tests that must rule out extra lines sleep briefly
  // afterwards and then compare the whole content.
  bool WaitLines(size_t n, std::chrono::milliseconds timeout = 20s) {
    return testing::WaitFor([&] { return lines().size() >= n; }, timeout);
  }

 private:
  input::Queues q_;
  sync::CancelToken stop_;
  std::mutex mu_;
  std::vector<offset::Result> lines_;
  std::vector<std::string> errors_;
  std::thread thread_;
};

// Each piece keeps its newline, as the source's lines do. Text after the last newline becomes a
// piece of its own: "a\nb" gives "a\n" and "b", and an empty text gives no piece.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalSetUp();
    cfg_.app_id = "app";
    cfg_.type = "file";
    cfg_.send_thread_num = 3;
    cfg_.file_patterns = {(dir_ / "logs" / "*.log").string()};
    cfg_.max_batch_interval = 50ms;
    cfg_.traverse_interval = 50ms;
    fs::create_directories(dir_ / "logs");
    settings_.nul_retry_interval = 2ms;
    // Passes are driven by hand here: small new files are opened at once.
    settings_.settle_wait = 0ms;
  }

  // Loads the offsets from dir_/meta and builds a source on them, so a second call within a test
  // acts as a restart. Tests adjust cfg_ and settings_ before calling it. EXPECT is used because
  // ASSERT cannot return from a function with a value; a failed build gives null.
  std::shared_ptr<Input> Make() {
    meta_.reset();  // a Meta still held would lend its tracker to the new one
    meta_ = offset::LoadOffset(cfg_, cfg_.file_identify_type, (dir_ / "meta").string());
    EXPECT_TRUE(meta_);
    auto in = Input::New(meta_, cfg_, settings_);
    EXPECT_TRUE(in);
    return in ? *in : nullptr;
  }

  // The committed offsets the tracker would persist now: file path -> Latest.
  offset::LatestMap Tracked() {
    // The cast relies on GlobalSetUp having registered the heap tracker. The result differs from
    // meta_->ReadOffset: that one advances when the queue accepts a line, this one when Deliver
    // reports it.
    return offset::ParseLatestMap(static_cast<heapoffset::OffsetsMap&>(*meta_->OffsetsMap).EncodeOffsetFile(), "fname");
  }

  // Plays the sender's part by reporting the byte ranges of these lines as delivered. Without it
  // the committed offset stays behind, however far the source has read.
  void Deliver(const std::vector<offset::Result>& results) {
    std::vector<offset::Offset> ranges;
    for (const auto& r : results) ranges.push_back(r.GetOffset());
    meta_->OffsetsMap->UpdateOffsetRecords(ranges);
  }

  fs::path Log(const char* name) const { return dir_ / "logs" / name; }

  testing::TempDir dir_;
  configurations::DataSourceConfig cfg_;
  Settings settings_;
  std::shared_ptr<offset::Meta> meta_;
  sync::CancelToken token_;
};

TEST_F(InputTest, GrowthBetweenPassesReadsOnlyTheNewBytes) {
  const auto p = Log("a.log");
  Append(p, Lines(0, 3));
  auto in = Make();
  Collector c(in->ReadLine());
  ASSERT_TRUE(in->statLogPath(token_));
  ASSERT_TRUE(c.WaitLines(3));
  const int64_t first = static_cast<int64_t>(fs::file_size(p));
  Append(p, Lines(3, 5));
  ASSERT_TRUE(in->statLogPath(token_));
  ASSERT_TRUE(c.WaitLines(5));
  std::this_thread::sleep_for(20ms);
  const auto got = c.lines();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(c.texts(), Split(Lines(0, 5)));
  // The first three lines take 45 bytes, so the fourth starts at 45. The loop below checks that
  // the ranges join without gap or overlap, across the boundary of the two passes as well.
  EXPECT_EQ(got[3].Offset, first);
  for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].Offset + got[i].Size, got[i + 1].Offset);
  EXPECT_EQ(offset::KeyView(got[0].Index), fs::canonical(p).string());
  EXPECT_EQ(meta_->ReadOffset(fs::canonical(p).string()), static_cast<int64_t>(fs::file_size(p)));
  // Progress went to "runtimeReader": base name, size at open, read position.
  EXPECT_TRUE(testing::WaitFor([&] {
    std::lock_guard lock(Recorder::mu);
    for (const auto& st : Recorder::progress) {
      if (st.index == "a.log" && st.offset == static_cast<int64_t>(fs::file_size(p)) && st.size == st.offset &&
          st.batchSize > 0) {
        return true;
      }
    }
    return false;
  }));
  // Nothing new: a third pass offers nothing.
  ASSERT_TRUE(in->statLogPath(token_));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(c.lines().size(), 5u);
}

// Six lines take 90 bytes and the new content 20, so the file is now shorter than the position
// read. The two cases reach that differently: truncation keeps the inode, the rename puts another
// file at the path.
TEST_F(InputTest, TruncationOrReplacementBelowTheOffsetRereadsFromZero) {
  struct Case {
    const char* name;
    bool replace;  // a new, smaller file renamed over the old one
  };
  for (const Case& tc : {Case{"truncated", false}, Case{"replaced", true}}) {
    SCOPED_TRACE(tc.name);
    const auto p = Log(tc.replace ? "r.log" : "t.log");
    Append(p, Lines(0, 6));
    auto in = Make();
    Collector c(in->ReadLine());
    ASSERT_TRUE(in->statLogPath(token_));
    ASSERT_TRUE(c.WaitLines(6));
    const auto old = c.lines();
    const std::string key = fs::canonical(p).string();
    c.clear();
    if (tc.replace) {
      const auto tmp = dir_ / "new.tmp";
      Append(tmp, "{\"new\":1}\n{\"new\":2}\n");
      fs::rename(tmp, p);
    } else {
      ASSERT_EQ(::truncate(p.c_str(), 0), 0);
      Append(p, "{\"new\":1}\n{\"new\":2}\n");
    }
    ASSERT_TRUE(in->statLogPath(token_));
    ASSERT_TRUE(c.WaitLines(2));
    const auto got = c.lines();
    EXPECT_EQ(got[0].Content.view(), "{\"new\":1}\n");
    EXPECT_EQ(got[0].Offset, 0);
    // The old content's ranges arrive late, the new content's first line too:
    // only the new content counts for the file now at the path.
    Deliver(old);
    Deliver({got[0]});
    EXPECT_EQ(Tracked()[key], got[0].Size) << "late ranges of old content never count for new content";
    (void)in->Close();
    fs::remove(p);
  }
}

TEST_F(InputTest, AnotherFileWithTheRecordedInodeIsNewAndReadFromZero) {
  // The inode of a deleted file is reused at once: the record of that inode
  // (in the offset file of the previous run) has other first bytes.
  struct Case {
    const char* identify;
  };
  for (const Case& tc : {Case{"inode"}, Case{"fname"}}) {
    SCOPED_TRACE(tc.identify);
    cfg_.file_identify_type = tc.identify;
    fs::remove_all(dir_ / "meta");
    const auto p = Log("app.log");
    fs::remove(p);
    // At 35 or 36 bytes a line the file has 1430 bytes, more than the recorded position of 300 and
    // the recorded size of 900. Size therefore gives no hint of a different file; the fingerprint
    // has to.
    Append(p, Lines(0, 40, 20));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    const std::string path = fs::canonical(p).string();
    const std::string inode = std::to_string(st.st_dev) + "_" + std::to_string(st.st_ino);
    // The lookup key follows the identify type, while the offset file written below is keyed by
    // path in both cases.
    const std::string key = std::string(tc.identify) == "inode" ? inode : path;
    fs::create_directories(dir_ / "meta" / "app");
    const std::string record = "{\"Offsets\":[{\"Start\":0,\"End\":300}],\"Latest\":300,\"CurrentMax\":300,\"Size\":900,"
                               "\"Fname\":\"" + path + "\",\"Inode\":\"" + inode +
                               "\",\"LastUpdated\":\"2026-01-01T00:00:00Z\",\"Fingerprint\":\"1024:0123456789abcdef\"}";
    std::ofstream(dir_ / "meta" / "app" / "offset.json") << "{\"" << path << "\":" << record << "}\n"
                                                        << tc.identify << "\n";
    auto in = Make();
    // Proves that the record was loaded. Without this check, reading from 0 could just mean that
    // the offset file was not understood.
    ASSERT_EQ(meta_->ReadOffset(key), 300);
    Collector c(in->ReadLine());
    ASSERT_TRUE(in->statLogPath(token_));
    ASSERT_TRUE(c.WaitLines(40));
    EXPECT_EQ(c.lines()[0].Offset, 0);
    (void)in->Close();
  }
}

TEST_F(InputTest, FileReplacedWhileStoppedIsNewAndTheRotatedOneContinues) {
  // The wildcard matches the rotated name too, so after the restart both files are listed.
  cfg_.file_patterns = {(dir_ / "logs" / "app.log*").string()};
  const auto p = Log("app.log");
  const std::string content = Lines(0, 20, 30);
  Append(p, content);
  {
    auto in = Make();
    Collector c(in->ReadLine());
    ASSERT_TRUE(in->statLogPath(token_));
    ASSERT_TRUE(c.WaitLines(20));
    auto got = c.lines();
    Deliver({got.begin(), got.begin() + 12});
    meta_->OffsetsMap->ExportOffsetsMap();
    (void)in->Close();
  }
  meta_.reset();
  // While the agent is down the file is rotated, grows, and a new one starts.
  fs::rename(p, Log("app.log.1"));
  Append(Log("app.log.1"), Lines(20, 23, 30));
  Append(p, Lines(100, 103, 30));
  auto in = Make();
  Collector c(in->ReadLine());
  ASSERT_TRUE(in->statLogPath(token_));
  ASSERT_TRUE(c.WaitLines(11));
  std::this_thread::sleep_for(50ms);
  // Two files are read and their relative order is not fixed, so the texts are compared as
  // multisets; unlike a set, these still show a line that came twice.
  std::multiset<std::string> got;
  for (const auto& t : c.texts()) got.insert(t);
  std::multiset<std::string> want;
  for (const auto& t : Split(Lines(12, 23, 30) + Lines(100, 103, 30))) want.insert(t);
  EXPECT_EQ(got, want) << "the rotated file continues after what was delivered; the new one is read from 0";
}

TEST_F(InputTest, CopytruncateCopyContinuesWhereTheOriginalWasRead) {
  cfg_.file_patterns = {(dir_ / "logs" / "app.log*").string()};
  const auto p = Log("app.log");
  Append(p, Lines(0, 20, 30));
  auto in = Make();
  Collector c(in->ReadLine());
  ASSERT_TRUE(in->statLogPath(token_));
  ASSERT_TRUE(c.WaitLines(20));
  const auto first = c.lines();
  Deliver({first.begin(), first.begin() + 5});
  // Lines nobody read yet, then the copy and the truncation, then new lines.
  Append(p, Lines(20, 25, 30));
  fs::copy_file(p, Log("app.log.1"));
  ASSERT_EQ(::truncate(p.c_str(), 0), 0);
  // Two new lines of 47 bytes make 94, far below the 910 bytes read before, so here the truncation
  // shows in the size.
  Append(p, Lines(100, 102, 30));
  ASSERT_TRUE(in->statLogPath(token_));
  ASSERT_TRUE(c.WaitLines(27));
  std::this_thread::sleep_for(50ms);
  std::multiset<std::string> got;
  for (const auto& t : c.texts()) got.insert(t);
  std::multiset<std::string> want;
  for (const auto& t : Split(Lines(0, 25, 30) + Lines(100, 102, 30))) want.insert(t);
  EXPECT_EQ(got, want) << "every line once: the copy continues where the original was read";
  (void)in->Close();
}

// copytruncate on a reader that waits for queue room: the file is truncated
// and written past the read position again before the reader reads on, so
// its size never shows the truncation. Nothing of the new content may count
// as the old one's (no fragment of it, no read position in it): the copy
// continues exactly where the old content was read, the new content is read
// from its start.
TEST_F(InputTest, CopytruncateOvertakenByNewContentWhileTheReaderWaitsLosesNothing) {
  settings_.batch_interval = 20ms;
  settings_.batch_lines = 10;
  cfg_.file_patterns = {(dir_ / "logs" / "app.log*").string()};
  const auto p = Log("app.log");
  Append(p, Lines(0, 100, 30));
  auto in = Make();
  // Nobody drains the queue yet, so the pass blocks once it is full and needs a thread of its own.
  std::thread pass([&] { in->statLogPath(token_); });
  auto lines = in->ReadLine().lines;
  // Kept in a variable and asserted after the join: a return while the thread is still joinable
  // would end the whole process through std::terminate. The EXPECT on truncate has the same
  // reason.
  const bool full = testing::WaitFor([&] { return lines->size() == lines->capacity(); });
  // Lines not read yet, the copy, the truncation, and more new content than there was old.
  Append(p, Lines(100, 120, 30));
  fs::copy_file(p, Log("app.log.1"));
  EXPECT_EQ(::truncate(p.c_str(), 0), 0);
  // 300 lines of 48 bytes give 14400 bytes against 5530 before, so whatever position the reader
  // had reached lies inside the file again.
  Append(p, Lines(1000, 1300, 30));
  Collector c(in->ReadLine());
  pass.join();
  ASSERT_TRUE(full);
  // The first pass listed the directory before the copy existed, so a second one is run to take it
  // in.
  ASSERT_TRUE(in->statLogPath(token_));
  // 420 is the 120 old lines plus the 300 new ones. The result is not asserted because the
  // comparison below shows which lines are lacking.
  c.WaitLines(420, 5s);
  std::this_thread::sleep_for(50ms);
  std::multiset<std::string> got;
  for (const auto& t : c.texts()) got.insert(t);
  std::multiset<std::string> want;
  for (const auto& t : Split(Lines(0, 120, 30) + Lines(1000, 1300, 30))) want.insert(t);
  EXPECT_EQ(got, want) << "every line once, none cut";
  (void)in->Close();
}

// A record whose first bytes a new file repeats, but whose position is no
// line start in that file, describes other bytes than the file's: the file
// is read from its start (a repeat) rather than from that position (a loss).
TEST_F(InputTest, CopyIsReadFromZeroWhenTheMatchedPositionIsNoLineStartInIt) {
  cfg_.file_patterns = {(dir_ / "logs" / "app.log.1").string()};
  const std::string content = Lines(0, 20, 30);
  const auto copy = Log("app.log.1");
  Append(copy, content);
  auto in = Make();
  Collector c(in->ReadLine());
  const int fd = ::open(copy.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Computed from the copy itself, so the record bound below matches its first bytes for certain
  // and the position is what decides.
  const auto fp = utils::files::ComputeFingerprint(fd, static_cast<int64_t>(content.size()));
  ::close(fd);
  ASSERT_TRUE(fp);
  // The original, elsewhere, with a read position inside its third line.
  const std::string original = (dir_ / "logs" / "app.log").string();
  const offset::IndexKey bound =
      meta_->OffsetsMap->Bind(original, original, "", *fp, static_cast<int64_t>(content.size()), false);
  // Lines of 45 bytes put the third at 90 to 135, and the position becomes 2 * 45 + 5 = 95.
  // Resuming there would drop two lines and cut a third.
  const int64_t inside = static_cast<int64_t>(Split(content)[0].size() * 2 + 5);
  meta_->OffsetsMap->SetReadPosition(bound, inside);
  ASSERT_TRUE(in->statLogPath(token_));
  c.WaitLines(20, 5s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.texts(), Split(content));
  (void)in->Close();
}

// A copy found while it is still being written holds too few bytes to be
// recognised: it is not read from 0 but looked at again, and once recognised
// the part it repeats counts as delivered as soon as the original's ranges
// are (also those delivered after the copy was found).
TEST_F(InputTest, CopyCaughtWhileBeingWrittenIsNeitherRereadNorLeftUndelivered) {
  // Longer than the test normally takes, so time alone does not get the short copy opened; it has
  // to be recognised by its content.
  settings_.settle_wait = 10s;
  cfg_.file_patterns = {(dir_ / "logs" / "app.log*").string()};
  const auto p = Log("app.log");
  const auto copy = Log("app.log.1");
  const std::string content = Lines(0, 20, 30);
  Append(p, content);
  auto in = Make();
  Collector c(in->ReadLine());
  ASSERT_TRUE(in->statLogPath(token_));
  ASSERT_TRUE(c.WaitLines(20));
  const auto first = c.lines();
  Deliver({first.begin(), first.begin() + 10});
  // 100 bytes are two whole lines and ten bytes of the third, so the copy already holds something
  // readable that the pass must hold back.
  Append(copy, content.substr(0, 100));  // the copy's first write
  ASSERT_TRUE(in->statLogPath(token_));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.lines().size(), 20u) << "the start of the copy is not read";
  Append(copy, content.substr(100));
  ASSERT_EQ(::truncate(p.c_str(), 0), 0);
  ASSERT_TRUE(in->statLogPath(token_));
  // Two open files mean that the copy was taken on beside the original. This has to be awaited
  // before the count, which would be 20 also if the copy had not been looked at.
  ASSERT_TRUE(testing::WaitFor([&] { return in->openFiles() == 2u; }, 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.lines().size(), 20u) << "every line once";
  // The ten delivered lines are 45 bytes each, so the copy's committed offset is 450 though
  // nothing was sent from the copy itself.
  EXPECT_EQ(Tracked()[copy.string()], 10 * static_cast<int64_t>(Split(content)[0].size()));
  // These ranges carry the original's key, yet the copy's offset must follow them to the full 910
  // bytes.
  Deliver({first.begin() + 10, first.end()});
  EXPECT_TRUE(testing::WaitFor([&] { return Tracked()[copy.string()] == static_cast<int64_t>(content.size()); }, 5s))
      << "the copy is delivered as far as its original: " << Tracked()[copy.string()];
  (void)in->Close();
}

TEST_F(InputTest, LatestMapEntriesOfGoneFilesArePrunedAfterTheRetention) {
  settings_.gone_retention = 100ms;
  const auto p = Log("a.log");
  Append(p, Lines(0, 2));
  auto in = Make();
  Collector c(in->ReadLine());
  const std::string gone = (dir_ / "logs" / "gone.log").string();
  // The entry is made for a file that never existed. The first pass finds it missing and keeps it,
  // the sleep exceeds the retention of 100 ms, and the second pass drops it; ReadOffset gives 0
  // for a key without an entry.
  meta_->UpdateOffset(gone, 10);
  ASSERT_TRUE(in->statLogPath(token_));
  EXPECT_EQ(meta_->ReadOffset(gone), 10) << "kept for the retention";
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(in->statLogPath(token_));
  EXPECT_EQ(meta_->ReadOffset(gone), 0);
  EXPECT_EQ(meta_->Keys().size(), 1u) << "the followed file keeps its entry";
  (void)in->Close();
}

TEST_F(InputTest, ListingAppliesIgnoreSuffixAndDuplicatePatternRules) {
  // c.log.gz, core.o and img.ISO fall to the suffix rule and skip.log to ignore_files, which takes
  // patterns too.
  for (const char* n : {"a.log", "b.log", "skip.log", "c.log.gz", "core.o", "img.ISO", "app.log.1", "app.tar"}) {
    Append(Log(n), "{}\n");
  }
  // a.log fits the first two patterns and the third is malformed. processPath keeps the duplicate,
  // so the listing holds a.log twice, and the bad pattern adds nothing without spoiling the
  // others.
  cfg_.file_patterns = {(dir_ / "logs" / "*").string(), (dir_ / "logs" / "a.*").string(),
                        (dir_ / "logs" / "[").string()};
  cfg_.ignore_files = {(dir_ / "logs" / "skip*").string()};
  cfg_.file_read_order_by = "lexical";
  auto in = Make();
  std::vector<std::string> got;
  for (const auto& j : in->processPath()) got.push_back(fs::path(j.Path).filename().string());
  EXPECT_EQ(got, (std::vector<std::string>{"a.log", "a.log", "app.log.1", "app.tar", "b.log"}));

  // Two patterns matching one file: read once per pass.
  cfg_.file_patterns = {Log("a.log").string(), (dir_ / "logs" / "a.*").string()};
  // The pass, not the listing, reduces the duplicate to one read: the file's single line must
  // arrive once.
  auto in2 = Make();
  Collector c(in2->ReadLine());
  ASSERT_TRUE(in2->statLogPath(token_));
  ASSERT_TRUE(c.WaitLines(1));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(c.lines().size(), 1u);

  cfg_.file_patterns = {(dir_ / "nothing" / "*.log").string()};
  EXPECT_TRUE(Make()->processPath().empty());
}

TEST_F(InputTest, FilesListedThroughLinksAreReadUnderTheirRealPaths) {
  // logs/a.log listed through a linked directory; logs/b.log a link to a
  // file elsewhere; "../logs/./" in the pattern itself.
  fs::create_directories(dir_ / "other");
  fs::create_directories(dir_ / "sub");
  Append(Log("a.log"), Lines(0, 1));
  Append(dir_ / "other" / "b.txt", Lines(1, 2));
  fs::create_symlink(dir_ / "other" / "b.txt", Log("b.log"));
  fs::create_directory_symlink(dir_ / "logs", dir_ / "linked");
  // The temporary directory may itself lie behind a link, so the expected keys start from its real
  // path.
  const std::string real = fs::canonical(dir_.path()).string();
  struct Case {
    std::string pattern;
    std::set<std::string> keys;
  };
  const Case cases[] = {
      {(dir_ / "linked" / "*.log").string(), {real + "/logs/a.log", real + "/other/b.txt"}},
      {(dir_ / "sub" / ".." / "logs" / "." / "a.*").string(), {real + "/logs/a.log"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.pattern);
    // Both cases read logs/a.log; positions kept from the first would leave the second nothing to
    // offer.
    fs::remove_all(dir_ / "meta");
    cfg_.file_patterns = {tc.pattern};
    auto in = Make();
    Collector c(in->ReadLine());
    ASSERT_TRUE(in->statLogPath(token_));
    // Every file holds one line, so the number of keys is also the number of lines to wait for.
    ASSERT_TRUE(c.WaitLines(tc.keys.size()));
    std::set<std::string> keys;
    for (const auto& r : c.lines()) keys.insert(std::string(offset::KeyView(r.Index)));
    EXPECT_EQ(keys, tc.keys);
    (void)in->Close();
  }
}

TEST_F(InputTest, IncompleteLastLineIsNotOfferedAndItsErrorIsQueued) {
  const auto p = Log("a.log");
  Append(p, Lines(0, 2) + "{\"partial\":");
  auto in = Make();
  Collector c(in->ReadLine());
  ASSERT_TRUE(in->statLogPath(token_));
  ASSERT_TRUE(c.WaitLines(2));
  testing::WaitFor([&] { return !c.errors().empty(); });
  EXPECT_EQ(c.errors(), std::vector<std::string>{"didn't find delim, is not a valid data"});
  EXPECT_EQ(c.lines().size(), 2u);
  const std::string key = fs::canonical(p).string();
  // The read position stays at 30, the end of the second line; counting the fragment would make
  // the next pass begin in the middle of a line.
  EXPECT_EQ(meta_->ReadOffset(key), static_cast<int64_t>(Lines(0, 2).size()));
  // Completed later: offered from the start of that line.
  Append(p, "1}\n");
  ASSERT_TRUE(in->statLogPath(token_));
  ASSERT_TRUE(c.WaitLines(3));
  EXPECT_EQ(c.lines()[2].Content.view(), "{\"partial\":1}\n");
  EXPECT_EQ(c.lines()[2].Offset, static_cast<int64_t>(Lines(0, 2).size()));
}

TEST_F(InputTest, LinesWithoutContentCountAsConsumedSoTheCommittedOffsetPassesThem) {
  settings_.max_line = 64;
  const auto p = Log("a.log");
  // The length is given because the literal contains a NUL, at which the constructor without a
  // length would stop.
  const std::string nul("{\"n\":\"\0\"}\n", 10);
  // 209 bytes, above the limit of 64 set at the top, while the ordinary lines have 15.
  const std::string huge = "{\"h\":\"" + std::string(200, 'h') + "\"}\n";
  const std::string content = Lines(0, 1) + nul + Lines(1, 2) + huge + Lines(2, 3);
  Append(p, content);
  auto in = Make();
  Collector c(in->ReadLine());
  ASSERT_TRUE(in->statLogPath(token_));
  ASSERT_TRUE(c.WaitLines(3));
  std::this_thread::sleep_for(30ms);
  const auto got = c.lines();
  ASSERT_EQ(got.size(), 3u) << "content-less lines are not offered";
  EXPECT_EQ(c.texts(), Split(Lines(0, 3)));
  // The second offered line starts at 25: 15 for the first and 10 for the line with the NUL, which
  // leaves a gap in the ranges.
  EXPECT_EQ(got[1].Offset, static_cast<int64_t>(Lines(0, 1).size() + nul.size()));
  // Ranges for the three offered lines alone are reported, 45 of 264 bytes. The committed offset
  // reaches 264 only if the source itself has marked the two others as consumed; otherwise it
  // would stop at 15.
  Deliver(got);
  const std::string key = fs::canonical(p).string();
  EXPECT_EQ(Tracked()[key], static_cast<int64_t>(content.size()));
  // Each such line is alerted with the file and its byte range.
  const int64_t nul_start = static_cast<int64_t>(Lines(0, 1).size());
  const int64_t huge_start = static_cast<int64_t>(Lines(0, 1).size() + nul.size() + Lines(1, 2).size());
  // The ranges are half open: [15, 25) for the NUL line and [40, 249) for the long one.
  const std::string want_nul = "[" + std::to_string(nul_start) + ", " + std::to_string(nul_start + 10) + ")";
  const std::string want_huge =
      "[" + std::to_string(huge_start) + ", " + std::to_string(huge_start + static_cast<int64_t>(huge.size())) + ")";
  bool seen_nul = false, seen_huge = false;
  testing::WaitFor([&] {
    std::lock_guard lock(Recorder::mu);
    for (const auto& a : Recorder::alerts) {
      if (a.find(key) == std::string::npos) continue;
      seen_nul = seen_nul || a.find(want_nul) != std::string::npos;
      seen_huge = seen_huge || a.find(want_huge) != std::string::npos;
    }
    return seen_nul && seen_huge;
  });
  EXPECT_TRUE(seen_nul);
  EXPECT_TRUE(seen_huge);
}

TEST_F(InputTest, RenamedOrDeletedFileIsReadToItsEndWhileTheNewFileIsRead) {
  // Passes are an hour apart: only the directory watcher makes the source read.
  cfg_.traverse_interval = 1h;
  settings_.drain_wait = 300ms;
  struct Case {
    const char* name;
    const char* identify;
    const char* pattern;
    bool remove;  // deleted instead of renamed
  };
  // The pattern also decides how many files stay open at the end: with "app.log" the rotated file
  // is let go after the drain wait and one remains, with "app.log*" it is listed under its new
  // name and both do.
  const Case cases[] = {
      {"rename, fname, rotated name not matched", "fname", "app.log", false},
      {"rename, fname, rotated name matched", "fname", "app.log*", false},
      {"rename, inode, rotated name not matched", "inode", "app.log", false},
      {"rename, inode, rotated name matched", "inode", "app.log*", false},
      {"delete, fname", "fname", "app.log", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(dir_ / "logs");
    fs::remove_all(dir_ / "meta");
    fs::create_directories(dir_ / "logs");
    cfg_.file_identify_type = tc.identify;
    cfg_.file_patterns = {(dir_ / "logs" / tc.pattern).string()};
    const auto p = Log("app.log");
    Append(p, Lines(0, 5));
    auto in = Make();
    Collector c(in->ReadLine());
    ASSERT_TRUE(in->Start(token_));
    ASSERT_TRUE(c.WaitLines(5));
    // The writer holds the file open across the rotation.
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string before = Lines(5, 8);
    ASSERT_EQ(::write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
    if (tc.remove) {
      fs::remove(p);
    } else {
      fs::rename(p, Log("app.log.1"));
    }
    Append(p, Lines(100, 103));
    const std::string after = Lines(8, 10);
    ASSERT_EQ(::write(fd, after.data(), after.size()), static_cast<ssize_t>(after.size()));
    ::close(fd);
    ASSERT_TRUE(c.WaitLines(13, 5s)) << c.lines().size();
    std::this_thread::sleep_for(100ms);
    std::multiset<std::string> got;
    for (const auto& t : c.texts()) got.insert(t);
    std::multiset<std::string> want;
    for (const auto& t : Split(Lines(0, 10) + Lines(100, 103))) want.insert(t);
    EXPECT_EQ(got, want);
    // The old file is let go once it has been quiet for the drain wait.
    EXPECT_TRUE(testing::WaitFor([&] { return in->openFiles() == (std::string(tc.pattern) == "app.log" || tc.remove ? 1u : 2u); }, 5s))
        << in->openFiles();
    (void)in->Close();
  }
}

TEST_F(InputTest, FilesClosedWhileIdleAreFollowedFromWhereTheyWereLeft) {
  // One file open at most: after the first pass one of the two files is
  // closed and only remembered. Each change happens to both files, so the
  // open one and the closed one are held to the same result.
  cfg_.traverse_interval = 1h;  // only the directory watcher makes the source read
  settings_.max_open_files = 1;
  settings_.drain_wait = 200ms;
  enum What { kAppend, kRotate, kTruncate };
  struct Case {
    const char* name;
    What what;
  };
  const Case cases[] = {
      {"appended", kAppend},
      {"renamed, written on under the new name, a new file at the old name", kRotate},
      {"truncated and written anew", kTruncate},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(dir_ / "logs");
    fs::remove_all(dir_ / "meta");
    fs::create_directories(dir_ / "logs");
    Append(Log("a.log"), Lines(0, 5));
    Append(Log("b.log"), Lines(10, 15));
    auto in = Make();
    Collector c(in->ReadLine());
    ASSERT_TRUE(in->Start(token_));
    ASSERT_TRUE(c.WaitLines(10));
    // The change below has to meet one open and one closed file, so the test waits until the
    // source has settled into that state.
    ASSERT_TRUE(testing::WaitFor([&] { return in->openFiles() == 1u && in->dormantFiles() == 1u; }, 5s))
        << in->openFiles() << " open, " << in->dormantFiles() << " closed";
    std::string want = Lines(0, 5) + Lines(10, 15);
    for (const auto& [name, first] : {std::pair{"a", 100}, std::pair{"b", 200}}) {
      const fs::path p = Log((std::string(name) + ".log").c_str());
      switch (tc.what) {
        case kAppend:
          Append(p, Lines(first, first + 2));
          want += Lines(first, first + 2);
          break;
        case kRotate: {
          // "a-1.log" also fits *.log, so the rotated file stays in the listing and its late lines
          // are due under the new name.
          const fs::path rotated = Log((std::string(name) + "-1.log").c_str());
          fs::rename(p, rotated);
          Append(rotated, Lines(first, first + 2));  // late lines of the old file
          Append(p, Lines(first + 50, first + 53));
          want += Lines(first, first + 2) + Lines(first + 50, first + 53);
          break;
        }
        case kTruncate:
          // Five lines of 15 or 16 bytes are replaced by one of 17, so both files end up below the
          // position read.
          fs::resize_file(p, 0);
          Append(p, Lines(first, first + 1));
          want += Lines(first, first + 1);
          break;
      }
    }
    const size_t n = Split(want).size();
    ASSERT_TRUE(c.WaitLines(n, 5s)) << c.lines().size() << " of " << n;
    std::this_thread::sleep_for(300ms);  // nothing more, nothing twice
    std::multiset<std::string> got;
    for (const auto& t : c.texts()) got.insert(t);
    std::multiset<std::string> expected;
    for (const auto& t : Split(want)) expected.insert(t);
    EXPECT_EQ(got, expected);
    (void)in->Close();
  }
}

TEST_F(InputTest, PassesOverAnUnchangedDirectoryStillSeeWhatHappensInIt) {
  // Passes by hand over a directory that inotify watches: once a listing saw
  // it watched, a pass lists it again only when something happened that a
  // listing must see. Whatever the case, the next pass delivers every line.
  settings_.max_open_files = 1;  // most files are closed and only remembered
  // High enough that a periodic full listing does not fall into the few passes here and hide a
  // change that went unnoticed.
  settings_.full_listing_every = 1000;
  settings_.drain_wait = 0ms;
  enum What { kNewFile, kAppendEverywhere, kReplaced, kNothing };
  const std::pair<const char*, What> cases[] = {
      {"a new file", kNewFile},
      {"lines appended to every file, open or closed", kAppendEverywhere},
      {"a file deleted and a new one at its name", kReplaced},
      {"nothing", kNothing},
  };
  for (const auto& [name, what] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(dir_ / "logs");
    fs::remove_all(dir_ / "meta");
    fs::create_directories(dir_ / "logs");
    Append(Log("a.log"), Lines(0, 2));
    Append(Log("b.log"), Lines(10, 12));
    Append(Log("c.log"), Lines(20, 22));
    std::string want = Lines(0, 2) + Lines(10, 12) + Lines(20, 22);
    auto in = Make();
    Collector c(in->ReadLine());
    // Several passes are run because a listing is skipped only after an earlier one saw the
    // directory watched. Two of the three files must then be closed, as one may stay open.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(in->statLogPath(token_));
    ASSERT_TRUE(c.WaitLines(6));
    ASSERT_EQ(in->dormantFiles(), 2u);
    switch (what) {
      case kNewFile:
        Append(Log("d.log"), Lines(30, 33));
        want += Lines(30, 33);
        break;
      case kAppendEverywhere:
        // Two of these files are closed, so their new lines must be noticed without a listing.
        for (const auto& [file, first] : {std::pair{"a.log", 100}, std::pair{"b.log", 200}, std::pair{"c.log", 300}}) {
          Append(Log(file), Lines(first, first + 2));
          want += Lines(first, first + 2);
        }
        break;
      case kReplaced:
        fs::remove(Log("b.log"));
        // The new b.log has 17 bytes where 32 were read, and it must be read from its start.
        Append(Log("b.log"), Lines(400, 401));
        want += Lines(400, 401);
        break;
      case kNothing:
        break;
    }
    // Capturing starts after the preparing passes, so the count of skipped listings belongs to the
    // one pass that follows.
    testing::LogCapture logs("debug");
    ASSERT_TRUE(in->statLogPath(token_));
    // Names that came or went make the pass list the directory; writes alone do not.
    const bool listed = what == kNewFile || what == kReplaced;
    EXPECT_EQ(logs.Count(cfg_.file_patterns[0] + ": directory unchanged, not listed again"), listed ? 0u : 1u);
    const size_t n = Split(want).size();
    ASSERT_TRUE(c.WaitLines(n, 5s)) << c.lines().size() << " of " << n;
    ASSERT_TRUE(in->statLogPath(token_));
    std::this_thread::sleep_for(100ms);  // nothing more, nothing twice
    std::multiset<std::string> got;
    for (const auto& t : c.texts()) got.insert(t);
    std::multiset<std::string> expected;
    for (const auto& t : Split(want)) expected.insert(t);
    EXPECT_EQ(got, expected);
    // The number of matches is logged also by a pass that did not list again, and it has to
    // include closed files as well as the open one.
    const size_t files = what == kNewFile ? 4 : 3;
    EXPECT_GE(logs.Count("statLogPath " + cfg_.file_patterns[0] + " find matches: " + std::to_string(files)), 1u);
    (void)in->Close();
  }
}

TEST_F(InputTest, AppendedLinesAreReadPromptlyBetweenPasses) {
  cfg_.traverse_interval = 1h;
  const auto p = Log("a.log");
  Append(p, Lines(0, 1));
  auto in = Make();
  Collector c(in->ReadLine());
  ASSERT_TRUE(in->Start(token_));
  ASSERT_TRUE(c.WaitLines(1));
  // The lines are appended one by one, each after the former has arrived, so every one needs its
  // own wake-up. The limit of 1 s is far below the hour between passes.
  for (int i = 1; i < 4; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    Append(p, Lines(i, i + 1));
    ASSERT_TRUE(c.WaitLines(static_cast<size_t>(i) + 1, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "read long before the next pass";
  }
  (void)in->Close();
}

TEST_F(InputTest, FileRemovedWhileWaitingForQueueSpaceIsStillReadToItsEnd) {
  settings_.batch_interval = 20ms;
  const auto p = Log("a.log");
  Append(p, Lines(0, 200));
  auto in = Make();
  std::atomic<bool> done{false};
  std::thread pass([&] {
    in->statLogPath(token_);
    done = true;
  });
  auto lines = in->ReadLine().lines;
  testing::WaitFor([&] { return lines->size() == lines->capacity(); });
  // The open descriptor keeps the data readable after the name is gone, so the reader can go on
  // once there is room.
  fs::remove(p);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done) << "the reader waits for room instead of giving the file up";
  // Draining makes room, and the waiting pass goes on with the rest. One file is read, so the
  // order is fixed and the texts are compared as a list.
  Collector c(in->ReadLine());
  ASSERT_TRUE(c.WaitLines(200));
  testing::WaitFor([&] { return done.load(); });
  pass.join();
  EXPECT_EQ(c.texts(), Split(Lines(0, 200)));
}

TEST_F(InputTest, CancelWhileTheQueueIsFullStopsThePassAndLeavesTheLineUnsent) {
  const auto p = Log("a.log");
  Append(p, Lines(0, 200));
  auto in = Make();
  std::atomic<bool> result{true};
  std::atomic<bool> done{false};
  std::thread pass([&] {
    result = in->statLogPath(token_);
    done = true;
  });
  // No collector is started here: the queue is meant to stay full, so the pass is blocked on
  // handing over a line when the token is cancelled.
  auto lines = in->ReadLine().lines;
  testing::WaitFor([&] { return lines->size() == lines->capacity(); });
  ASSERT_EQ(lines->size(), lines->capacity());
  EXPECT_EQ(in->GetSource(), fs::canonical(p).string());
  token_.Cancel();
  testing::WaitFor([&] { return done.load(); });
  ASSERT_TRUE(done);
  pass.join();
  // A cancelled pass reports false, and the unchanged queue size shows that the waiting line was
  // not pushed in on the way out.
  EXPECT_FALSE(result);
  EXPECT_EQ(lines->size(), lines->capacity());
  const std::string key = fs::canonical(p).string();
  // Thirty lines were accepted, ten of 15 bytes and twenty of 16, so the position is 470, the
  // start of the line left waiting.
  EXPECT_EQ(meta_->ReadOffset(key), static_cast<int64_t>(Lines(0, 30).size()))
      << "the latest map holds only what the queue accepted";
  EXPECT_TRUE(in->Close());
  EXPECT_EQ(in->GetSource(), "");
}

TEST_F(InputTest, RestartSkipsRangesDeliveredBeforeTheStop) {
  const auto p = Log("a.log");
  const std::string content = Lines(0, 10);
  Append(p, content);
  std::vector<offset::Result> first;
  {
    auto in = Make();
    Collector c(in->ReadLine());
    ASSERT_TRUE(in->statLogPath(token_));
    ASSERT_TRUE(c.WaitLines(10));
    first = c.lines();
    // Delivered out of order, with a gap at lines 3-4; lines 7-9 never delivered.
    Deliver({first.begin() + 5, first.begin() + 7});
    Deliver({first.begin(), first.begin() + 3});
    meta_->OffsetsMap->ExportOffsetsMap();
    (void)in->Close();
  }
  meta_.reset();
  auto in = Make();
  Collector c(in->ReadLine());
  ASSERT_TRUE(in->statLogPath(token_));
  ASSERT_TRUE(c.WaitLines(5));
  std::this_thread::sleep_for(50ms);
  const auto all = Split(content);
  EXPECT_EQ(c.texts(), (std::vector<std::string>{all[3], all[4], all[7], all[8], all[9]}));
  const auto got = c.lines();
  for (size_t i = 0; i < got.size(); ++i) {
    // Maps the five lines received to their old numbers: 0 and 1 to 3 and 4, then 2, 3 and 4 to 7,
    // 8 and 9.
    const size_t line = i < 2 ? 3 + i : 5 + i;
    EXPECT_EQ(got[i].Offset, first[line].Offset);
  }
}

// A truncated file read again under a new record, the process killed before
// that record reached the offset file (it is in the journal only), and the
// file changed while nobody ran: the new record, not the old content's
// position, decides where reading resumes, and only if the file still is
// the content that record describes.
TEST_F(InputTest, RestartAfterATruncationKnownOnlyToTheJournal) {
  struct Case {
    const char* name;
    bool rewritten;  // truncated and written again while stopped, else appended to
  };
  for (const Case& tc : {Case{"appended while stopped", false}, Case{"rewritten while stopped", true}}) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(dir_ / "meta");
    const auto p = Log("a.log");
    fs::remove(p);
    Append(p, Lines(0, 50, 30));
    {
      auto in = Make();
      Collector c(in->ReadLine());
      ASSERT_TRUE(in->statLogPath(token_));
      ASSERT_TRUE(c.WaitLines(50));
      Deliver(c.lines());
      // Writes the first content's record, at 2290 bytes, to the offset file. The second content
      // is delivered further down without such a call.
      meta_->OffsetsMap->ExportOffsetsMap();
      c.clear();
      ASSERT_EQ(::truncate(p.c_str(), 0), 0);
      Append(p, Lines(100, 120, 30));
      ASSERT_TRUE(in->statLogPath(token_));
      ASSERT_TRUE(c.WaitLines(20));
      Deliver(c.lines());
      (void)in->Close();
    }
    std::string want;
    if (tc.rewritten) {
      ASSERT_EQ(::truncate(p.c_str(), 0), 0);
      // Sixty lines of 47 bytes give 2820, beyond both the 2290 of the first content and the 940
      // of the second, so size cannot reveal the rewriting. All sixty lines are due from the
      // start.
      want = Lines(200, 260, 30);  // longer than the first content
    } else {
      want = Lines(120, 130, 30);
    }
    Append(p, want);
    auto in = Make();
    Collector c(in->ReadLine());
    ASSERT_TRUE(in->statLogPath(token_));
    c.WaitLines(Split(want).size(), 5s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.texts(), Split(want));
    (void)in->Close();
  }
}

// Each file holds three lines; the first is delivered and committed, and a
// restarted source continues at the second line's file-byte position.
TEST_F(InputTest, EncodedFilesArriveAsUtf8AndRestartAtFileBytePositions) {
  // Writes each code unit high byte first and puts no byte order mark in front, so the "utf-16"
  // case expects big-endian to be assumed.
  auto utf16be = [](std::u16string_view s) {
    std::string out;
    for (char16_t ch : s) {
      out.push_back(static_cast<char>(ch >> 8));
      out.push_back(static_cast<char>(ch & 0xff));
    }
    return out;
  };
  struct Case {
    const char* encoding;
    std::string file;
    std::vector<std::string> utf8;
  };
  const std::vector<Case> cases = {
      {"utf-16", utf16be(u"{\"a\":\"\u00e9\"}\n{\"b\":\"\u4e16\"}\r\n{\"c\":1}\n"),
       {"{\"a\":\"\xc3\xa9\"}\n", "{\"b\":\"\xe4\xb8\x96\"}\r\n", "{\"c\":1}\n"}},
      // 世界, then é (a two-byte GBK character).
      {"gbk", "{\"a\":\"\xca\xc0\xbd\xe7\"}\n{\"b\":\"\xa8\xa6\"}\r\n{\"c\":1}\n",
       {"{\"a\":\"\xe4\xb8\x96\xe7\x95\x8c\"}\n", "{\"b\":\"\xc3\xa9\"}\r\n", "{\"c\":1}\n"}},
      // 世 and U+1F600, a four-byte character whose trailing bytes are the digits 9 and 6.
      {"GB18030", "{\"a\":\"\xca\xc0\x94\x39\xfc\x36\"}\n{\"b\":2}\n{\"c\":\"\x81\x30\x81\x30\"}\n",
       {"{\"a\":\"\xe4\xb8\x96\xf0\x9f\x98\x80\"}\n", "{\"b\":2}\n", "{\"c\":\"\xc2\x80\"}\n"}},
      {"latin1", "{\"a\":\"caf\xe9\"}\n{\"b\":\"\xff\"}\n{\"c\":1}\n",
       {"{\"a\":\"caf\xc3\xa9\"}\n", "{\"b\":\"\xc3\xbf\"}\n", "{\"c\":1}\n"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.encoding);
    cfg_.encoding = tc.encoding;
    const fs::path sub = dir_ / "logs" / tc.encoding;
    fs::create_directories(sub);
    cfg_.file_patterns = {(sub / "*.log").string()};
    const auto p = sub / "a.log";
    Append(p, tc.file);
    std::vector<offset::Result> first;
    {
      auto in = Make();
      Collector c(in->ReadLine());
      ASSERT_TRUE(in->statLogPath(token_));
      ASSERT_TRUE(c.WaitLines(3));
      first = c.lines();
      EXPECT_EQ(c.texts(), tc.utf8);
      // Positions are file bytes, not decoded ones.
      for (size_t i = 0; i + 1 < first.size(); ++i) EXPECT_EQ(first[i].Offset + first[i].Size, first[i + 1].Offset);
      // In the UTF-16 case the first line is 10 characters: 20 bytes in the file, 11 in UTF-8.
      // Taking decoded lengths as positions would miss the file size here and restart at a wrong
      // place below.
      EXPECT_EQ(first[2].Offset + first[2].Size, static_cast<int64_t>(fs::file_size(p)));
      Deliver({first.begin(), first.begin() + 1});
      meta_->OffsetsMap->ExportOffsetsMap();
      (void)in->Close();
    }
    EXPECT_EQ(Tracked()[fs::canonical(p).string()], first[0].Size);
    meta_.reset();
    auto in = Make();
    Collector c(in->ReadLine());
    ASSERT_TRUE(in->statLogPath(token_));
    ASSERT_TRUE(c.WaitLines(2));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(c.texts(), (std::vector<std::string>{tc.utf8[1], tc.utf8[2]}));
    EXPECT_EQ(c.lines()[0].Offset, first[1].Offset);
    (void)in->Close();
  }
}

TEST_F(InputTest, AnUnknownEncodingIsRefusedByName) {
  cfg_.encoding = "no-such-charset";
  // Make is not used because it expects the source to be built; here New has to refuse.
  meta_ = offset::LoadOffset(cfg_, cfg_.file_identify_type, (dir_ / "meta").string());
  auto in = Input::New(meta_, cfg_, settings_);
  ASSERT_FALSE(in);
  EXPECT_NE(in.error().message.find("unknown encoding \"no-such-charset\""), std::string::npos) << in.error().message;
}

TEST_F(InputTest, InodeIdentityFollowsARenamedFileAndReadsANewFileFromZero) {
  cfg_.file_identify_type = "inode";
  cfg_.file_patterns = {(dir_ / "logs" / "app.log*").string()};
  const auto p = Log("app.log");
  Append(p, Lines(0, 3));
  auto in = Make();
  Collector c(in->ReadLine());
  ASSERT_TRUE(in->statLogPath(token_));
  ASSERT_TRUE(c.WaitLines(3));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The key is device and inode number joined by an underscore, so it goes along when the file is
  // renamed.
  EXPECT_EQ(offset::KeyView(c.lines()[0].Index), std::to_string(st.st_dev) + "_" + std::to_string(st.st_ino));
  c.clear();
  // Rotation: the file moves on, a new one takes its name.
  fs::rename(p, Log("app.log.1"));
  Append(Log("app.log.1"), Lines(3, 4));
  Append(p, Lines(100, 102));
  // Three lines are due: the one added to the renamed file, whose first three were read under the
  // same key, and two from the new app.log.
  ASSERT_TRUE(in->statLogPath(token_));
  ASSERT_TRUE(c.WaitLines(3));
  std::this_thread::sleep_for(30ms);
  std::multiset<std::string> got;
  for (const auto& t : c.texts()) got.insert(t);
  std::multiset<std::string> want;
  for (const auto& t : Split(Lines(3, 4) + Lines(100, 102))) want.insert(t);
  EXPECT_EQ(got, want);
}

TEST_F(InputTest, CompletelyReadFilesAreRemovedByAgeWithTheirEmptiedDirectories) {
  cfg_.file_patterns = {(dir_ / "logs" / "*" / "*.log").string()};
  // The limit is 2 * 24 h = 48 h; files set to 47 h and 49 h lie on either side of it.
  cfg_.offset_remove = 2;
  cfg_.unit_remove = "day";
  cfg_.remove_dirs = true;
  const auto young = dir_ / "logs" / "d1" / "young.log";
  const auto old = dir_ / "logs" / "d2" / "old.log";
  const auto shared = dir_ / "logs" / "d3" / "old.log";
  const auto keep = dir_ / "logs" / "d3" / "keep.txt";
  for (const auto& p : {young, old, shared, keep}) {
    fs::create_directories(p.parent_path());
    Append(p, Lines(0, 2));
  }
  auto in = Make();
  EXPECT_EQ(Remover(cfg_).removeDur(), 48h);
  Collector c(in->ReadLine());
  ASSERT_TRUE(in->statLogPath(token_));
  // keep.txt does not fit *.log, so three files of two lines give six. It is there to keep d3 from
  // becoming empty.
  ASSERT_TRUE(c.WaitLines(6));
  SetAge(young, 47h);
  SetAge(old, 49h);
  SetAge(shared, 49h);
  // Read to the end but not delivered: nothing is removed.
  ASSERT_TRUE(in->statLogPath(token_));
  EXPECT_TRUE(fs::exists(old)) << "removed before its lines were delivered";
  EXPECT_TRUE(fs::exists(shared));
  Deliver(c.lines());
  // Read and delivered: the next pass applies the age test.
  ASSERT_TRUE(in->statLogPath(token_));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(shared));
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_EQ(meta_->ReadOffset(fs::weakly_canonical(young).string()), static_cast<int64_t>(Lines(0, 2).size()));
  // The path is put together from the real temporary directory because canonical() fails for a
  // file that no longer exists. The 0 shows that the removed file's entry went with it.
  EXPECT_EQ(meta_->ReadOffset((fs::canonical(dir_.path()) / "logs" / "d2" / "old.log").string()), 0);
  testing::WaitFor([&] { return !fs::exists(old.parent_path()); });
  EXPECT_FALSE(fs::exists(old.parent_path())) << "emptied directory removed";
  EXPECT_TRUE(fs::exists(shared.parent_path())) << "a directory with other files stays";
  EXPECT_TRUE(fs::exists(dir_ / "logs")) << "parents are never removed";
}

TEST_F(InputTest, RemovalSettingsTable) {
  struct Case {
    int64_t amount;
    const char* unit;
    std::chrono::nanoseconds want;
  };
  // Unit names are matched with their case, so "Day" counts as unknown. An unknown or empty unit
  // gives 0, as does an amount of 0, and a negative amount carries its sign through.
  const Case cases[] = {
      {2, "d", 48h},     {2, "day", 48h},  {1, "daily", 24h}, {3, "h", 3h},   {1, "hour", 1h},
      {1, "hourly", 1h}, {5, "qv-test-second", 5s}, {2, "Day", 0s}, {2, "", 0s}, {0, "day", 0s},
      {-1, "day", -24h},
  };
  for (const auto& tc : cases) {
    cfg_.offset_remove = tc.amount;
    cfg_.unit_remove = tc.unit;
    EXPECT_EQ(Remover(cfg_).removeDur(), tc.want) << tc.amount << " " << tc.unit;
  }
  // A negative age never deletes.
  cfg_.offset_remove = -1;
  cfg_.unit_remove = "day";
  const auto p = Log("a.log");
  Append(p, Lines(0, 1));
  SetAge(p, 1000h);
  auto in = Make();
  Collector c(in->ReadLine());
  ASSERT_TRUE(in->statLogPath(token_));
  ASSERT_TRUE(c.WaitLines(1));
  ASSERT_TRUE(in->statLogPath(token_));
  EXPECT_TRUE(fs::exists(p));
}

TEST_F(InputTest, SenderIndexHashesKeysAndNeverPicksTheLastSenderAtRandom) {
  // These are the well-known FNV-1 values, where multiplying comes before the XOR; FNV-1a gives
  // others for "a" and "foobar". An empty input leaves the starting value.
  EXPECT_EQ(Fnv1_32(""), 2166136261u);
  EXPECT_EQ(Fnv1_32("a"), 0x050c5d7eu);
  EXPECT_EQ(Fnv1_32("foobar"), 0x31f0b262u);
  cfg_.send_thread_num = 5;
  auto in = Make();
  for (const char* key : {"a", "foobar", "user-42"}) {
    auto idx = in->SenderIndex(key);
    ASSERT_TRUE(idx);
    // A key decides its sender by hash modulo the thread count, so the same key keeps its sender
    // while that count stays the same.
    EXPECT_EQ(*idx, static_cast<int64_t>(Fnv1_32(key) % 5));
    EXPECT_EQ(*in->SenderIndex(key), *idx);
  }
  std::set<int64_t> seen;
  // With an empty key the index is drawn from 0 to 3, which leaves out sender 4 of the five. In
  // 2000 draws it is practically impossible for one of the four to be absent, so exactly four are
  // expected.
  for (int i = 0; i < 2000; ++i) {
    auto idx = in->SenderIndex("");
    ASSERT_TRUE(idx);
    ASSERT_GE(*idx, 0);
    ASSERT_LE(*idx, 3);
    seen.insert(*idx);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(InputTest, RegistryAndConstruction) {
  auto bad = input::NewInput(cfg_, nullptr, "bogus");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "reader type unsupported: bogus");

  // A meta base that is a plain file: no meta record.
  Append(dir_ / "plainfile", "x");
  // A plain file cannot hold the meta directory, so loading fails and no source is built.
  auto nometa = input::NewInputInstance(cfg_, "file", "fname", (dir_ / "plainfile").string());
  ASSERT_FALSE(nometa);
  EXPECT_EQ(nometa.error().message, "load offset meta is empty");

  auto src = input::NewInputInstance(cfg_, "file", "fname", (dir_ / "meta").string());
  ASSERT_TRUE(src) << src.error().message;
  EXPECT_EQ((*src)->Type(), "file");
  EXPECT_EQ((*src)->Name(), "fileInput: " + cfg_.file_patterns[0]);
  EXPECT_FALSE((*src)->Active());
  EXPECT_TRUE(std::any_cast<std::shared_ptr<offset::Meta>>((*src)->Meta()));
  EXPECT_EQ((*src)->ReadLine().lines->capacity(), 30u);
  EXPECT_EQ((*src)->ReadLine().errors->capacity(), 0u);
}

TEST_F(InputTest, StartedSourceReadsEveryPassUntilClosed) {
  const auto p = Log("a.log");
  Append(p, Lines(0, 100, 100));
  auto in = Make();
  Collector c(in->ReadLine());
  ASSERT_TRUE(in->Start(token_));
  // A second reading thread would offer lines twice, which the final comparison would show.
  ASSERT_TRUE(in->Start(token_)) << "a second start is harmless";
  EXPECT_TRUE(in->Active());
  ASSERT_TRUE(c.WaitLines(100));
  Append(p, Lines(100, 150, 100));
  // Passes are 50 ms apart here, so the added lines come in without a call to statLogPath.
  ASSERT_TRUE(c.WaitLines(150));
  EXPECT_TRUE(in->Close());
  EXPECT_TRUE(in->Active()) << "Close does not change the status";
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(c.texts(), Split(Lines(0, 150, 100)));
}

}  // namespace
}  // namespace ferrow::input::file
