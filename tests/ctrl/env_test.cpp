// `ferrow env` as an operator runs it, against a real ferrow-receiver.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "../output/receiver_process.h"
#include "run.h"
#include "testing/temp_dir.h"

namespace ferrow::ctrl {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory and its own receiver, so the request count starts afresh. The
// program is copied into bin because its log is expected in bin/log beside it, while work is the
// directory it is started in.
class EnvCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "work");
    fs::copy_file(FERROW_BIN, dir_ / "bin/ferrow");
  }
  // The receiver knows only app1, so the first source fails and the second passes. This order
  // matters: it shows whether checking goes on after a failure.
  void WriteConf(bool debug) const {
    nlohmann::json source1 = {{"app_id", "nope"}, {"file_patterns", {(dir_ / "data/a/*.log").string()}}};
    nlohmann::json source2 = {{"app_id", "app1"}, {"file_patterns", {(dir_ / "data/b/*.log").string()}}};
    nlohmann::json conf = {{"push_url", receiver_.Url("")}, {"debug", debug}, {"datasource", {source1, source2}}};
    dir_.Write("work/conf/daemon.json", conf.dump());
  }
  testing::RunResult Env() const { return testing::Run(dir_ / "bin/ferrow", {"env"}, dir_ / "work"); }
  // Asks the receiver how many app id checks reached it, which shows what was really sent,
  // whatever the program printed.
  int64_t CheckRequests() const { return receiver_.Stats()["check_appid"].get<int64_t>(); }

  ferrow::testing::TempDir dir_;
  ferrow::testing::ReceiverProcess receiver_{FERROW_RECEIVER_BIN, {"--appids", "app1"}};
};

// One request for two sources proves that the second was never checked.
TEST_F(EnvCommand, FirstFailureEndsWithStatus1) {
  WriteConf(false);
  const auto r = Env();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("App_id validation failed, please check the relationship between push_url and app_id! "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("app_id [app1] ok"), std::string::npos) << r.out;
  EXPECT_EQ(CheckRequests(), 1);
}

// With debug on the failure is still printed and logged, but both sources are checked and the exit
// status is 0.
TEST_F(EnvCommand, DebugChecksEverySourceAndPasses) {
  WriteConf(true);
  const auto r = Env();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("App_id validation failed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("app_id [app1] ok"), std::string::npos) << r.out;
  EXPECT_EQ(CheckRequests(), 2);
  EXPECT_NE(ferrow::testing::TempDir::Read(dir_ / "bin/log/ferrow.log")
                .find("check appid failed, start with config debugging..."),
            std::string::npos);
}

// WriteConf is deliberately not called; a missing configuration ends with status 0 and sends no
// request.
TEST_F(EnvCommand, NoConfigurationEndsNormally) {
  const auto r = Env();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(ferrow::testing::TempDir::Read(dir_ / "bin/log/ferrow.log").find("Configuration empty, exit."),
            std::string::npos);
  EXPECT_EQ(CheckRequests(), 0);
}

}  // namespace
}  // namespace ferrow::ctrl
