/*
 * Checks that a path is resolved through symbolic links to the real file, and that a file's
 * identity is built from its device and inode. Each test builds its own tree in a temporary
 * directory. The identity must agree whether it comes from a stat result or from a path.
 */
#include "utils/paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace ferrow::utils {
namespace {

namespace fs = std::filesystem;

TEST(GetRealPath, LinkToFileGivesTheTargetsPathSizeAndIdentity) {
  testing::TempDir dir;
  const auto target = dir.Write("data/app.log", "0123456789");
  fs::create_directories(dir / "links");
  // A relative target is resolved from the directory of the link, so this leads from links/ to
  // data/app.log.
  fs::create_symlink("../data/app.log", dir / "links/current.log");

  auto got = GetRealPath((dir / "links/current.log").string());
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The expected path is canonicalized too, since the temporary directory may itself lie behind a
  // link.
  EXPECT_EQ(got->path, fs::canonical(target).string());
  EXPECT_TRUE(fs::path(got->path).is_absolute());
  EXPECT_TRUE(S_ISREG(got->info.st_mode));
  // Ten bytes is the size of the target; the link itself would report 15, the length of its stored
  // path.
  EXPECT_EQ(got->info.st_size, 10);
  EXPECT_EQ(GetDevInodeWithFileInfo(got->info), GetDevInodeWithFpath(target.string()));
}

TEST(GetRealPath, DanglingLinkAndMissingFileFail) {
  testing::TempDir dir;
  fs::create_symlink(dir / "gone.log", dir / "dangling.log");
  for (const char* name : {"dangling.log", "missing.log"}) {
    SCOPED_TRACE(name);
    auto got = GetRealPath((dir / name).string());
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().text().find("does not exist"), std::string::npos) << got.error().text();
    EXPECT_TRUE(got.error().Is(ErrorKind::kNotFound));
  }
}

TEST(DevInode, IsDeviceAndInodeInDecimalAndFollowsLinks) {
  testing::TempDir dir;
  const auto file = dir.Write("a.log", "x");
  fs::create_symlink(file, dir / "link.log");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Device 2049 and inode 77, for example, give "2049_77".
  const std::string want = std::to_string(st.st_dev) + "_" + std::to_string(st.st_ino);
  EXPECT_EQ(GetDevInodeWithFileInfo(st), want);
  EXPECT_EQ(GetDevInodeWithFpath(file.string()), want);
  EXPECT_EQ(GetDevInodeWithFpath((dir / "link.log").string()), want);
  // A renamed file keeps its identity.
  fs::rename(file, dir / "a.log.1");
  EXPECT_EQ(GetDevInodeWithFpath((dir / "a.log.1").string()), want);
  // A path with no file yields an empty identity instead of an error.
  EXPECT_EQ(GetDevInodeWithFpath((dir / "a.log").string()), "");
}

}  // namespace
}  // namespace ferrow::utils
