#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "utils/disk/free_space.h"
#include "utils/uuid.h"

namespace ferrow {
namespace {

TEST(GenerateUUID, IsATimeBasedCanonicalLowerCaseUuid) {
  const std::regex canonical("^[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = utils::GenerateUUID();
    ASSERT_TRUE(std::regex_match(id, canonical)) << id;
    ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(GetFreeSpaceB, IsTheSpaceAvailableToUsersOfTheWorkingDirectory) {
  auto free = disk::GetFreeSpaceB();
  ASSERT_TRUE(free.ok()) << free.error().text();
  struct statvfs st {};
  ASSERT_EQ(::statvfs(".", &st), 0);
  const uint64_t total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  EXPECT_GT(*free, 0u);
  EXPECT_LE(*free, total);
}

}  // namespace
}  // namespace ferrow
