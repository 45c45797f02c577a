// `dev` against ferrow-receiver's /data_debug: good, bad and missing files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "integration_process/service.h"
#include "output/receiver_process.h"

namespace ferrow::tools_test {
namespace {

namespace fs = std::filesystem;
using integration_process::Event;
using integration_process::Installation;
using json = nlohmann::json;
using ctrl::testing::Count;

bool Has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Placed in the sources and in the control password, so that one search at the end of the test
// covers both places it could leak from.
constexpr const char* kSecret = "pw-that-must-not-show";

class Dev : public ::testing::Test {
 protected:
  // The receiver knows the ids good and broken and no others, so lines sent for any other id come
  // back with invalid_appid.
  Dev() : receiver_(FERROW_RECEIVER_BIN, {"--appids", "good,broken"}) {}
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- dev.log\n" << in_.Log("dev");
  }
  json Source(const std::string& app, const std::string& pattern) const {
    return {{"app_id", app}, {"type", "file"}, {"data_type", "qv"}, {"password", kSecret},
            {"file_patterns", {(in_.logs() / pattern).string()}}};
  }
  void Lines(const std::string& file, int64_t first, int64_t n, const std::string& extra = "") const {
    std::ofstream out(in_.logs() / file, std::ios::app);
    out << extra;
    for (int64_t i = first; i < first + n; ++i) out << Event(i) << '\n';
  }

  Installation in_;
  ferrow::testing::ReceiverProcess receiver_;
};

TEST_F(Dev, GoodBadAndMissingFiles) {
  Lines("good.log", 0, 120);  // only the first 50 lines are read
  Lines("good.skip", 0, 5);
  Lines("broken.log", 0, 2, "this is not json\n");
  Lines("stranger.log", 0, 3);  // the receiver does not know this app id
  // The pattern good.* matches good.skip as well, so that file is left out through ignore_files
  // and not because the pattern misses it.
  json good = Source("good", "good.*");
  good["ignore_files"] = {(in_.logs() / "*.skip").string()};
  // The order of the sources matters: "missing" is the fourth entry, which the log check below
  // expects as dataSource[3].
  in_.WriteConf({{"push_url", receiver_.Url("")},
                 {"control_password", kSecret},
                 {"datasource",
                  {good, Source("broken", "broken.log"), Source("stranger", "stranger.log"),
                   Source("missing", "nothing-*.log")}}});

  const auto r = in_.Ferrow({"dev"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string& out = r.out;
  EXPECT_TRUE(Has(out, "Current Version: ")) << out;
  EXPECT_TRUE(Has(out, "== Checking remote server connection ==")) << out;
  EXPECT_TRUE(Has(out, "== Data file detail verification begins ==")) << out;
  EXPECT_TRUE(Has(out, "appid[good] send 50 lines")) << out;
  // The count covers lines read, not lines posted: one line that is not JSON plus two events give
  // 3.
  EXPECT_TRUE(Has(out, "appid[broken] send 3 lines")) << out;
  EXPECT_TRUE(Has(out, "appid[stranger] send 3 lines")) << out;
  EXPECT_FALSE(Has(out, "appid[missing]")) << out;
  const std::string broken = (in_.logs() / "broken.log").string();
  EXPECT_TRUE(Has(out, "file " + broken + ", line 1, error:line is not valid JSON")) << out;
  // Exactly one error line for this file shows that its two valid events were accepted.
  EXPECT_EQ(Count(out, "file " + broken + ", line "), 1) << out;
  const std::string stranger = (in_.logs() / "stranger.log").string();
  for (int line = 1; line <= 3; ++line) {
    EXPECT_TRUE(Has(out, "file " + stranger + ", line " + std::to_string(line) + ", error:{")) << out;
  }
  // Three lines of the unknown app id, each answered with its own error.
  EXPECT_EQ(Count(out, "invalid_appid"), 3) << "the whole answer is the error text: " << out;
  // Both closing lines are expected when errors were found. This one has a comma after "ended", so
  // it cannot satisfy the next check, which needs " ==" right there.
  EXPECT_TRUE(Has(out, "== Data file detail verification has ended, errors detected, please check the log/dev.log "
                       "for error details =="))
      << out;
  EXPECT_TRUE(Has(out, "== Data file detail verification has ended ==")) << out;
  // 50 + 2 (the line that is not JSON is never posted) + 3.
  EXPECT_EQ(receiver_.Stats()["data_debug"], 55);

  const std::string log = in_.Log("dev");
  EXPECT_TRUE(Has(log, "== Data file details begin ==")) << log;
  EXPECT_TRUE(Has(log, "ferrow config dataSource[3] {app_id:missing type:file file_patterns:[")) << log;
  EXPECT_TRUE(Has(log, "datasource has no matched file,skip this appid")) << log;
  EXPECT_TRUE(Has(log, "skip ignore file: " + (in_.logs() / "good.skip").string())) << log;
  EXPECT_TRUE(Has(log, "appid[good] find 0 errors")) << log;
  EXPECT_TRUE(Has(log, "appid[stranger] find 3 errors")) << log;
  // Searches standard output, standard error and both logs together, so a password shown in one of
  // them fails the test.
  EXPECT_FALSE(Has(out + r.err + log + in_.Log("ferrow"), kSecret)) << "a password was printed or logged";
}

// The counterpart without errors: one source, every line accepted, exit code 0 and no mention of
// errors. All 10 lines are posted, as the file stays below the limit of 50.
TEST_F(Dev, AllAcceptedEndsCleanly) {
  Lines("good.log", 0, 10);
  in_.WriteConf({{"push_url", receiver_.Url("")}, {"datasource", {Source("good", "good.log")}}});
  const auto r = in_.Ferrow({"dev"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "appid[good] send 10 lines")) << r.out;
  EXPECT_FALSE(Has(r.out, "errors detected")) << r.out;
  EXPECT_TRUE(Has(r.out, "== Data file detail verification has ended ==")) << r.out;
  EXPECT_EQ(receiver_.Stats()["data_debug"], 10);
}

}  // namespace
}  // namespace ferrow::tools_test
