// The offsets map: creation on the first range, the restart skip, the state of
// deleted and quiet files, the offset file with its copies, and the export loop.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "offset/heapoffset/offsets_map.h"
#include "offset/heapoffset/wrapper.h"
#include "offset/meta.h"
#include "offset/offset_file.h"
#include "testing/temp_dir.h"

namespace ferrow::heapoffset {
namespace {

namespace fs = std::filesystem;
using Ranges = std::vector<Range>;
using namespace std::chrono_literals;

Settings FastSettings() {
  Settings s;
  s.export_period = 20ms;
  s.check_period = 20ms;
  s.idle_after = 150ms;
  s.merge_period = 5ms;
  s.quiet_poll = 5ms;
  return s;
}

offset::Offset Range_(const offset::IndexKey& key, int64_t start, int64_t end) {
  offset::Offset o;
  o.Start = start;
  o.End = end;
  o.Name = key;
  return o;
}

class OffsetsMapTest : public ::testing::Test {
 protected:
  std::string OffsetFile() const { return (dir_ / "offset.json").string(); }
  std::shared_ptr<OffsetsMap> Load(const std::string& type = "fname", const offset::LatestMap* latest = nullptr) {
    return LoadOffsetsFromFile("app1", OffsetFile(), (dir_ / "file.sent").string(), type, 3, latest, FastSettings());
  }
  std::string LogFile(const std::string& name, size_t size) {
    return dir_.Write("logs/" + name, std::string(size, 'x')).string();
  }
  std::vector<std::string> Names(std::string_view prefix, std::string_view suffix) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      std::string n = e.path().filename().string();
      if (n.starts_with(prefix) && n.ends_with(suffix)) out.push_back(n);
    }
    return out;
  }
  nlohmann::json FirstLine() const {
    return nlohmann::json::parse(offset::SplitOffsetFile(testing::TempDir::Read(OffsetFile())).object);
  }
  testing::TempDir dir_;
};

