// The offset journal through the offsets map: what a killed process handed
// over since its last offset file comes back at the next load, damage and
// foreign journals are ignored and reported, and a journal that cannot be
// written leaves the offset file's behaviour intact.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "offset/heapoffset/journal.h"
#include "offset/heapoffset/offsets_map.h"
#include "offset/offset_file.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace ferrow::heapoffset {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using Spans = std::vector<std::pair<int64_t, int64_t>>;

class JournalTest : public ::testing::Test {
 protected:
  std::string OffsetFile() const { return (dir_ / "meta/offset.json").string(); }
  std::string JournalFile() const { return (dir_ / "meta/offset.journal").string(); }
  std::shared_ptr<OffsetsMap> Load(const std::string& type = "fname", Settings s = {}) {
    s.alert = [this](const std::string& text) { alerts_.push_back(text); };
    return LoadOffsetsFromFile("app1", OffsetFile(), (dir_ / "meta/file.sent").string(), type, 3, nullptr, s);
  }
  std::string LogFile(const std::string& name) { return dir_.Write("logs/" + name, std::string(1000, 'x')).string(); }
  // One hand-over (one journal record) of `spans` of the file `key` names.
  static void Deliver(OffsetsMap& m, const offset::IndexKey& key, const Spans& spans) {
    std::vector<offset::Offset> batch;
    for (auto [s, e] : spans) {
      offset::Offset o;
      o.Start = s;
      o.End = e;
      o.Name = key;
      batch.push_back(o);
    }
    m.UpdateOffsetRecords(batch);
  }
  // The ranges the map would write for `path` ([] when untracked).
  static Spans Ranges(OffsetsMap& m, const std::string& path) {
    const json j = json::parse(offset::SplitOffsetFile(m.EncodeOffsetFile()).object);
    Spans out;
    if (!j.contains(path)) return out;
    for (const auto& r : j[path]["Offsets"]) out.emplace_back(r["Start"].get<int64_t>(), r["End"].get<int64_t>());
    return out;
  }
  testing::TempDir dir_;
  std::vector<std::string> alerts_;
};

