// Runs the built ferrow executable as an operator would.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "run.h"
#include "testing/temp_dir.h"
#include "utils/cpu.h"

namespace ferrow::ctrl {
namespace {

namespace fs = std::filesystem;
using testing::Count;
using testing::RunResult;

// A private installation: a copy of the executable in <tmp>/bin (its runtime/
// and log/ folders are then under <tmp>/bin) and a working directory <tmp>/work.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both folders must exist before the copy and before the first run, which uses the second one
    // as its working directory.
    fs::create_directories(bin_dir());
    fs::create_directories(work_dir());
    fs::copy_file(FERROW_BIN, exe());
  }
  fs::path bin_dir() const { return dir_ / "bin"; }
  fs::path work_dir() const { return dir_ / "work"; }
  fs::path exe() const { return bin_dir() / "ferrow"; }
  fs::path runtime() const { return bin_dir() / "runtime"; }
  fs::path log_file() const { return bin_dir() / "log/ferrow.log"; }

  // Keys in `extra` replace the default ones at the top level, so a test can pass another
  // push_url. The file lands in conf/ under the working directory, where the executable looks for
  // it.
  void WriteConf(nlohmann::json extra = nlohmann::json::object()) const {
    nlohmann::json conf = {{"push_url", "http://127.0.0.1:8991"}};
    conf.update(extra);
    dir_.Write("work/conf/daemon.json", conf.dump());
  }
  RunResult Ferrow(const std::vector<std::string>& args) const { return testing::Run(exe(), args, work_dir()); }
  std::string Log() const { return ferrow::testing::TempDir::Read(log_file()); }

  ferrow::testing::TempDir dir_;
};

// A final newline adds no empty element, while empty lines inside the text are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Code points of a UTF-8 text (a Braille pattern is one column wide).
size_t Columns(const std::string& s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted. The three bytes E2 A0 80
  // thus add one column.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool HasBraille(const std::string& s) {
  // U+2800..U+28FF is E2 A0..A3 xx in UTF-8.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    // The mask drops the two lowest bits, so A0, A1, A2 and A3 all compare equal to A0. The casts
    // are needed because a plain char may be signed, and 0xE2 would then be negative.
    if (static_cast<unsigned char>(s[i]) == 0xE2 && (static_cast<unsigned char>(s[i + 1]) & 0xFC) == 0xA0) return true;
  }
  return false;
}

// Checks the banner framing at the head of `lines`; returns the line after it.
size_t ExpectBanner(const std::vector<std::string>& lines) {
  const std::string rule(56, '=');
  EXPECT_GE(lines.size(), 11u);
  // EXPECT does not stop the function, so a short output has to leave here before lines[10] is
  // read.
  if (lines.size() < 11) return lines.size();
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], rule);
  EXPECT_EQ(lines[2], "");
  for (size_t i = 3; i < 9; ++i) {
    // Indexes 3 to 8 are shown as art rows 1 to 6.
    SCOPED_TRACE("art row " + std::to_string(i - 2));
    EXPECT_EQ(Columns(lines[i]), 56u) << lines[i];
    // The picture stands beside four rows of the letters; the rest is ASCII.
    EXPECT_EQ(HasBraille(lines[i]), i >= 4 && i <= 7) << lines[i];
  }
  EXPECT_EQ(lines[9], "");
  EXPECT_EQ(lines[10], rule);
  return 11;
}

TEST_F(Installed, VersionPrintsBannerAndVersionWithoutAnyConfiguration) {
  const auto r = Ferrow({"version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const auto lines = Lines(r.out);
  const size_t next = ExpectBanner(lines);
  // 11 lines of banner, one empty line and the version line: 13 in all. This must be fatal, since
  // the two lines after the banner are indexed next.
  ASSERT_EQ(lines.size(), next + 2) << r.out;
  EXPECT_EQ(lines[next], "");
  EXPECT_TRUE(std::regex_match(lines[next + 1],
                               std::regex(R"(Current Version:  v\d+\.\d+\.\d+\.\d+-\d{4}-\d{2}-\d{2}-[0-9a-z]+)")))
      << lines[next + 1];
  // Lines() hides whether the text ended in a newline, so that is checked on the raw output.
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(Installed, RootHelpShowsBannerAndSubCommandsInOrder) {
  std::string first;
  // The first element spells out its type, because the empty argument list has to be a vector of
  // strings for the other three to be converted to it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-h"}, {"--help"}, {"help"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    const auto r = Ferrow(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    ExpectBanner(Lines(r.out));
    EXPECT_NE(r.out.find("Usage: ferrow"), std::string::npos) << r.out;
    // An empty help text means that the row holds the name and nothing but spaces after it.
    const std::vector<std::pair<std::string, std::string>> subs = {
        {"start", ""},
        {"stop", "stop ferrow service"},
        {"restart", "restart ferrow service"},
        {"env", "check ferrow environment"},
        {"reset", "reset ferrow service position records"},
        {"version", "print ferrow version"},
        {"progress", "list ferrow progress"},
        {"update", "update ferrow service"},
        {"dev", ""},
    };
    size_t prev = 0;
    for (const auto& [name, help] : subs) {
      // The newlines at both ends make the pattern match a whole row, so "start" cannot be found
      // inside the "restart" row.
      const std::regex row("\n  " + name + " *" + help + "\n");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r.out, m, row)) << name << "\n" << r.out;
      const auto at = static_cast<size_t>(m.position(0));
      // Each search begins again at the start of the output, so a sub-command listed too early is
      // still found and then fails this comparison.
      EXPECT_GT(at, prev) << name << " out of order";
      prev = at;
    }
    // The run without arguments comes first and sets the text that the other three must repeat
    // exactly.
    if (first.empty()) first = r.out;
    EXPECT_EQ(r.out, first) << "every way of asking shows the same help";
  }
}

