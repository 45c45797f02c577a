// The service with a parser plugin: the plugin program lives and dies with
// its transporter and leaves nothing behind.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "service.h"

namespace ferrow::integration_process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kGoPlugin = FERROW_GOPLUGIN_BIN;

// Children of `parent`.
std::vector<pid_t> ChildrenOf(int64_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int64_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z") out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(PluginService, PluginEndsWithItsTransporterAndLeavesNothingBehind) {
  if (kGoPlugin.empty()) GTEST_SKIP() << "go is not installed: no Go test plugin (see scripts/install-deps.sh)";
  Installation in;
  // The plugin programs' private directories go below this folder.
  const fs::path tmp = in.dir() / "tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("TMPDIR"); }
  } unset;
  in.WriteConf({{"datasource",
                 {{{"app_id", "app1"},
                   {"data_type", "qv"},
                   {"type", "file"},
                   {"traverse_dir_interval", "200ms"},
                   {"interval_seconds", 1},
                   {"file_patterns", {(in.logs() / "*.log").string()}},
                   {"parser",
                    {{"cmd", kGoPlugin + " echo"},
                     {"split", true},
                     {"hand_shake",
                      {{"protocol_version", 1},
                       {"magic_cookie_key", "FERROW_PLUGIN"},
                       {"magic_cookie_value", "parser"}}}}}}}}});
  in.Append("a.log", 0, 1000);
  const auto started = in.Ferrow({"start"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  ASSERT_TRUE(in.WaitServiceUp());
  ASSERT_TRUE(WaitFor([&] { return in.Accepted() >= 1000; })) << in.receiver().Stats().dump() << in.Log("transporter");

  const int64_t old = in.Number("transporter.pid");
  const auto first = ChildrenOf(old);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(static_cast<pid_t>(old), SIGKILL), 0);
  // The plugin dies with its transporter, and the daemon's new transporter
  // starts a new one.
  EXPECT_TRUE(WaitFor([&] { return !Alive(first[0]); }, 10s));
  int64_t now = -1;
  ASSERT_TRUE(WaitFor([&] {
    now = in.Number("transporter.pid");
    return now > 1 && now != old && ChildrenOf(now).size() == 1;
  }, 30s)) << in.Log("daemon");
  const pid_t second = ChildrenOf(now)[0];
  in.Append("a.log", 1000, 500);
  // Lines delivered before the kill but not yet recorded come again: wait
  // for every line rather than for a count.
  int missing = -1;
  EXPECT_TRUE(WaitFor([&] {
    missing = 0;
    for (int c : in.SeqCounts(1500)) missing += c == 0;
    return missing == 0;
  })) << missing << " missing; " << in.receiver().Stats().dump();

  const auto stopped = in.Ferrow({"stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out;
  EXPECT_FALSE(Alive(second));
  // No plugin directory or socket, the killed transporter's included (swept
  // at the next launch).
  EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
  if (HasFailure()) std::cerr << "---- transporter.log\n" << in.Log("transporter") << "\n";
}

}  // namespace
}  // namespace ferrow::integration_process
