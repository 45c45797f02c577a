// A process that exports its offsets continuously is killed with SIGKILL at
// random moments: every time the offset file is complete, parses, and never
// goes back to an older state than one already on disk.

#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "offset/heapoffset/offsets_map.h"
#include "offset/meta.h"
#include "offset/offset_file.h"
#include "testing/temp_dir.h"

namespace ferrow::heapoffset {
namespace {

constexpr int kFiles = 500;

std::string Restorable(int files) {
  std::string out = "{";
  for (int i = 0; i < files; ++i) {
    out += fmt::format("\"/var/log/app/{}.log\":{{\"Offsets\":[{{\"Start\":0,\"End\":{}}},{{\"Start\":{},\"End\":{}}}],"
                       "\"Latest\":{},\"CurrentMax\":{},\"Size\":0,\"Fname\":\"/var/log/app/{}.log\",\"Inode\":\"\","
                       "\"LastUpdated\":\"2024-01-01T00:00:00Z\"}},",
                       i, 100, 200, 300, 100, 300, i);
  }
  out.back() = '}';
  out += "\nfname\n";
  return out;
}

struct Check {
  bool ok = false;
  int64_t latest = -1;  // Latest of the file the child keeps extending
  std::string why;
};

Check Verify(const std::string& path) {
  Check c;
  std::string content = testing::TempDir::Read(path);
  auto parts = offset::SplitOffsetFile(content);
  if (parts.index_type != "fname" || !content.ends_with("\n")) {
    c.why = "index type line missing";
    return c;
  }
  int members = 0;
  Status st = offset::ForEachMember(parts.object, [&](const std::string& key, const nlohmann::json& v) {
    ++members;
    if (key == "/var/log/app/0.log") c.latest = v.at("Latest").get<int64_t>();
  });
  if (!st.ok() || members != kFiles) {
    c.why = fmt::format("decode: {} members: {}", st.ok() ? "ok" : st.error().text(), members);
    return c;
  }
  c.ok = true;
  return c;
}

TEST(OffsetFileCrash, SigkillNeverLeavesABrokenFile) {
  testing::TempDir dir;
  const std::string path = (dir / "offset.json").string();
  dir.Write("offset.json", Restorable(kFiles));
  std::mt19937 rng(2024);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  int64_t seen = 0;
  int kills = 0;
  for (; kills < 60 && std::chrono::steady_clock::now() < deadline; ++kills) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // Child: restore the last state, then keep extending one file and exporting.
      const std::string file = "/var/log/app/0.log";
      const auto latest = offset::ParseLatestMap(testing::TempDir::Read(path), "fname");
      auto m = LoadOffsetsFromFile("crash", path, (dir / "file.sent").string(), "fname", 3, &latest);
      if (!latest.contains(file)) ::_exit(3);
      offset::Offset range;
      range.Name = offset::MakeIndexKey(file);
      for (int64_t end = latest.at(file);; end += 10) {
        range.Start = end;
        range.End = end + 10;
        m->UpdateOffsetRecords(std::span<const offset::Offset>(&range, 1));
        m->ExportOffsetsMap();
        if (ready[1] >= 0) {
          (void)!::write(ready[1], "x", 1);
          ::close(ready[1]);
          ready[1] = -1;
        }
      }
    }
    // Kill at a random moment once the child exports (or has had ample time to).
    ::close(ready[1]);
    struct pollfd pfd {ready[0], POLLIN, 0};
    ::poll(&pfd, 1, 30000);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    Check c = Verify(path);
    ASSERT_TRUE(c.ok) << "after kill " << kills << ": " << c.why;
    ASSERT_GE(c.latest, seen) << "after kill " << kills;
    seen = c.latest;
  }
  EXPECT_GE(kills, 5);
  EXPECT_GT(seen, 100);  // the children made progress
}

}  // namespace
}  // namespace ferrow::heapoffset