TEST_F(Installed, StartHelpListsItsFlags) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"help", "start"}, {"start", "--help"}}) {
    SCOPED_TRACE(args[0]);
    const auto r = Ferrow(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Usage: ferrow start"), std::string::npos) << r.out;
    const std::pair<const char*, const char*> flags[] = {{"-t,--type", "Runtime Option, optional"},
                                                         {"--ack", "Start from daemon"},
                                                         {"--dry", "Default false"},
                                                         {"--configfile", "Config File"},
                                                         {"--config", "Config json string"}};
    for (const auto& [flag, help] : flags) {
      // The gap after the flag allows for a value hint. "--config" also begins the --configfile
      // row, but the help text at the end of the pattern tells the two apart.
      EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("\n +") + flag + "[^\n]* " + help + "\n")))
          << flag << "\n" << r.out;
    }
  }
}

TEST_F(Installed, BadCommandLinesFailOnStandardError) {
  // The wanted text is only the part that names the culprit, except for an unknown command, where
  // the full sentence is fixed.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"nosuch"}, "unknown command \"nosuch\" for \"ferrow\""},
      {{"start", "--bogus"}, "--bogus"},
      {{"start", "--type"}, "--type"},
      {{"--bogus"}, "--bogus"},
      {{"help", "nosuch"}, "nosuch"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args.back());
    const auto r = Ferrow(args);
    EXPECT_EQ(r.exit_code, 1);
    // Standard output must stay empty, so that a script reading it never takes an error for a
    // result.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
  }
}