TEST_F(OffsetsMapTest, EmptyMapWritesEmptyObjectAndIndexType) {
  auto m = Load();
  m->ExportOffsetsMap();
  EXPECT_EQ(testing::TempDir::Read(OffsetFile()), "{}\nfname\n");
  struct stat st {};
  ASSERT_EQ(::stat(OffsetFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto inode = Load("inode");
  inode->ExportOffsetsMap();
  EXPECT_EQ(testing::TempDir::Read(OffsetFile()), "{}\ninode\n");
}

TEST_F(OffsetsMapTest, RestartResumesAtLatestAndSkipsDeliveredRanges) {
  const std::string path = LogFile("a.log", 400);
  auto key = offset::MakeIndexKey(path);
  {
    auto m = Load();
    std::vector<offset::Offset> batch = {Range_(key, 200, 300), Range_(key, 0, 100)};
    m->UpdateOffsetRecords(batch);
    m->ExportOffsetsMap();
  }
  nlohmann::json j = FirstLine()[path];
  EXPECT_EQ(j["Offsets"], nlohmann::json::parse(R"([{"Start":0,"End":100},{"Start":200,"End":300}])"));
  EXPECT_EQ(j["Latest"], 100);
  EXPECT_EQ(j["CurrentMax"], 300);
  EXPECT_EQ(j["Size"], 400);
  EXPECT_EQ(j["Fname"], path);

  // The latest map starts the reader at 100.
  auto latest = offset::ParseLatestMap(testing::TempDir::Read(OffsetFile()), "fname");
  EXPECT_EQ(latest, (offset::LatestMap{{path, 100}}));

  auto m = Load("fname", &latest);
  // Lines of 50 bytes from 100: read 100..200, jump to 300, then read on.
  std::vector<int64_t> read;
  for (int64_t pos = 100; pos < 400;) {
    read.push_back(pos);
    int64_t next = pos + 50;
    auto [current_max, skip] = m->ReadInitOffset(next, path);
    EXPECT_EQ(current_max, 300);
    pos = skip < 1 || current_max < next ? next : skip;
  }
  EXPECT_EQ(read, (std::vector<int64_t>{100, 150, 300, 350}));
  EXPECT_EQ(m->ReadInitOffset(10, "/not/tracked").Skip, 0);
}

TEST_F(OffsetsMapTest, OneRotationCopyAndOneStartupCopy) {
  const std::string path = LogFile("a.log", 100);
  auto key = offset::MakeIndexKey(path);
  {
    auto m = Load();
    for (int i = 0; i < 4; ++i) {
      std::vector<offset::Offset> batch = {Range_(key, i * 10, i * 10 + 10)};
      m->UpdateOffsetRecords(batch);
      m->ExportOffsetsMap();
      std::this_thread::sleep_for(3ms);  // distinct copy names
    }
    auto copies = Names("offset-", ".json");
    ASSERT_EQ(copies.size(), 1u);
    // The copy is the previous state.
    auto prev = nlohmann::json::parse(
        offset::SplitOffsetFile(testing::TempDir::Read(dir_ / copies[0])).object);
    EXPECT_EQ(prev[path]["Latest"], 30);
    EXPECT_EQ(FirstLine()[path]["Latest"], 40);
  }
  const std::string content = testing::TempDir::Read(OffsetFile());
  dir_.Write("offset.json-12.old", "old");
  dir_.Write("offset.json-345678.old", "old");
  dir_.Write("offset.json-x1.old", "keep");
  auto m = Load();
  auto olds = Names("offset.json-", ".old");
  std::sort(olds.begin(), olds.end());
  ASSERT_EQ(olds.size(), 2u);
  EXPECT_EQ(olds.back(), "offset.json-x1.old");
  EXPECT_EQ(testing::TempDir::Read(dir_ / olds.front()), content);
  EXPECT_EQ(m->Get(path)->Latest(), 40);
  EXPECT_FALSE(fs::exists(OffsetFile() + ".tmp"));
}

TEST_F(OffsetsMapTest, DeletedFilesLeaveTheMap) {
  const std::string active = LogFile("active.log", 10);
  const std::string idle = LogFile("idle.log", 10);
  auto m = Load();
  for (const std::string& p : {active, idle}) {
    std::vector<offset::Offset> batch = {Range_(offset::MakeIndexKey(p), 0, 10)};
    m->UpdateOffsetRecords(batch);
  }
  // idle.log goes quiet: idle, its update process ends, then closed.
  m->Get(idle)->LastUpdated.StoreUnixNano(0);
  m->checkClosedFiles(false);
  EXPECT_EQ(m->Get(idle)->status.load(), wrapperIdle);
  EXPECT_EQ(m->Get(active)->status.load(), wrapperActive);
  m->mergeTick();
  EXPECT_EQ(m->Get(idle)->deleted.load(), 1u);
  m->checkClosedFiles(false);
  EXPECT_EQ(m->Get(idle)->status.load(), wrapperClosed);

  fs::remove(active);
  fs::remove(idle);
  m->checkClosedFiles(false);
  EXPECT_EQ(m->Get(active)->status.load(), wrapperMissing);
  EXPECT_EQ(m->Get(idle), nullptr);  // closed and missing: removed
  m->checkClosedFiles(false);
  EXPECT_EQ(m->Get(active), nullptr);
  m->ExportOffsetsMap();
  EXPECT_EQ(testing::TempDir::Read(OffsetFile()), "{}\nfname\n");
}

TEST_F(OffsetsMapTest, AQuietFileWakesOnANewRange) {
  const std::string path = LogFile("a.log", 100);
  auto key = offset::MakeIndexKey(path);
  auto m = Load();
  std::vector<offset::Offset> batch = {Range_(key, 0, 10)};
  m->UpdateOffsetRecords(batch);
  auto w = m->Get(path);
  m->checkClosedFiles(true);
  m->mergeTick();
  m->checkClosedFiles(false);
  ASSERT_EQ(w->status.load(), wrapperClosed);
  ASSERT_EQ(w->deleted.load(), 1u);
  batch = {Range_(key, 10, 30)};
  m->UpdateOffsetRecords(batch);
  EXPECT_EQ(m->Get(path), w);
  EXPECT_EQ(w->status.load(), wrapperActive);
  EXPECT_EQ(w->deleted.load(), 0u);
  EXPECT_EQ(w->Offsets(), (Ranges{{0, 30}}));
}

TEST_F(OffsetsMapTest, ResetForgetsAFile) {
  const std::string path = LogFile("a.log", 100);
  auto key = offset::MakeIndexKey(path);
  auto m = Load();
  m->ResetOffset(path);  // untracked: nothing
  std::vector<offset::Offset> batch = {Range_(key, 0, 60)};
  m->UpdateOffsetRecords(batch);
  auto old = m->Get(path);
  m->ResetOffset(path);
  EXPECT_EQ(m->Get(path), nullptr);
  EXPECT_EQ(old->deleted.load(), 1u);
  batch = {Range_(key, 20, 30)};
  m->UpdateOffsetRecords(batch);
  EXPECT_EQ(m->Get(path)->Offsets(), (Ranges{{0, 0}, {20, 30}}));
}

TEST_F(OffsetsMapTest, RangesOfAFileThatCannotBeExaminedAreDropped) {
  auto m = Load();
  std::vector<offset::Offset> batch = {Range_(offset::MakeIndexKey((dir_ / "gone.log").string()), 0, 10)};
  m->UpdateOffsetRecords(batch);
  EXPECT_EQ(m->Size(), 0u);
}

TEST_F(OffsetsMapTest, RacingFirstRangesCreateOneRecord) {
  auto m = Load();
  for (int round = 0; round < 20; ++round) {
    const std::string path = LogFile("race" + std::to_string(round) + ".log", 20);
    auto key = offset::MakeIndexKey(path);
    std::thread a([&] { std::vector<offset::Offset> b = {Range_(key, 0, 10)}; m->UpdateOffsetRecords(b); });
    std::thread b([&] { std::vector<offset::Offset> b = {Range_(key, 10, 20)}; m->UpdateOffsetRecords(b); });
    a.join();
    b.join();
    EXPECT_EQ(m->Get(path)->Offsets(), (Ranges{{0, 20}})) << path;
  }
}

// Senders each deliver the lines of their users (interleaved across the file)
// in batches, in random order; the file ends as one delivered range.
class ConcurrentSenders : public OffsetsMapTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConcurrentSenders, EndWithOneRangeCoveringTheFile) {
  const int senders = GetParam();
  constexpr int kLines = 20000;
  constexpr int kBatch = 200;
  std::vector<int64_t> starts(kLines + 1);
  std::mt19937 rng(11);
  for (int i = 0; i < kLines; ++i) starts[i + 1] = starts[i] + 20 + static_cast<int64_t>(rng() % 200);
  const std::string path = LogFile("big.log", static_cast<size_t>(starts[kLines]));
  auto key = offset::MakeIndexKey(path);
  auto m = Load();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      std::mt19937 r(static_cast<unsigned>(s) + 1);
      std::vector<std::vector<offset::Offset>> batches;
      std::vector<offset::Offset> batch;
      for (int i = 0; i < kLines; ++i) {
        if (static_cast<int>(std::hash<int>{}(i * 2654435761u) % senders) != s) continue;
        batch.push_back(Range_(key, starts[i], starts[i + 1]));
        if (static_cast<int>(batch.size()) == kBatch) batches.push_back(std::exchange(batch, {}));
      }
      if (!batch.empty()) batches.push_back(batch);
      std::shuffle(batches.begin(), batches.end(), r);
      for (auto& b : batches) m->UpdateOffsetRecords(b);
    });
  }
  // The exporter and the checker run meanwhile.
  std::thread exporter([&] {
    for (int i = 0; i < 20; ++i) {
      m->ExportOffsetsMap();
      m->mergeTick();
      m->checkClosedFiles(false);
    }
  });
  for (auto& t : threads) t.join();
  exporter.join();
  auto w = m->Get(path);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Offsets(), (Ranges{{0, starts[kLines]}}));
  EXPECT_EQ(w->Latest(), starts[kLines]);
  EXPECT_EQ(w->CurrentMax(), starts[kLines]);
}

