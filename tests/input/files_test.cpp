// Glob expansion, the archive-suffix rule and the ordering of a listing.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "utils/files/files.h"

namespace ferrow::utils::files {
namespace {

// Sets access and modification time alike to a whole second, so the tests decide the time order,
// not the speed at which files were written. The assertion returns from this helper alone: on
// failure the test is marked failed but its body runs on.
void SetMtime(const std::string& path, time_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

namespace fs = std::filesystem;

TEST(GlobTest, SyntaxTable) {
  testing::TempDir dir;
  for (const char* name : {"a.log", "b.log", "c.txt", ".hidden.log", "ab.log", "*star.log", "sub/x.log",
                           "sub/deep/y.log", "sub2/x.log", "sub-a/x.log"}) {
    dir.Write(name, "x\n");
  }
  const std::string d = dir.str() + "/";
  fs::create_directories(d + "links");
  // Link targets are resolved from the directory that holds the link, so "../sub" in links/ means
  // the sub beside it. gone.log is not created, which leaves the third link dangling.
  fs::create_directory_symlink("../sub", d + "links/dir");
  fs::create_symlink("../a.log", d + "links/file.log");
  fs::create_symlink("../gone.log", d + "links/dangling.log");
  struct Case {
    std::string pattern;
    std::vector<std::string> want;  // relative to the directory
  };
  // The lists fix the order as well as the content. Names go by byte value, so '*' comes before
  // '.' and '.' before 'a'. "sub" precedes "sub-a" because directory names are compared; whole
  // paths would put "sub-a/x.log" first, '-' (0x2d) being below '/' (0x2f).
  const std::vector<Case> cases = {
      {"*.log", {"*star.log", ".hidden.log", "a.log", "ab.log", "b.log"}},
      {"?.log", {"a.log", "b.log"}},
      {"[a-b].log", {"a.log", "b.log"}},
      {"[^a].log", {"b.log"}},
      {"[!a].log", {"b.log"}},
      {"\\*star.log", {"*star.log"}},
      {"*/x.log", {"sub/x.log", "sub-a/x.log", "sub2/x.log"}},  // directory by directory
      {"**/y.log", {}},                                         // no recursion
      {"sub/*/y.log", {"sub/deep/y.log"}},
      {"a.log", {"a.log"}},
      {"missing.log", {}},
      {"nodir/*.log", {}},
      {"links/*/x.log", {"links/dir/x.log"}},                       // a linked directory is entered
      {"links/*.log", {"links/dangling.log", "links/file.log"}},  // links are listed, dangling ones too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto got = Glob(d + c.pattern);
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(d + w);
    EXPECT_EQ(*got, want);
  }
  // A malformed pattern must come back as an error, unlike missing.log above, which is a success
  // with an empty list. The cases are an unclosed class, a trailing backslash, an empty class, a
  // range with no end and a negated class with nothing in it.
  for (const char* bad : {"[a", "a\\", "[]", "[a-].log", "[^].log"}) {
    SCOPED_TRACE(bad);
    auto got = Glob(d + bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "syntax error in pattern");
  }
}

TEST(GlobTest, MatchIsOnTheWholePathAndStarStopsAtSlash) {
  const struct {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"/var/log/*.log", "/var/log/a.log", true},
      {"/var/log/*.log", "/var/log/sub/a.log", false},
      {"*.log", "/var/log/a.log", false},
      {"/var/*/a.log", "/var/log/a.log", true},
      {"/var/log/a.lo?", "/var/log/a.log", true},
  };
  for (const auto& c : cases) {
    // Two results are nested here: whether the pattern parsed, and inside that whether the path
    // matched. The check after the loop looks at the outer one.
    auto got = Match(c.pattern, c.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.pattern << " " << c.path;
  }
  EXPECT_FALSE(Match("[", "/x"));
}

// What counts is the text after the last dot of the base name: "app.log.1" ends in "1", the dot of
// "/d.gz/noext" belongs to a directory, and "/d/gz" has no dot.
TEST(SuffixTest, ArchiveSuffixesAreSkippedCaseInsensitively) {
  const struct {
    const char* path;
    bool skip;
  } cases[] = {
      {"/d/app.log.gz", true}, {"/d/core.o", true},   {"/d/img.ISO", true},  {"/d/a.Bz2", true},
      {"/d/a.zip", true},      {"/d/a.exe", true},    {"/d/a.rar", true},    {"/d/a.rpm", true},
      {"/d/a.vdi", true},      {"/d/a.vm", true},     {"/d/a.bz", true},     {"/d/app.log.1", false},
      {"/d/app.tar", false},   {"/d/app.xz", false},  {"/d/app.log", false}, {"/d/noext", false},
      {"/d.gz/noext", false},  {"/d/gz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSkipFileBySuffix(c.path), c.skip) << c.path;
}

TEST(FilePathWrapperTest, OrderingTableWithFallbacks) {
  testing::TempDir dir;
  // Glob order: /a/2.log, /b/1.log, /c/3.log.
  const std::string a = dir.Write("a/2.log", "xx\n").string();    // size 3
  const std::string b = dir.Write("b/1.log", "x\n").string();     // size 2
  const std::string c = dir.Write("c/3.log", "xxxx\n").string();  // size 5
  // Ascending by time the order is c, a, b, while by size and by base name it is b, a, c. A key
  // that falls back to modify_time therefore gives a visibly different list.
  SetMtime(a, 2000);
  SetMtime(b, 3000);
  SetMtime(c, 1000);
  struct Case {
    const char* by;
    const char* order;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"lexical", "incr", {b, a, c}},  // base names, not whole paths
      {"lexical", "desc", {c, a, b}},
      {"file_size", "incr", {b, a, c}},
      {"file_size", "desc", {c, a, b}},
      {"modify_time", "incr", {c, a, b}},
      {"modify_time", "desc", {b, a, c}},
      {"size", "incr", {c, a, b}},      // invalid key: modify_time
      {"", "", {c, a, b}},              // empty: modify_time, incr
      {"lexical", "DESC", {b, a, c}},   // invalid order: incr
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.by) + "/" + cs.order);
    FilePathWrapper w(cs.by, cs.order);
    for (const auto& p : {a, b, c}) ASSERT_TRUE(w.Add(p));
    w.Sort();
    std::vector<std::string> got;
    for (const auto& j : w.Jobs()) got.push_back(j.Path);
    EXPECT_EQ(got, cs.want);
  }
  // The accessors return the values in force after the fallback, not the arguments.
  EXPECT_EQ(FilePathWrapper("bogus", "bogus").orderBy(), "modify_time");
  EXPECT_EQ(FilePathWrapper("bogus", "bogus").order(), "incr");
}

TEST(FilePathWrapperTest, EqualKeysKeepGlobOrderAndJobsCarryListedSizes) {
  testing::TempDir dir;
  std::vector<std::string> paths;
  // Written in reverse name order with one shared time, so a tie broken by name would show. "desc"
  // must keep the order of adding too; reversing an ascending result would give a, m, z.
  for (const char* n : {"z.log", "m.log", "a.log"}) {
    paths.push_back(dir.Write(n, "12345\n").string());
    SetMtime(paths.back(), 5000);
  }
  for (const char* order : {"incr", "desc"}) {
    FilePathWrapper w("modify_time", order);
    for (const auto& p : paths) ASSERT_TRUE(w.Add(p));
    w.Sort();
    const auto jobs = w.Jobs();
    ASSERT_EQ(jobs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(jobs[i].Path, paths[i]) << order;
      EXPECT_EQ(jobs[i].Limit, 6);
    }
  }
  FilePathWrapper w("lexical", "incr");
  EXPECT_FALSE(w.Add(dir.str() + "/missing"));
}

}  // namespace
}  // namespace ferrow::utils::files
