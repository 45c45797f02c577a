// The offsets map through its contract (the tracker operations, the export
// loop and the offset file it writes): creation on the first range, the
// restart skip, deleted and quiet files, the offset file with its copies.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "offset/exporters.h"
#include "offset/heapoffset/offsets_map.h"
#include "offset/meta.h"
#include "offset/offset_file.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "utils/paths.h"

namespace ferrow::heapoffset {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

Settings FastSettings() {
  Settings s;
  s.export_period = 20ms;
  s.check_period = 20ms;
  s.idle_after = 150ms;
  s.merge_period = 5ms;
  s.gone_retention = 300ms;
  // No walk over the whole map: the records that changed state and the
  // closed ones must be found by their own lists.
  s.full_check_every = 1 << 30;
  return s;
}

// The ranges of a record as [[Start, End], ...].
json Spans(std::initializer_list<std::pair<int64_t, int64_t>> ranges) {
  json out = json::array();
  for (auto [start, end] : ranges) out.push_back({{"Start", start}, {"End", end}});
  return out;
}

// The map's export loop (periodic export, merge tick, closed-file check),
// cancelled and joined at the end of the scope.
class Loop {
 public:
  explicit Loop(OffsetsMap& m) : thread_([this, &m] { m.EventBus(token_); }) {}
  ~Loop() {
    token_.Cancel();
    thread_.join();
  }