INSTANTIATE_TEST_SUITE_P(Senders, ConcurrentSenders, ::testing::Values(3, 10));

TEST_F(OffsetsMapTest, DamagedFirstLineRestoresCompleteEntries) {
  const std::string a = LogFile("a.log", 100);
  const std::string b = LogFile("b.log", 100);
  nlohmann::json good = {{"Offsets", {{{"Start", 0}, {"End", 70}}}}, {"Latest", 70}, {"CurrentMax", 70},
                         {"Size", 100}, {"Fname", a}, {"Inode", ""}, {"LastUpdated", "2024-01-01T00:00:00Z"}};
  nlohmann::json typed = good;
  typed["Latest"] = "70";  // wrong type: not restored
  typed["Fname"] = b;
  std::string content = "{" + nlohmann::json(a).dump() + ":" + good.dump() + "," + nlohmann::json("/c.log").dump() +
                        ":" + typed.dump() + "," + nlohmann::json(b).dump() + ":{\"Offsets\":[{\"Start\":0,\"En";
  dir_.Write("offset.json", content);
  auto m = Load();
  EXPECT_EQ(m->Keys(), std::vector<std::string>{a});
  EXPECT_EQ(m->Get(a)->Latest(), 70);
  bool damaged = false;
  EXPECT_EQ(offset::ParseLatestMap(content, "fname", &damaged), (offset::LatestMap{{a, 70}, {"/c.log", 0}}));
  EXPECT_TRUE(damaged);
  // Garbage and an empty file: nothing restored, no crash.
  for (const char* text : {"not json\nfname\n", "[1,2]\n", "\n\n"}) {
    dir_.Write("offset.json", text);
    EXPECT_EQ(Load()->Size(), 0u) << text;
  }
}

