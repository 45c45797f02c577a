// The runner's offset meta data: the meta directory, the latest map and the
// loader registry.

#include <gtest/gtest.h>

#include <filesystem>

#include "log/log.h"
#include "offset/heapoffset/offsets_map.h"
#include "offset/meta.h"
#include "testing/temp_dir.h"

namespace ferrow::offset {
namespace {

namespace fs = std::filesystem;

// Builds small data source configs and follows them through the loading of offset meta data: the
// directory chosen by GetmetaPath, the paths and tracker that LoadOffset sets up there, and the
// latest map parsed from the offset file's text. Tests that expect a tracker call
// heapoffset::Register before LoadOffset. Apart from the one for an empty base path, the tests
// that touch the disk work in a temporary directory of their own.
configurations::DataSourceConfig Source(std::string app_id, std::string meta_name, std::string type = "file") {
  configurations::DataSourceConfig c;
  c.app_id = std::move(app_id);
  c.meta_name = std::move(meta_name);
  c.type = std::move(type);
  c.send_thread_num = 3;
  return c;
}

TEST(MetaPath, IdIsAppIdOrMetaName) {
  testing::TempDir dir;
  struct Case {
    const char* app_id;
    const char* want;
  };
  // The app id names the directory unless it is empty or the default id; then meta_name takes
  // over. With meta name m1, app1 gives app1 and the other two cases give m1.
  for (Case c : {Case{"app1", "app1"}, Case{"ferrow_default_appid", "m1"}, Case{"", "m1"}}) {
    std::string path = GetmetaPath(Source(c.app_id, "m1"), dir.str());
    EXPECT_EQ(path, (dir / c.want).string()) << c.app_id;
    // GetmetaPath creates the directory as well as naming it.
    EXPECT_TRUE(fs::is_directory(path));
  }
}

TEST(MetaPath, EmptyBaseIsUnderTheExecutableDirectory) {
  // The process id keeps parallel runs apart, because the directory of the executable is shared
  // between them.
  const std::string id = "offset-test-meta-" + std::to_string(::getpid());
  std::string path = GetmetaPath(Source(id, ""), "");
  EXPECT_EQ(path, (fs::path(log::GetExecRootDir()) / "runtime" / "meta" / id).string());
  EXPECT_TRUE(fs::is_directory(path));
  // This directory lies outside a TempDir, so nothing else removes it.
  fs::remove_all(path);
}

TEST(MetaPath, ValidDirRefusesAFile) {
  testing::TempDir dir;
  auto file = dir.Write("plain", "x");
  auto r = getValidDir(file.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "file is not directory");
  // Neither a nor b exists yet, so missing parents are created too.
  auto created = getValidDir((dir / "a" / "b").string());
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(fs::is_directory(*created));
}

TEST(LoadOffset, KafkaGetsAnEmptyMeta) {
  testing::TempDir dir;
  auto meta = LoadOffset(Source("k1", "", "kafka"), "fname", dir.str());
  ASSERT_NE(meta, nullptr);
  // A Kafka source gets a Meta without paths, tracker or directory, so a non-null result does not
  // mean that OffsetsMap can be used.
  EXPECT_TRUE(meta->OffsetFp.empty());
  EXPECT_EQ(meta->OffsetsMap, nullptr);
  EXPECT_EQ(meta->ReadOffset("/a.log"), 0);
  EXPECT_FALSE(fs::exists(dir / "k1"));
}

TEST(LoadOffset, BuildsPathsLatestMapAndTracker) {
  // Registration comes before the load because the tracker is looked up by source type.
  heapoffset::Register();
  testing::TempDir dir;
  dir.Write("app1/offset.json",
            "{\"/a.log\":{\"Offsets\":[{\"Start\":0,\"End\":120},{\"Start\":200,\"End\":300}],\"Latest\":120,"
            "\"CurrentMax\":300}}\nfname\n");
  // An unknown source type falls back to the "file" tracker.
  for (const char* type : {"file", "file2"}) {
    auto meta = LoadOffset(Source("app1", "", type), "fname", dir.str());
    ASSERT_NE(meta, nullptr) << type;
    EXPECT_EQ(meta->OffsetFp, (dir / "app1" / "offset.json").string());
    EXPECT_EQ(meta->SentFilePath, (dir / "app1" / "file.sent").string());
    EXPECT_EQ(meta->CacheFilePath, (dir / "app1" / "cache.dat").string());
    EXPECT_EQ(meta->RunnerName, "app1");
    EXPECT_EQ(meta->Concurrency, 3);
    // The map takes Latest, 120, and not CurrentMax, 300: a reader has to resume before the
    // undelivered gap from 120 to 200.
    EXPECT_EQ(meta->OffsetLatestMap, (LatestMap{{"/a.log", 120}}));
    ASSERT_NE(meta->OffsetsMap, nullptr);
    // 200 is where the second delivered range starts, so the reader may jump to its end at 300.
    // This also shows that the tracker restored the ranges and not just the position.
    EXPECT_EQ(meta->OffsetsMap->ReadInitOffset(200, "/a.log").Skip, 300);
  }
}

TEST(LoadOffset, SourcesOfOneMetaDirectoryShareOneTracker) {
  heapoffset::Register();
  testing::TempDir dir;
  auto a = LoadOffset(Source("app1", ""), "fname", dir.str());
  auto same_app = LoadOffset(Source("app1", ""), "fname", dir.str());
  // An empty app id falls back to the meta name, so this config resolves to the same app1
  // directory as the first two.
  auto same_name = LoadOffset(Source("", "app1"), "fname", dir.str());
  auto other = LoadOffset(Source("app2", ""), "fname", dir.str());
  ASSERT_TRUE(a && same_app && same_name && other);
  // Sharing is checked by pointer. Two trackers on one directory would replace each other's
  // offset.json.
  EXPECT_EQ(a->OffsetsMap, same_app->OffsetsMap);
  EXPECT_EQ(a->OffsetsMap, same_name->OffsetsMap);
  EXPECT_NE(a->OffsetsMap, other->OffsetsMap);
  // Ranges of both sources reach the one offset file.
  const std::string one = dir.Write("logs/1.log", std::string(10, 'x')).string();
  const std::string two = dir.Write("logs/2.log", std::string(20, 'x')).string();
  std::vector<Offset> ranges(2);
  ranges[0].Name = MakeIndexKey(one);
  ranges[0].End = 10;
  ranges[1].Name = MakeIndexKey(two);
  ranges[1].End = 20;
  // Start keeps its default of 0, so this range covers the ten bytes of the first file. The two
  // ranges go in through different Meta objects on purpose.
  a->OffsetsMap->UpdateOffsetRecords(std::span(ranges).first(1));
  same_app->OffsetsMap->UpdateOffsetRecords(std::span(ranges).last(1));
  // Exporting through one Meta also writes the range that came in through the other.
  same_app->OffsetsMap->ExportOffsetsMap();
  EXPECT_EQ(ParseLatestMap(testing::TempDir::Read(dir / "app1" / "offset.json"), "fname"),
            (LatestMap{{one, 10}, {two, 20}}));
}

TEST(LoadOffset, MetaDirOccupiedByAFileGivesNothing) {
  testing::TempDir dir;
  dir.Write("app1", "not a directory");
  // The caller gets null and not a Meta with unusable paths, so the result needs a check before
  // use.
  EXPECT_EQ(LoadOffset(Source("app1", ""), "fname", dir.str()), nullptr);
}

TEST(Meta, LatestMapOperations) {
  testing::TempDir dir;
  auto meta = LoadOffset(Source("app1", ""), "fname", dir.str());
  ASSERT_NE(meta, nullptr);
  EXPECT_TRUE(meta->OffsetLatestMap.empty());  // no offset file yet
  // An unknown path reads as 0, the start of the file, and is no error. A deleted one reads the
  // same.
  EXPECT_EQ(meta->ReadOffset("/a.log"), 0);
  meta->UpdateOffset("/a.log", 42);
  EXPECT_EQ(meta->ReadOffset("/a.log"), 42);
  meta->UpdateOffset("/a.log", 50);
  EXPECT_EQ(meta->ReadOffset("/a.log"), 50);
  meta->DeleteOffset("/a.log");
  EXPECT_EQ(meta->ReadOffset("/a.log"), 0);
}

TEST(ParseLatestMap, Forms) {
  struct Case {
    const char* name;
    const char* content;
    const char* type;
    LatestMap want;
  };
  // The expected maps show the fallbacks. A record without Latest counts as 0, and text that is
  // not an object gives an empty map. With inode keys the record is filed under its Inode, here
  // 1_2, but an empty Inode leaves it under its path, as for /b.
  for (const Case& c : {
           Case{"empty", "", "fname", {}},
           Case{"no_latest", "{\"/a\":{\"CurrentMax\":5}}\nfname\n", "fname", {{"/a", 0}}},
           Case{"two", "{\"/a\":{\"Latest\":1},\"/b\":{\"Latest\":2}}\nfname\n", "fname", {{"/a", 1}, {"/b", 2}}},
           Case{"inode_keys", "{\"/a\":{\"Latest\":1,\"Inode\":\"1_2\"},\"/b\":{\"Latest\":2,\"Inode\":\"\"}}\ninode\n",
                "inode", {{"1_2", 1}, {"/b", 2}}},
           Case{"not_object", "[{\"Latest\":1}]\n", "fname", {}},
       }) {
    EXPECT_EQ(ParseLatestMap(c.content, c.type), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ferrow::offset