 private:
  sync::CancelToken token_;
  std::thread thread_;
};

offset::Offset Range_(const offset::IndexKey& key, int64_t start, int64_t end) {
  offset::Offset o;
  o.Start = start;
  o.End = end;
  o.Name = key;
  return o;
}

// Offset files of the previous layout and of this one, as committed fixtures
// (tests/offset/fixtures, "@DIR@" standing for the test's directory).
std::string Fixture(const std::string& name, const std::string& dir) {
  std::string text = testing::TempDir::Read(fs::path(FERROW_SOURCE_DIR) / "tests/offset/fixtures" / name);
  for (size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@", at)) text.replace(at, 5, dir);
  return text;
}

// What a reader that knows only the previous layout needs of an offset file:
// the object and the index type on their lines, and in every record the
// members it looks up by name with their types (it ignores any other member).
void ExpectPreviousReaderReads(const std::string& file) {
  const offset::OffsetFileParts parts = offset::SplitOffsetFile(file);
  EXPECT_TRUE(parts.index_type == "fname" || parts.index_type == "inode") << parts.index_type;
  const json object = json::parse(parts.object, nullptr, false);
  ASSERT_TRUE(object.is_object()) << parts.object;
  for (const auto& [name, record] : object.items()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(record.is_object());
    ASSERT_TRUE(record.contains("Offsets") && record["Offsets"].is_array());
    for (const auto& r : record["Offsets"]) EXPECT_TRUE(r["Start"].is_number_integer() && r["End"].is_number_integer());
    for (const char* m : {"Latest", "CurrentMax", "Size"}) EXPECT_TRUE(record[m].is_number_integer()) << m;
    for (const char* m : {"Fname", "Inode", "LastUpdated"}) EXPECT_TRUE(record[m].is_string()) << m;
    EXPECT_EQ(record["Fname"], name);
  }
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
  json FirstLine() const { return json::parse(offset::SplitOffsetFile(testing::TempDir::Read(OffsetFile())).object); }
  // The state the map would persist now: file path -> record.
  static json State(OffsetsMap& m) { return json::parse(offset::SplitOffsetFile(m.EncodeOffsetFile()).object); }
  static void Deliver(OffsetsMap& m, const std::string& key, int64_t start, int64_t end) {
    std::vector<offset::Offset> batch = {Range_(offset::MakeIndexKey(key), start, end)};
    m.UpdateOffsetRecords(batch);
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
  EXPECT_EQ(State(*m)[path]["Latest"], 40);
  EXPECT_FALSE(fs::exists(OffsetFile() + ".tmp"));
}

TEST_F(OffsetsMapTest, QuietFilesStayUntilDeletedThenLeaveTheOffsetFile) {
  testing::LogCapture logs;
  const std::string quiet = LogFile("quiet.log", 10);
  const std::string busy = LogFile("busy.log", 10);
  const std::string gapped = LogFile("gapped.log", 30);
  auto m = Load();
  Loop loop(*m);
  Deliver(*m, quiet, 0, 10);
  // No range for idle_after: its update process ends and the record is closed, but kept.
  const std::string closing = "file [" + quiet + "] 3 seconds not update,exiting update";
  ASSERT_TRUE(testing::WaitFor([&] { return logs.Count(closing) > 0; }));
  EXPECT_EQ(State(*m)[quiet]["Latest"], 10);
  // Woken and closed again: still looked for on disk.
  Deliver(*m, quiet, 10, 10);
  ASSERT_TRUE(testing::WaitFor([&] { return logs.Count(closing) > 1; }));
  // A closed record and an active one both leave once their files are gone.
  Deliver(*m, busy, 0, 10);
  // One waiting for a range that never comes leaves after gone_retention.
  Deliver(*m, gapped, 0, 10);
  Deliver(*m, gapped, 20, 30);
  fs::remove(quiet);
  fs::remove(busy);
  fs::remove(gapped);
  ASSERT_TRUE(testing::WaitFor([&] { return State(*m).empty(); })) << m->EncodeOffsetFile();
}

TEST_F(OffsetsMapTest, AnUnchangedStateIsNotWrittenAgain) {
  const std::string path = LogFile("a.log", 100);
  auto m = Load();
  auto inode = [&] {
    struct stat st {};
    return ::stat(OffsetFile().c_str(), &st) == 0 ? st.st_ino : 0;
  };
  Deliver(*m, path, 0, 10);
  m->ExportOffsetsMap();
  const auto first = inode();
  ASSERT_NE(first, 0u);
  m->ExportOffsetsMap();
  EXPECT_EQ(inode(), first) << "nothing changed: not replaced";
  Deliver(*m, path, 10, 20);
  m->ExportOffsetsMap();
  EXPECT_NE(inode(), first);
  EXPECT_EQ(FirstLine()[path]["Latest"], 20);
  // Removed meanwhile (an operator, a reset): written again although unchanged.
  fs::remove(OffsetFile());
  m->ExportOffsetsMap();
  EXPECT_EQ(FirstLine()[path]["Latest"], 20);
  // Changes that carry no range are written at the next export too.
  const std::string other = LogFile("b.log", 50);
  const offset::IndexKey bound = m->Bind(path, path, "", {}, 100, false);
  struct Change {
    const char* name;
    std::function<void()> apply;
    std::function<bool(const json&)> written;
  };
  const Change changes[] = {
      {"a new size", [&] { m->UpdateFileSize(150, path); }, [&](const json& j) { return j[path]["Size"] == 150; }},
      {"a new file", [&] { (void)m->Bind(other, other, "", {}, 50, false); },
       [&](const json& j) { return j.contains(other); }},
      {"a rename", [&] { m->Moved(bound, path + ".1", path + ".1"); },
       [&](const json& j) { return j.contains(path + ".1") && !j.contains(path); }},
      {"a reset", [&] { m->ResetOffset(other); }, [&](const json& j) { return !j.contains(other); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    m->ExportOffsetsMap();
    c.apply();
    m->ExportOffsetsMap();
    EXPECT_TRUE(c.written(FirstLine())) << FirstLine().dump();
  }
}

// Two maps in one process (two data sources): a map with nothing new of its
// own does not encode its state again, however busy the other one is, while
// every kind of change to a map's records is written by its next export.
TEST_F(OffsetsMapTest, AMapEncodesAgainOnlyForChangesOfItsOwn) {
  auto load = [&](const std::string& name) {
    fs::create_directories(dir_ / name);
    return LoadOffsetsFromFile(name, (dir_ / name / "offset.json").string(), (dir_ / name / "file.sent").string(),
                               "fname", 3, nullptr, FastSettings());
  };
  auto idle = load("idle");
  auto busy = load("busy");
  auto written = [&](const std::string& name) {
    return json::parse(offset::SplitOffsetFile(testing::TempDir::Read(dir_ / name / "offset.json")).object);
  };
  const std::string a = LogFile("a.log", 100), b = LogFile("b.log", 100), c = LogFile("c.log", 100);
  const std::string copy = LogFile("copy.log", 100);
  using utils::files::Fingerprint;
  const Fingerprint b_fp{offset::kCopyMatchBytes, 7};
  Deliver(*idle, a, 0, 10);
  const offset::IndexKey kb = busy->Bind(b, b, "", b_fp, 100, false);
  Deliver(*busy, b, 0, 10);
  busy->SetReadPosition(kb, 40);
  // The idle map holds a copy of b (copytruncate) that b's ranges below 40 reach.
  const offset::IndexKey kcopy = idle->Bind(copy, copy, "", {}, 100, false);
  const offset::CopyMatch match =
      busy->FindCopy([&](int64_t len) -> std::optional<uint64_t> { return len == b_fp.len ? b_fp.hash : 0; }, "x", "");
  ASSERT_TRUE(match.found);
  idle->ContinueCopy(kcopy, match);
  idle->ExportOffsetsMap();
  busy->ExportOffsetsMap();
  ASSERT_EQ(written("idle")[copy]["Offsets"], Spans({{0, 10}}));

  offset::IndexKey kc;
  struct Change {
    const char* name;
    std::function<void()> apply;
    std::function<bool(const json&)> written;  // in the busy map's offset file
    bool idle_changes = false;                 // a record of the idle map changed too
  };
  const Change changes[] = {
      {"a range forwarded to the other map's copy", [&] { Deliver(*busy, b, 10, 20); },
       [&](const json& j) { return j[b]["Offsets"] == Spans({{0, 20}}); }, true},
      {"a range delivered (past the copy)", [&] { Deliver(*busy, b, 40, 50); },
       [&](const json& j) { return j[b]["Offsets"] == Spans({{0, 20}, {40, 50}}); }},
      {"a size change", [&] { busy->UpdateFileSize(150, b); }, [&](const json& j) { return j[b]["Size"] == 150; }},
      {"a record added", [&] { kc = busy->Bind(c, c, "", {}, 100, false); },
       [&](const json& j) { return j.contains(c); }},
      {"a fingerprint", [&] { const Fingerprint fp{300, 9}; busy->SetReadPosition(kc, 0, &fp); },
       [&](const json& j) { return j[c]["Fingerprint"] == Fingerprint{300, 9}.Text(); }},
      {"a rename", [&] { busy->Moved(kc, c + ".1", c + ".1"); },
       [&](const json& j) { return j.contains(c + ".1") && !j.contains(c); }},
      {"a record retired", [&] { busy->Retire(kc); }, [&](const json& j) { return !j.contains(c + ".1"); }},
      {"a record reset", [&] { busy->ResetOffset(b); }, [&](const json& j) { return !j.contains(b); }},
  };
  for (const Change& ch : changes) {
    SCOPED_TRACE(ch.name);
    const uint64_t idle_before = idle->ExportsEncoded(), busy_before = busy->ExportsEncoded();
    ch.apply();
    idle->ExportOffsetsMap();
    busy->ExportOffsetsMap();
    EXPECT_EQ(idle->ExportsEncoded(), idle_before + (ch.idle_changes ? 1 : 0));
    EXPECT_EQ(busy->ExportsEncoded(), busy_before + 1);
    EXPECT_TRUE(ch.written(written("busy"))) << written("busy").dump();
  }
  EXPECT_EQ(written("idle")[copy]["Offsets"], Spans({{0, 20}}));
}

TEST_F(OffsetsMapTest, CopiesAreFoundByTheCurrentFingerprintOfEveryOtherRecord) {
  auto m = Load();
  const std::string a = LogFile("a.log", 2000);
  const std::string b = LogFile("b.log", 2000);
  using utils::files::Fingerprint;
  const Fingerprint a_short{300, 1}, a_long{1024, 2}, b_fp{1024, 3}, tiny{100, 4};
  const offset::IndexKey ka = m->Bind(a, a, "", a_short, 300, false);
  m->SetReadPosition(ka, 700, &a_long);  // a grew and was fingerprinted again, longer
  const offset::IndexKey kb = m->Bind(b, b, "", b_fp, 2000, false);
  Deliver(*m, b, 0, 900);
  const std::string c = LogFile("c.log", 100);
  (void)m->Bind(c, c, "", tiny, 100, false);
  struct Case {
    const char* name;
    Fingerprint head;  // the first bytes of the file looked at hash like this
    std::string key;   // the file's own key
    bool retire_b;
    std::string want;  // "" none
    int64_t position;
  };
  const Case cases[] = {
      {"the current fingerprint", a_long, "x", false, a, 700},
      {"a fingerprint replaced since", a_short, "x", false, "", 0},
      {"not the record of the file's own key", a_long, a, false, "", 0},
      {"shorter than a copy can be told by", tiny, "x", false, "", 0},
      {"a retired record", b_fp, "x", true, b, 900},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.retire_b) m->Retire(kb);
    auto head = [&](int64_t len) -> std::optional<uint64_t> { return len == tc.head.len ? tc.head.hash : 99; };
    const offset::CopyMatch got = m->FindCopy(head, tc.key, "");
    EXPECT_EQ(got.found, !tc.want.empty());
    if (!tc.want.empty()) {
      EXPECT_EQ(got.fname, tc.want);
      EXPECT_EQ(got.position, tc.position);
    }
  }
}

TEST_F(OffsetsMapTest, AQuietFileWakesOnANewRange) {
  testing::LogCapture logs;
  const std::string path = LogFile("a.log", 100);
  auto m = Load();
  Loop loop(*m);
  Deliver(*m, path, 0, 10);
  ASSERT_TRUE(testing::WaitFor([&] { return logs.Count("file [" + path + "] 3 seconds not update,exiting update") > 0; }));
  Deliver(*m, path, 10, 30);
  EXPECT_EQ(logs.Count("wakeup file[" + path + "] update channel before send"), 1u);
  EXPECT_EQ(State(*m)[path]["Offsets"], Spans({{0, 30}}));
}

TEST_F(OffsetsMapTest, ResetForgetsAFile) {
  const std::string path = LogFile("a.log", 100);
  auto m = Load();
  m->ResetOffset(path);  // untracked: nothing
  Deliver(*m, path, 0, 60);
  m->ResetOffset(path);
  EXPECT_TRUE(State(*m).empty());
  // A later range starts a new record at [0, 0).
  Deliver(*m, path, 20, 30);
  EXPECT_EQ(State(*m)[path]["Offsets"], Spans({{0, 0}, {20, 30}}));
}

TEST_F(OffsetsMapTest, RangesOfAFileThatCannotBeExaminedAreDropped) {
  auto m = Load();
  Deliver(*m, (dir_ / "gone.log").string(), 0, 10);
  EXPECT_EQ(m->EncodeOffsetFile(), "{}\nfname\n");
}

TEST_F(OffsetsMapTest, RacingFirstRangesCreateOneRecord) {
  auto m = Load();
  for (int round = 0; round < 20; ++round) {
    const std::string path = LogFile("race" + std::to_string(round) + ".log", 20);
    std::thread a([&] { Deliver(*m, path, 0, 10); });
    std::thread b([&] { Deliver(*m, path, 10, 20); });
    a.join();
    b.join();
    EXPECT_EQ(State(*m)[path]["Offsets"], Spans({{0, 20}})) << path;
  }
}

// Senders each deliver the lines of their users (interleaved across the file)
// in batches, in random order, while the export loop runs and the exporter
// writes; the file ends as one delivered range.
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
  Loop loop(*m);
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
  std::thread exporter([&] {
    for (int i = 0; i < 20; ++i) m->ExportOffsetsMap();
  });
  for (auto& t : threads) t.join();
  exporter.join();
  const json w = State(*m)[path];
  EXPECT_EQ(w["Offsets"], Spans({{0, starts[kLines]}}));
  EXPECT_EQ(w["Latest"], starts[kLines]);
  EXPECT_EQ(w["CurrentMax"], starts[kLines]);
}

INSTANTIATE_TEST_SUITE_P(Senders, ConcurrentSenders, ::testing::Values(3, 10),
                         [](const auto& info) { return std::to_string(info.param) + "_senders"; });

TEST_F(OffsetsMapTest, DamagedFirstLineRestoresCompleteEntries) {
  const std::string a = LogFile("a.log", 100);
  const std::string b = LogFile("b.log", 100);
  json good = {{"Offsets", {{{"Start", 0}, {"End", 70}}}}, {"Latest", 70}, {"CurrentMax", 70},
               {"Size", 100}, {"Fname", a}, {"Inode", ""}, {"LastUpdated", "2024-01-01T00:00:00Z"}};
  json typed = good;
  typed["Latest"] = "70";  // wrong type: not restored
  typed["Fname"] = b;
  std::string content = "{" + json(a).dump() + ":" + good.dump() + "," + json("/c.log").dump() + ":" + typed.dump() +
                        "," + json(b).dump() + ":{\"Offsets\":[{\"Start\":0,\"En";
  dir_.Write("offset.json", content);
  auto m = Load();
  const json state = State(*m);
  ASSERT_EQ(state.size(), 1u) << state;
  EXPECT_EQ(state[a]["Latest"], 70);
  bool damaged = false;
  EXPECT_EQ(offset::ParseLatestMap(content, "fname", &damaged), (offset::LatestMap{{a, 70}, {"/c.log", 0}}));
  EXPECT_TRUE(damaged);
  // Garbage and an empty file: nothing restored, no crash.
  for (const char* text : {"not json\nfname\n", "[1,2]\n", "\n\n"}) {
    dir_.Write("offset.json", text);
    EXPECT_TRUE(State(*Load()).empty()) << text;
  }
}

TEST_F(OffsetsMapTest, EmptyOffsetFileRestoresFromLatestMap) {
  const std::string a = LogFile("a.log", 100);
  dir_.Write("offset.json", "");
  offset::LatestMap latest{{a, 64}};
  auto m = Load("fname", &latest);
  const json w = State(*m)[a];
  EXPECT_EQ(w["Offsets"], Spans({{0, 64}}));
  EXPECT_EQ(w["Latest"], 64);
  EXPECT_EQ(w["CurrentMax"], 64);
}

TEST_F(OffsetsMapTest, InodeKeysFollowRenamedFiles) {
  const std::string path = LogFile("app.log", 300);
  const std::string id = utils::GetDevInodeWithFpath(path);
  auto key = offset::MakeIndexKey(id);
  {
    auto m = Load("inode");
    m->UpdateFileSize(300, id, path);
    std::vector<offset::Offset> batch = {Range_(key, 0, 100), Range_(key, 200, 300)};
    m->UpdateOffsetRecords(batch);
    EXPECT_EQ(State(*m)[path]["Inode"], id);
    // Log rotation: the file moves, a new one takes its path; the record follows the file.
    Loop loop(*m);
    fs::rename(path, path + ".1");
    LogFile("app.log", 50);
    ASSERT_TRUE(testing::WaitFor([&] { return State(*m).contains(path + ".1"); })) << m->EncodeOffsetFile();
    m->ExportOffsetsMap();
  }
  EXPECT_EQ(FirstLine()[path + ".1"]["Inode"], id);
  // Restart: progress found by identity; the new file at the old path is unknown.
  auto latest = offset::ParseLatestMap(testing::TempDir::Read(OffsetFile()), "inode");
  EXPECT_EQ(latest, (offset::LatestMap{{id, 100}}));
  auto m = Load("inode", &latest);
  EXPECT_EQ(m->ReadInitOffset(200, id).Skip, 300);
  EXPECT_EQ(m->ReadInitOffset(10, utils::GetDevInodeWithFpath(path)).Skip, 0);
}

TEST_F(OffsetsMapTest, InodeModeRestoresFnameFileUnderBothNames) {
  const std::string path = LogFile("a.log", 200);
  {
    auto m = Load("fname");
    Deliver(*m, path, 0, 80);
    Deliver(*m, path, 100, 150);
    m->ExportOffsetsMap();
  }
  auto m = Load("inode");
  // Before the second range: read on from the position; the same record by either name.
  const offset::InitOffset byPath = m->ReadInitOffset(90, path);
  const offset::InitOffset byId = m->ReadInitOffset(90, utils::GetDevInodeWithFpath(path));
  EXPECT_EQ(byPath.CurrentMax, 150);
  EXPECT_EQ(byPath.Skip, 90);
  EXPECT_EQ(byId.CurrentMax, 150);
  EXPECT_EQ(byId.Skip, 90);
  EXPECT_EQ(State(*m).size(), 1u);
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

// The final export follows the cancellation at once (the runner cancels
// only after its senders returned); with final_quiet_wait it waits for the
// files to go quiet (idle_after) first, at most that long.
TEST_F(OffsetsMapTest, EventBusWritesTheFinalStateWhenCancelled) {
  const std::string path = LogFile("a.log", 100);
  for (const bool quiet_wait : {false, true}) {
    SCOPED_TRACE(quiet_wait ? "waiting for quiet files" : "at once");
    Settings s = FastSettings();
    if (quiet_wait) s.final_quiet_wait = 20s;
    fs::remove(OffsetFile());
    auto m = LoadOffsetsFromFile("app1", OffsetFile(), "", "fname", 3, nullptr, s);
    sync::CancelToken token;
    std::thread loop([&] { m->EventBus(token); });
    // Periodic exports happen.
    ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(OffsetFile()); }));
    EXPECT_GE(offset::OffsetExportersRunning(), 1);
    EXPECT_FALSE(offset::WaitExportersDone(std::chrono::steady_clock::now() + 10ms));
    Deliver(*m, path, 0, 100);
    const auto cancelled = std::chrono::steady_clock::now();
    token.Cancel();
    EXPECT_TRUE(offset::WaitExportersDone(std::chrono::steady_clock::now() + 20s));
    const auto took = std::chrono::steady_clock::now() - cancelled;
    if (quiet_wait) {
      EXPECT_GE(took, FastSettings().idle_after - 50ms);
    } else {
      EXPECT_LT(took, FastSettings().idle_after);
    }
    EXPECT_EQ(FirstLine()[path]["Latest"], 100);
    EXPECT_EQ(offset::OffsetExportersRunning(), 0);
    loop.join();
  }
}

}  // namespace
}  // namespace ferrow::heapoffset