// A process that ends without a final export (killed) forgets nothing it
// handed over: before any offset file, on top of one, across a second kill
// before the next export, and with gaps that a restarted reader skips.
TEST_F(JournalTest, HandOversSinceTheLastOffsetFileComeBackAfterAKill) {
  struct Case {
    const char* name;
    Spans before_export;  // handed over, then an offset file written (none when empty)
    Spans after_export;   // handed over, then the process "dies"
    Spans then_after;     // a second life: handed over, dies again before exporting
    Spans want;
  };
  const std::vector<Case> cases = {
      {"no offset file yet", {}, {{0, 100}, {200, 300}}, {}, {{0, 100}, {200, 300}}},
      {"on top of the offset file", {{0, 100}}, {{100, 150}, {300, 400}}, {}, {{0, 150}, {300, 400}}},
      {"killed twice between two exports", {{0, 100}}, {{100, 200}}, {{200, 250}, {500, 600}}, {{0, 250}, {500, 600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "meta");
    const std::string path = LogFile("a.log");
    const auto key = offset::MakeIndexKey(path);
    {
      auto m = Load();
      if (!c.before_export.empty()) {
        Deliver(*m, key, c.before_export);
        m->ExportOffsetsMap();
      }
      for (auto span : c.after_export) Deliver(*m, key, {span});
    }
    if (!c.then_after.empty()) {
      auto m = Load();
      for (auto span : c.then_after) Deliver(*m, key, {span});
    }
    auto m = Load();
    EXPECT_EQ(Ranges(*m, path), c.want);
    // The reader resumes at the end of the first range and skips the others.
    if (c.want.size() > 1) {
      EXPECT_EQ(m->ReadInitOffset(c.want[1].first, path).Skip, c.want[1].second);
    }
    // Once exported, the journal starts again: the next load finds the same state.
    m->ExportOffsetsMap();
    EXPECT_LT(fs::file_size(JournalFile()), 200u);
    m.reset();
    EXPECT_EQ(Ranges(*Load(), path), c.want);
    EXPECT_TRUE(alerts_.empty());
  }
}

// A record cut short or damaged at the end is ignored and reported; the
// records before it count. Damage in the middle ends the replay there.
TEST_F(JournalTest, DamagedOrTornRecordsEndTheReplayAndAreReported) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;  // applied to the journal's bytes
    Spans want;
  };
  const std::vector<Case> cases = {
      {"last record cut short", [](std::string& b) { b.resize(b.size() - 3); }, {{0, 100}}},
      {"last record's checksum fails", [](std::string& b) { b[b.size() - 2] ^= 0x55; }, {{0, 100}}},
      {"garbage appended", [](std::string& b) { b += "\x07\x00\x00\x00garbage"; }, {{0, 300}}},
      {"length beyond the end", [](std::string& b) { b += std::string("\xff\xff\x00\x00", 4) + "abcd"; }, {{0, 300}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "meta");
    const std::string path = LogFile("a.log");
    const auto key = offset::MakeIndexKey(path);
    {
      auto m = Load();
      Deliver(*m, key, {{0, 100}});
      Deliver(*m, key, {{100, 300}});
    }
    std::string bytes = testing::TempDir::Read(JournalFile());
    c.damage(bytes);
    dir_.Write("meta/offset.journal", bytes);
    testing::LogCapture logs;
    auto m = Load();
    EXPECT_EQ(Ranges(*m, path), c.want);
    EXPECT_EQ(logs.Count("are cut short or damaged and were ignored"), 1u) << logs.Text();
    // The new journal holds the good records only: a second load agrees.
    m.reset();
    EXPECT_EQ(Ranges(*Load(), path), c.want);
  }
}

// A journal is applied only to the offset file it follows: not to another
// meta directory's, not with another index type, not to an offset file
// replaced behind its back (reset, restored from a backup).
TEST_F(JournalTest, JournalsOfAnotherStateAreIgnoredWithALogLine) {
  const std::string path = LogFile("a.log");
  const auto key = offset::MakeIndexKey(path);
  auto kill_with = [&](const Spans& exported, const Spans& journaled) {
    fs::remove_all(dir_ / "meta");
    auto m = Load();
    Deliver(*m, key, exported);
    m->ExportOffsetsMap();
    Deliver(*m, key, journaled);
  };
  {
    SCOPED_TRACE("another index type");
    kill_with({{0, 100}}, {{100, 200}});
    testing::LogCapture logs;
    auto m = Load("inode");
    EXPECT_EQ(logs.Count("it was written for the index type fname"), 1u) << logs.Text();
  }
  {
    SCOPED_TRACE("another meta directory");
    kill_with({{0, 100}}, {{100, 200}});
    fs::copy(dir_ / "meta", dir_ / "copy");
    testing::LogCapture logs;
    auto m = LoadOffsetsFromFile("app1", (dir_ / "copy/offset.json").string(), "", "fname", 3, nullptr, {});
    EXPECT_EQ(Ranges(*m, path), (Spans{{0, 100}}));
    EXPECT_EQ(logs.Count("it belongs to the offset file " + OffsetFile()), 1u) << logs.Text();
  }
  {
    SCOPED_TRACE("offset file replaced");
    kill_with({{0, 100}}, {{100, 200}});
    const std::string older = testing::TempDir::Read(OffsetFile());
    {
      auto m = Load();  // takes the journal in, exports the newer state
      m->ExportOffsetsMap();
      Deliver(*m, key, {{200, 300}});
    }
    dir_.Write("meta/offset.json", older);
    testing::LogCapture logs;
    auto m = Load();
    EXPECT_EQ(Ranges(*m, path), (Spans{{0, 100}}));
    EXPECT_EQ(logs.Count("does not follow the offset file found"), 1u) << logs.Text();
  }
}

// A file truncated in place (copytruncate) gets a new record under the same
// key and inode; ranges of the old record still on their way must not reach
// the new one after a replay, or the new content would be skipped there.
TEST_F(JournalTest, LateRangesOfARetiredRecordNeverReachItsSuccessor) {
  const std::string path = LogFile("a.log");
  const utils::files::Fingerprint none;
  {
    auto m = Load();
    const auto old_key = m->Bind(path, path, "1_2", none, 1000, false);
    Deliver(*m, old_key, {{0, 500}});
    m->ExportOffsetsMap();
    const auto new_key = m->Bind(path, path, "1_2", none, 0, true);  // truncated: a new record
    Deliver(*m, old_key, {{500, 900}});                               // still on its way
    Deliver(*m, new_key, {{0, 40}});
    EXPECT_EQ(Ranges(*m, path), (Spans{{0, 40}}));
  }
  EXPECT_EQ(Ranges(*Load(), path), (Spans{{0, 40}}));
}

// A journal that cannot be written is alerted once; delivery and the offset
// file go on as without a journal.
TEST_F(JournalTest, AJournalThatCannotBeWrittenIsAlertedAndExportsGoOn) {
  const std::string path = LogFile("a.log");
  const auto key = offset::MakeIndexKey(path);
  fs::create_directories(JournalFile());  // the name is taken by a directory
  auto m = Load();
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_NE(alerts_[0].find("offset journal failed"), std::string::npos) << alerts_[0];
  Deliver(*m, key, {{0, 100}});
  m->ExportOffsetsMap();
  Deliver(*m, key, {{100, 200}});
  m->ExportOffsetsMap();
  EXPECT_EQ(alerts_.size(), 1u);
  m.reset();
  EXPECT_EQ(Ranges(*Load(), path), (Spans{{0, 200}}));
}

// An offset file that cannot be written (a full disk, here its temporary
// name taken) stays the last complete one; the failure is alerted once per
// streak, and the next export that can write catches up.
TEST_F(JournalTest, AnOffsetFileThatCannotBeWrittenStaysWholeAndCatchesUp) {
  const std::string path = LogFile("a.log");
  const auto key = offset::MakeIndexKey(path);
  auto m = Load();
  Deliver(*m, key, {{0, 100}});
  m->ExportOffsetsMap();
  const std::string last = testing::TempDir::Read(OffsetFile());
  const fs::path blocked = OffsetFile() + ".tmp";
  for (int streak = 1; streak <= 2; ++streak) {
    fs::create_directories(blocked);
    Deliver(*m, key, {{100 * streak, 100 * streak + 100}});
    m->ExportOffsetsMap();
    m->ExportOffsetsMap();
    ASSERT_EQ(alerts_.size(), static_cast<size_t>(streak));
    EXPECT_NE(alerts_.back().find("cannot be written"), std::string::npos) << alerts_.back();
    if (streak == 1) {
      EXPECT_EQ(testing::TempDir::Read(OffsetFile()), last);
    }
    fs::remove(blocked);
    m->ExportOffsetsMap();
  }
  const json written = json::parse(offset::SplitOffsetFile(testing::TempDir::Read(OffsetFile())).object);
  EXPECT_EQ(written[path]["Offsets"], json::parse(R"([{"Start":0,"End":300}])")) << written.dump();
  EXPECT_EQ(alerts_.size(), 2u);
}

// Killed for real: a child process hands over ranges from three sender
// threads while its export loop writes the offset file and restarts the
// journal every few milliseconds. Whatever a sender's hand-over had returned
// before the SIGKILL is in the state the next load restores.
TEST_F(JournalTest, SigkillDuringHandOversAndExportsLosesNothingHandedOver) {
  constexpr int kSenders = 3;
  auto* progress = static_cast<std::atomic<int64_t>*>(::mmap(nullptr, sizeof(std::atomic<int64_t>) * kSenders,
                                                              PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(progress, MAP_FAILED);
  std::vector<std::string> paths;
  for (int t = 0; t < kSenders; ++t) paths.push_back(LogFile("f" + std::to_string(t) + ".log"));
  std::mt19937 rng(7);
  for (int kill = 0; kill < 5; ++kill) {
    for (int t = 0; t < kSenders; ++t) progress[t] = -1;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Settings s;
      s.export_period = 3ms;
      auto m = LoadOffsetsFromFile("app1", OffsetFile(), "", "fname", kSenders, nullptr, s);
      sync::CancelToken token;
      std::thread exporter([&] { m->EventBus(token); });
      std::vector<std::thread> senders;
      for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
          const auto key = offset::MakeIndexKey(paths[t]);
          for (int64_t end = m->Committed(paths[t]);; end += 10) {
            Deliver(*m, key, {{end, end + 10}});
            progress[t] = end + 10;
          }
        });
      }
      exporter.join();
      ::_exit(0);
    }
    // Let the child get going, then kill it at a random moment.
    for (int t = 0; t < kSenders; ++t) {
      for (int i = 0; i < 3000 && progress[t] < 0; ++i) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto m = Load();
    for (int t = 0; t < kSenders; ++t) {
      SCOPED_TRACE(paths[t]);
      ASSERT_GT(progress[t], 0) << "the child never handed over";
      EXPECT_GE(m->Committed(paths[t]), progress[t].load()) << "after kill " << kill + 1;
    }
  }
  ::munmap(progress, sizeof(std::atomic<int64_t>) * kSenders);
}

}  // namespace
}  // namespace ferrow::heapoffset