TEST_F(OffsetsMapTest, EmptyOffsetFileRestoresFromLatestMap) {
  const std::string a = LogFile("a.log", 100);
  dir_.Write("offset.json", "");
  offset::LatestMap latest{{a, 64}};
  auto m = Load("fname", &latest);
  EXPECT_EQ(m->Get(a)->Offsets(), (Ranges{{0, 64}}));
  EXPECT_EQ(m->Get(a)->Latest(), 64);
  EXPECT_EQ(m->Get(a)->CurrentMax(), 64);
}

TEST_F(OffsetsMapTest, InodeKeysFollowRenamedFiles) {
  const std::string path = LogFile("app.log", 300);
  const std::string id = offset::fs::DevInodeOfPath(path);
  auto key = offset::MakeIndexKey(id);
  {
    auto m = Load("inode");
    m->UpdateFileSize(300, id, path);
    std::vector<offset::Offset> batch = {Range_(key, 0, 100), Range_(key, 200, 300)};
    m->UpdateOffsetRecords(batch);
    ASSERT_NE(m->Get(id), nullptr);
    EXPECT_EQ(m->Get(id)->GetFname(), path);
    // Log rotation: the file moves, a new one takes its path.
    fs::rename(path, path + ".1");
    LogFile("app.log", 50);
    m->checkClosedFiles(false);
    EXPECT_EQ(m->Get(id)->GetFname(), path + ".1");
    EXPECT_EQ(m->Get(id)->status.load(), wrapperActive);
    m->ExportOffsetsMap();
  }
  EXPECT_EQ(FirstLine()[path + ".1"]["Inode"], id);
  // Restart: progress found by identity; the new file at the old path is unknown.
  auto latest = offset::ParseLatestMap(testing::TempDir::Read(OffsetFile()), "inode");
  EXPECT_EQ(latest, (offset::LatestMap{{id, 100}}));
  auto m = Load("inode", &latest);
  ASSERT_NE(m->Get(id), nullptr);
  EXPECT_EQ(m->ReadInitOffset(200, id).Skip, 300);
  const std::string fresh = offset::fs::DevInodeOfPath(path);
  EXPECT_EQ(m->Get(fresh), nullptr);
  EXPECT_EQ(m->ReadInitOffset(10, fresh).Skip, 0);
}

TEST_F(OffsetsMapTest, InodeModeRestoresFnameFileUnderBothNames) {
  const std::string path = LogFile("a.log", 100);
  {
    auto m = Load("fname");
    std::vector<offset::Offset> batch = {Range_(offset::MakeIndexKey(path), 0, 80)};
    m->UpdateOffsetRecords(batch);
    m->ExportOffsetsMap();
  }
  auto m = Load("inode");
  const std::string id = offset::fs::DevInodeOfPath(path);
  ASSERT_NE(m->Get(id), nullptr);
  EXPECT_EQ(m->Get(path), m->Get(id));
  EXPECT_EQ(m->Size(), 1u);
}

TEST_F(OffsetsMapTest, DirectoryInPlaceOfTheOffsetFileWritesNothing) {
  fs::create_directories(OffsetFile());
  auto m = Load();
  m->ExportOffsetsMap();
  EXPECT_TRUE(fs::is_directory(OffsetFile()));
}

TEST_F(OffsetsMapTest, OddFileNamesStayReadable) {
  const std::string path = LogFile("we\"ird\\na\tme\x01\xff.log", 10);
  auto m = Load();
  std::vector<offset::Offset> batch = {Range_(offset::MakeIndexKey(path), 0, 10)};
  m->UpdateOffsetRecords(batch);
  m->ExportOffsetsMap();
  auto j = FirstLine();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j.begin().value()["Latest"], 10);
}

TEST_F(OffsetsMapTest, EventBusWritesFinalStateOnceFilesAreQuiet) {
  const std::string path = LogFile("a.log", 100);
  auto m = Load();
  sync::CancelToken token;
  std::thread loop([&] { m->EventBus(token); });
  // Periodic exports happen.
  for (int i = 0; i < 500 && !fs::exists(OffsetFile()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(OffsetFile()));
  EXPECT_GE(OffsetExportersRunning(), 1);
  std::vector<offset::Offset> batch = {Range_(offset::MakeIndexKey(path), 0, 100)};
  m->UpdateOffsetRecords(batch);
  const auto cancelled = std::chrono::steady_clock::now();
  token.Cancel();
  loop.join();
  // It waited for the file to go quiet (idle_after) before the final export.
  EXPECT_GE(std::chrono::steady_clock::now() - cancelled, FastSettings().idle_after - 50ms);
  EXPECT_EQ(FirstLine()[path]["Latest"], 100);
  EXPECT_EQ(OffsetExportersRunning(), 0);
}

}  // namespace
}  // namespace ferrow::heapoffset