TEST_F(Installed, StartWithUnknownTypePrintsStartHelpAndStartsNothing) {
  WriteConf();
  // An unknown type counts as a request for help and not as an error, hence exit code 0, no
  // version line and no pid file.
  const auto r = Ferrow({"start", "--type", "x"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage: ferrow start"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Current Version"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(runtime() / "ferrow.pid"));
}

TEST_F(Installed, StartWithoutConfigurationEndsCleanly) {
  // A configuration that is absent ends the run with 0; the reason goes to the log as well as to
  // the console.
  const auto r = Ferrow({"start", "--dry"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Current Version: v"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Configuration empty, exit."), std::string::npos) << r.out;
  EXPECT_NE(Log().find("read config from file failed,please check config file format: "), std::string::npos)
      << Log();
}

TEST_F(Installed, StartRemovesTheReplacedExecutable) {
  WriteConf();
  dir_.Write("bin/ferrow.old", "previous build");
  // The unknown type lets the program get as far as removing the old file without starting any
  // process that would have to be stopped.
  const auto r = Ferrow({"start", "--type", "x"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(fs::exists(bin_dir() / "ferrow.old"));
}

TEST_F(Installed, VersionLineOnlyWhereTheOperatorStartsIt) {
  // Every run mode ends early here: the app id check finds no receiver, the
  // transporter finds no runtime/daemon.json, and the daemon cannot record
  // its acknowledgement port because runtime/ is a file.
  WriteConf({{"datasource", {{{"app_id", "app1"}, {"data_type", "qv"}, {"type", "file"},
                              {"file_patterns", {"/nonexistent/*.log"}}}}},
             {"push_url", "http://127.0.0.1:1"}});
  // With a plain file in place of the folder, nothing can be recorded under runtime/, whichever
  // mode is run.
  dir_.Write("bin/runtime", "not a folder");
  // "t" and "transporter" show the version line but "transport" does not, and --ack suppresses it
  // for "t" as well.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"start"}, true},
      {{"start", "--type", "t"}, true},
      {{"start", "--type", "transporter"}, true},
      {{"start", "--type", "transport"}, false},
      {{"start", "--type", "t", "--ack"}, false},
      {{"start", "--type", "d"}, false},
  };
  for (const auto& [args, shown] : cases) {
    // The trace label needs care with short lists: args[2] exists only when a type was given.
    SCOPED_TRACE(args.size() > 2 ? args[2] + (args.size() > 3 ? " --ack" : "") : "(empty)");
    const auto r = Ferrow(args);
    // The exit code is 1 in every mode, so the version line is the only thing that separates the
    // cases.
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out.find("Current Version: v") != std::string::npos, shown) << r.out;
  }
}

TEST_F(Installed, StopWithNothingRunning) {
  WriteConf();
  const auto r = Ferrow({"stop"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("stopping local ferrow... \n"), std::string::npos) << r.out;
  // One message for each of the two processes that stop looks for, the daemon and the transporter.
  // Finding neither is no failure, so the exit code is 0.
  EXPECT_EQ(Count(r.out, "ferrow pid not found"), 2) << r.out;
  EXPECT_EQ(Count(r.out, "stopped."), 0) << r.out;
}

TEST_F(Installed, CommandsWithoutAUsableConfigurationSaySoOnTheConsole) {
  struct Case {
    const char* name;
    const char* file;     // under work/conf; nullptr: no configuration at all
    const char* content;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> shown;  // on standard output
  };
  const std::string broken = "{\"push_url\": \"http://127.0.0.1:8991\",\n \"batch\": }\n";
  // The bracket is never closed, so the position that the parser reports depends on where it gives
  // up. The case therefore asks for "line " without a number.
  const std::string brokenYaml = "push_url: http://127.0.0.1:8991\ndatasource:\n  - app_id: [a\n";
  const Case cases[] = {
      {"start, JSON syntax error", "daemon.json", broken.c_str(), {"start"}, 1,
       {"read config from file failed,please check config file format: ", "daemon.json", "line 2"}},
      {"start --dry, YAML syntax error", "daemon.yaml", brokenYaml.c_str(), {"start", "--dry"}, 1,
       {"read config from file failed,please check config file format: ", "daemon.yaml", "line "}},
      {"stop, JSON syntax error", "daemon.json", broken.c_str(), {"stop"}, 1, {"daemon.json", "line 2"}},
      {"restart, JSON syntax error", "daemon.json", broken.c_str(), {"restart"}, 1, {"daemon.json", "line 2"}},
      {"env, JSON syntax error", "daemon.json", broken.c_str(), {"env"}, 1, {"daemon.json", "line 2"}},
      {"start, none", nullptr, nullptr, {"start", "--dry"}, 0, {"Not Found", "Configuration empty, exit."}},
      {"stop, none", nullptr, nullptr, {"stop"}, 0, {"Not Found", "Configuration empty, exit."}},
      {"env, none", nullptr, nullptr, {"env"}, 0, {"Not Found", "Configuration empty, exit."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the previous one's file; otherwise daemon.json would still lie
    // beside daemon.yaml, or be found where none is expected.
    fs::remove_all(work_dir() / "conf");
    if (c.file != nullptr) dir_.Write(std::string("work/conf/") + c.file, c.content);
    const auto r = Ferrow(c.args);
    // A configuration that cannot be parsed gives 1, one that does not exist gives 0.
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    for (const auto& text : c.shown) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    // Nothing was started or stopped.
    EXPECT_EQ(r.out.find("stopping local ferrow"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(runtime() / "ferrow.pid"));
  }
}

TEST_F(Installed, StopLeavesAnotherProgramWithARecycledPidAlone) {
  WriteConf();
  // A real process of another program takes the place of a daemon whose pid was reused after it
  // ended.
  const pid_t other = testing::Spawn("/bin/sleep", {"300"});
  ASSERT_GT(other, 0);
  dir_.Write("bin/runtime/ferrow.pid", std::to_string(other));
  const auto r = Ferrow({"stop"});
  // Recorded before the clean-up kills the process, and before any expectation, so that the sleep
  // does not outlive a failed test.
  const bool alive = testing::Alive(other);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);

  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("stopping pid: " + std::to_string(other) + "\n"), std::string::npos) << r.out;
  // The recorded pid is reported as stopped and its file is removed, although the process behind
  // it is never signalled: the daemon it stood for is gone.
  EXPECT_NE(r.out.find(std::to_string(other) + " stopped.\n"), std::string::npos) << r.out;
  EXPECT_EQ(Count(r.out, "ferrow pid not found"), 1) << r.out;  // the transporter's
  EXPECT_FALSE(fs::exists(runtime() / "ferrow.pid"));
  EXPECT_TRUE(alive) << "the other program was signalled";
}

TEST_F(Installed, TestOverridesAreLoggedAsWarningsAndOutOfRangeOnesRefused) {
  WriteConf();
  const std::pair<const char*, const char*> vars[] = {
      {"FERROW_TEST_FORCE_STOP_MS", "2000"},      // in effect
      {"FERROW_TEST_STOP_GONE_MS", "5"},          // below 10 ms
      {"FERROW_TEST_PAUSE_MS", "7200000"},        // above 1 h
      {"FERROW_TEST_SUPERVISE_MS", "30s"},        // not a number of milliseconds
  };
  // The variables are set in the test's own environment, which the child process inherits, and are
  // removed right after the run so that no later test picks them up.
  for (const auto& [name, value] : vars) ::setenv(name, value, 1);
  const auto r = Ferrow({"stop"});
  for (const auto& [name, value] : vars) ::unsetenv(name);
  EXPECT_EQ(r.exit_code, 0) << r.out;

  std::vector<nlohmann::json> warnings;
  for (const auto& line : Lines(Log())) {
    // Parsing throws on a line that is not JSON, so this loop also requires a well-formed log.
    auto j = nlohmann::json::parse(line);
    if (j["level"] == "warn" && j["message"].get<std::string>().rfind("test override ", 0) == 0) warnings.push_back(j);
  }
  // One warning for each variable, accepted or refused.
  ASSERT_EQ(warnings.size(), 4u) << Log();
  auto message = [&](const std::string& name) {
    for (const auto& w : warnings) {
      const auto m = w["message"].get<std::string>();
      // The space before and the = after make the name match as a whole.
      if (m.find(" " + name + "=") != std::string::npos) return m;
    }
    return std::string("(none)");
  };
  // 2000 ms is printed as 2s, next to the default of 5m0s that it replaces.
  EXPECT_EQ(message("FERROW_TEST_FORCE_STOP_MS"), "test override FERROW_TEST_FORCE_STOP_MS=2000 in effect: 2s instead of 5m0s");
  for (const char* refused : {"FERROW_TEST_STOP_GONE_MS", "FERROW_TEST_PAUSE_MS", "FERROW_TEST_SUPERVISE_MS"}) {
    SCOPED_TRACE(refused);
    // The accepted range is 10 ms to 1 h: 5 is too small, 7200000 ms is 2 h, and "30s" carries a
    // unit and so is not a whole number.
    EXPECT_NE(message(refused).find(" refused: not a whole number of milliseconds from 10ms to 1h0m0s; "),
              std::string::npos)
        << message(refused);
  }
}

TEST_F(Installed, CpuLimitBelowTheProcessorCountIsAppliedAndLogged) {
  const int cpus = utils::AvailableCpus();
  struct Case {
    int64_t limit;
    bool logged;
  };
  // Zero, the exact processor count and anything above it leave the process as it is, so nothing
  // is logged.
  std::vector<Case> cases = {{0, false}, {cpus, false}, {cpus + 3, false}};
  // With a single processor a limit of 1 equals the count and changes nothing, so the case makes
  // sense only with two or more.
  if (cpus > 1) cases.push_back({1, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // The log is removed before each run, so a line left by an earlier case cannot be mistaken for
    // this one's.
    fs::remove(log_file());
    WriteConf({{"cpu_limit", c.limit}});
    const auto r = Ferrow({"stop"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(Log().find("cpu limit set to: ") != std::string::npos, c.logged) << Log();
    if (c.logged) {
      // The quotes around the message make the number match as a whole: a limit of 1 is not
      // satisfied by 12.
      EXPECT_NE(Log().find("\"cpu limit set to: " + std::to_string(c.limit) + "\""), std::string::npos) << Log();
    }
  }
}

TEST_F(Installed, LogFileIsJsonLinesWithLevelTimeMessage) {
  WriteConf();
  const auto r = Ferrow({"stop"});
  ASSERT_EQ(r.exit_code, 0);
  const auto lines = Lines(Log());
  ASSERT_FALSE(lines.empty());
  bool saw_warning = false;
  for (const auto& line : lines) {
    // ordered_json keeps the keys as they stand in the line. The plain type sorts them, which
    // would put "message" before "time" and hide the real order.
    const auto j = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"level", "time", "message"})) << line;
    // Whole seconds only, followed by Z or a numeric offset; a fraction of a second would fail the
    // match.
    EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
        << line;
    // One matching line anywhere is enough. With nothing running, stop is certain to give this
    // warning, so the loop sees a level other than info at least once.
    saw_warning |= j["level"] == "warn" && j["message"] == "ferrow pid not found";
  }
  EXPECT_TRUE(saw_warning) << Log();
}

}  // namespace
}  // namespace ferrow::ctrl