namespace ferrow::heapoffset {
namespace {

// The offset file stays loadable both ways: a file of the previous version
// (no "Fingerprint") loads with identity by inode only, and a file of this
// version carries "Fingerprint" as one more member that a reader looking
// members up by name (the previous version's, and the latest map's) skips.
TEST_F(OffsetsMapTest, OffsetFilesLoadAcrossVersions) {
  const std::string path = LogFile("a.log", 600);
  const std::string dir = (dir_ / "logs").string();
  // Written by the previous version: no "Fingerprint".
  const std::string previous = Fixture("offset-previous.json", dir);
  EXPECT_EQ(offset::ParseLatestMap(previous, "fname"), (offset::LatestMap{{path, 300}}));
  dir_.Write("offset.json", previous);
  {
    auto m = Load();
    const offset::RecordInfo info = m->Identify(path);
    ASSERT_TRUE(info.found);
    EXPECT_EQ(info.latest, 300);
    EXPECT_EQ(info.inode, "2049_12");
    EXPECT_FALSE(info.fingerprint.known()) << "identity by inode only";
    EXPECT_EQ(m->ReadInitOffset(400, path).Skip, 500) << "ranges beyond the gap are restored";
    EXPECT_FALSE(State(*m)[path].contains("Fingerprint")) << "an unknown fingerprint is not written";
    // A reader binds and learns the fingerprint: the next export carries it.
    utils::files::Fingerprint fp;
    fp.len = 600;
    fp.hash = 0xfeedULL;
    (void)m->Bind(path, path, "2049_12", fp, 600, false);
    m->ExportOffsetsMap();
  }
  // Written now: the previous version's reader still finds what it needs.
  const std::string written = testing::TempDir::Read(OffsetFile());
  EXPECT_EQ(json::parse(offset::SplitOffsetFile(written).object)[path]["Fingerprint"], "600:000000000000feed");
  ExpectPreviousReaderReads(written);
  const std::string current = Fixture("offset-current.json", dir);
  ExpectPreviousReaderReads(current);
  EXPECT_EQ(offset::ParseLatestMap(current, "fname"), (offset::LatestMap{{path, 300}}));
  dir_.Write("offset.json", current);
  EXPECT_EQ(Load()->Identify(path).fingerprint.Text(), "600:000000000000feed");
  // A malformed fingerprint only makes the identity unknown.
  std::string damaged = current;
  damaged.replace(damaged.find("600:000000000000feed"), 20, "not a fingerprint...");
  dir_.Write("offset.json", damaged);
  auto d = Load();
  ASSERT_TRUE(d->Identify(path).found);
  EXPECT_FALSE(d->Identify(path).fingerprint.known());
}

// Ranges carry the key object their reader was given: after the file at a
// path was replaced, late ranges of the old file reach the old record only.
TEST_F(OffsetsMapTest, LateRangesOfReplacedContentReachTheirOwnRecord) {
  const std::string path = LogFile("a.log", 1000);
  auto m = Load();
  auto old_key = m->Bind(path, path, "1_2", {}, 1000, false);
  auto new_key = m->Bind(path, path, "1_3", {}, 700, true);
  std::vector<offset::Offset> late = {Range_(old_key, 0, 1000), Range_(new_key, 0, 600)};
  m->UpdateOffsetRecords(late);
  EXPECT_EQ(m->Committed(path), 600);
  EXPECT_EQ(State(*m)[path]["Latest"], 600);
  EXPECT_EQ(State(*m)[path]["Inode"], "1_3");
}

}  // namespace
}  // namespace ferrow::heapoffset
