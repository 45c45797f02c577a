// `progress` on offset files written by a real transporter and on offset
// files that show the listing's rules.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "integration_process/service.h"

namespace ferrow::tools_test {
namespace {

namespace fs = std::filesystem;
using integration_process::Installation;
using integration_process::WaitFor;
using json = nlohmann::json;

bool Has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

class Progress : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const char* role : {"ferrow", "transporter"}) std::cerr << "---- " << role << ".log\n" << in_.Log(role);
    }
  }
  fs::path OffsetFile(const std::string& id) const { return in_.runtime() / "meta" / id / "offset.json"; }
  void WriteOffsetFile(const std::string& id, const std::string& content) const {
    fs::create_directories(OffsetFile(id).parent_path());
    std::ofstream(OffsetFile(id)) << content;
  }
  // A tracked file's record as the transporter writes it.
  static json Record(const fs::path& file, json offsets, const std::string& updated) {
    return {{"Offsets", std::move(offsets)}, {"Latest", 0},     {"CurrentMax", 0},     {"Size", 0},
            {"Fname", file.string()},        {"Inode", "1_2"}, {"LastUpdated", updated}};
  }
  void FakeRunningTransporter() const {
    fs::create_directories(in_.runtime());
    std::ofstream(in_.runtime() / "transporter.port") << 23456;
  }

  Installation in_;
};

TEST_F(Progress, RealTransporterOffsetFileSharesAndCheckfile) {
  in_.WriteConf();
  const int64_t a = in_.Append("a.log", 0, 300);
  ASSERT_EQ(in_.Ferrow({"start"}).exit_code, 0);
  ASSERT_TRUE(in_.WaitServiceUp());
  ASSERT_TRUE(WaitFor([&] { return in_.Accepted() == 300; }));
  // b.log is written later, so it is the most recently updated file.
  const int64_t b = in_.Append("b.log", 300, 100);
  ASSERT_TRUE(WaitFor([&] { return in_.Accepted() == 400; }));
  const fs::path fa = in_.logs() / "a.log";
  const fs::path fb = in_.logs() / "b.log";
  ASSERT_TRUE(WaitFor([&] {
    const auto r = in_.Ferrow({"progress", "--checkfile", fb.string()});
    return r.out == fb.string() + "\toffset[" + std::to_string(b) + "]\n";
  })) << ferrow::testing::TempDir::Read(OffsetFile("app1"));

  auto r = in_.Ferrow({"progress"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, fa.string() + "\t100.0%\n" + fb.string() + "\t100.0%\n");
  r = in_.Ferrow({"progress", "--checkfile", fa.string()});
  EXPECT_EQ(r.out, fa.string() + "\toffset[" + std::to_string(a) + "]\n");
  r = in_.Ferrow({"progress", "--checkfile", (in_.logs() / "never.log").string()});
  EXPECT_EQ(r.out, "file " + (in_.logs() / "never.log").string() + " not load or not exist");
  EXPECT_EQ(in_.Ferrow({"stop"}).exit_code, 0);
}

TEST_F(Progress, ListingRulesPerSourceInConfigurationOrder) {
  in_.WriteConf({{"datasource",
                  {{{"app_id", "second"}, {"type", "file"}, {"file_patterns", {"/nonexistent/*.log"}}},
                   {{"app_id", "first"}, {"type", "file"}, {"file_patterns", {"/nonexistent/*.log"}}},
                   {{"app_id", "broken"}, {"type", "file"}, {"file_patterns", {"/nonexistent/*.log"}}},
                   {{"app_id", "never_ran"}, {"type", "file"}, {"file_patterns", {"/nonexistent/*.log"}}}}}});
  FakeRunningTransporter();
  const fs::path quarter = in_.logs() / "quarter.log";
  const fs::path shrunk = in_.logs() / "shrunk.log";
  const fs::path gone = in_.logs() / "gone.log";
  const fs::path empty = in_.logs() / "empty-ranges.log";
  std::ofstream(quarter) << std::string(1000, 'x');
  std::ofstream(shrunk) << std::string(100, 'x');
  // Listed oldest update first; a gap counts, a file that shrank exceeds 100,
  // a vanished file is left out unless nothing of it was delivered.
  json second = {
      {quarter.string(), Record(quarter, {{{"Start", 0}, {"End", 200}}, {{"Start", 950}, {"End", 1000}}},
                                "2024-01-01T00:00:03Z")},
      {shrunk.string(), Record(shrunk, {{{"Start", 0}, {"End", 150}}}, "2024-01-01T00:00:01Z")},
      {gone.string(), Record(gone, {{{"Start", 0}, {"End", 10}}}, "2024-01-01T00:00:02Z")},
      {empty.string(), Record(empty, json::array(), "2024-01-01T00:00:04.5Z")},
  };
  WriteOffsetFile("second", second.dump() + "\nfname\n");
  const fs::path one = in_.logs() / "one.log";
  std::ofstream(one) << std::string(1000, 'y');
  WriteOffsetFile("first", json{{one.string(), Record(one, {{{"Start", 0}, {"End", 250}}}, "2024-01-01T00:00:00Z")}}
                                   .dump() +
                               "\nfname\n");
  WriteOffsetFile("broken", R"({"x": {"Offsets": "not a list"}})" "\nfname\n");

  const auto r = in_.Ferrow({"progress"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, shrunk.string() + "\t150.0%\n" + quarter.string() + "\t25.0%\n" + empty.string() + "\t0%\n" +
                       one.string() + "\t25.0%\n");
  const std::string log = in_.Log("ferrow");
  EXPECT_TRUE(Has(log, "unmarshal offset fail: ")) << log;
  EXPECT_TRUE(Has(log, "This PipeLine currently has no consumption.")) << log;
  EXPECT_FALSE(fs::exists(in_.runtime() / "meta" / "never_ran")) << "progress creates nothing";
}

TEST_F(Progress, NoTransporterPortListsNothing) {
  in_.WriteConf();
  const fs::path f = in_.logs() / "a.log";
  WriteOffsetFile("app1", json{{f.string(), Record(f, json::array(), "2024-01-01T00:00:00Z")}}.dump() + "\nfname\n");
  const auto r = in_.Ferrow({"progress"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::string log = in_.Log("ferrow");
  EXPECT_TRUE(Has(log, "read transporter port number from " + (in_.runtime() / "transporter.port").string() +
                           " fail: "))
      << log;
  EXPECT_TRUE(Has(log, "invalid transporter port -1")) << log;
}

}  // namespace
}  // namespace ferrow::tools_test
