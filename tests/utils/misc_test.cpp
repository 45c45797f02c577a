/*
 * Checks four groups of helpers: the proxy taken from the environment, UUID generation, free disk
 * space and the CPU limit. The proxy test rewrites environment variables of the whole test process
 * and leaves both unset at the end. The CPU test confines its change to short-lived threads, so
 * later tests keep their processors.
 */
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "utils/cpu.h"
#include "utils/disk/free_space.h"
#include "utils/proxy.h"
#include "utils/uuid.h"

namespace ferrow {
namespace {

TEST(EnvironmentProxyFor, AddsUpperCaseHttpProxyOnlyWhereLibcurlLeavesItOut) {
  struct Case {
    const char* name;
    const char* lower;  // http_proxy, null: unset
    const char* upper;  // HTTP_PROXY
    const char* url;
    std::string want;
  };
  const Case cases[] = {
      {"upper only", nullptr, "http://up:3128", "http://r.example/ferrow", "http://up:3128"},
      {"scheme in any case", nullptr, "http://up:3128", "HTTP://r.example/ferrow", "http://up:3128"},
      {"lower first", "http://low:3128", "http://up:3128", "http://r.example/ferrow", ""},
      {"empty lower counts as unset", "", "http://up:3128", "http://r.example/ferrow", "http://up:3128"},
      {"https is libcurl's", nullptr, "http://up:3128", "https://r.example/ferrow", ""},
      {"none set", nullptr, nullptr, "http://r.example/ferrow", ""},
  };
  for (const auto& c : cases) {
    // Null removes the variable while "" sets it to an empty value; the case with an empty
    // lower-case variable depends on that difference.
    auto set = [](const char* name, const char* value) {
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    };
    set("http_proxy", c.lower);
    set("HTTP_PROXY", c.upper);
    // An empty result means there is nothing for the caller to add: either libcurl reads the
    // variable itself or no proxy is set.
    EXPECT_EQ(utils::EnvironmentProxyFor(c.url), c.want) << c.name;
  }
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
}

TEST(GenerateUUID, IsATimeBasedCanonicalLowerCaseUuid) {
  // The third group must start with 1, the version, and the fourth with 8, 9, a or b, the RFC
  // variant bits 10xx.
  const std::regex canonical("^[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = utils::GenerateUUID();
    ASSERT_TRUE(std::regex_match(id, canonical)) << id;
    ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(GetFreeSpaceB, IsTheSpaceAvailableToUsersOfTheWorkingDirectory) {
  auto free = utils::disk::GetFreeSpaceB();
  ASSERT_TRUE(free.ok()) << free.error().text();
  struct statvfs st {};
  ASSERT_EQ(::statvfs(".", &st), 0);
  // statvfs counts blocks in units of f_frsize, and the cast keeps the product in 64 bits.
  const uint64_t total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  EXPECT_GT(*free, 0u);
  EXPECT_LE(*free, total);
}

}  // namespace
}  // namespace ferrow

namespace ferrow::utils {
namespace {

TEST(LimitCpus, KeepsTheFirstProcessorsOfTheMaskForNewThreads) {
  // Runs on a thread of its own: the limit applies to the calling thread.
  std::thread([] {
    const int before = AvailableCpus();
    // A failed ASSERT inside a lambda leaves just that lambda, so the join at the end still runs.
    ASSERT_GE(before, 1);
    // Zero and negative limits are refused before the mask is narrowed.
    EXPECT_FALSE(LimitCpus(0).ok());
    EXPECT_FALSE(LimitCpus(-2).ok());
    ASSERT_TRUE(LimitCpus(1).ok());
    EXPECT_EQ(WorkerThreads(), 1);
    std::thread([] { EXPECT_EQ(AvailableCpus(), 1) << "new threads inherit the limit"; }).join();
    // A limit above the mask keeps the whole (now single-processor) mask.
    ASSERT_TRUE(LimitCpus(before + 4).ok());
    EXPECT_EQ(AvailableCpus(), 1);
    EXPECT_EQ(WorkerThreads(), 1);
  }).join();
}

}  // namespace
}  // namespace ferrow::utils
