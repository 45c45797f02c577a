// `reset` through a real terminal and with --yes, against a running service.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "integration_process/service.h"
#include "terminal.h"

namespace ferrow::tools_test {
namespace {

namespace fs = std::filesystem;
using integration_process::Installation;
using integration_process::WaitFor;

bool Has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }
// Values of 1 and below count as not alive and are never passed on as a process id.
bool Alive(int64_t pid) { return pid > 1 && ctrl::testing::Alive(static_cast<pid_t>(pid)); }

// Compared as one unbroken line; Terminal::Screen joins wrapped lines, so the width of the pane
// does not matter.
constexpr const char* kQuestion =
    "Resetting will delete the location records of previously read data, please confirm whether to reset.(y/n)";

class Reset : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const char* role : {"ferrow", "command", "daemon", "transporter"}) {
        std::cerr << "---- " << role << ".log\n" << in_.Log(role) << "\n";
      }
    }
  }
  // The directory that reset is expected to delete for a source; its offset.json holds the read
  // positions.
  fs::path Meta(const std::string& id = "app1") const { return in_.runtime() / "meta" / id; }
  std::string Command(const std::string& args) const { return in_.exe().string() + " " + args; }

  // Starts the service and waits until `n` events were delivered and the
  // offset file records them.
  void StartDelivering(int64_t n) {
    in_.Append("a.log", 0, n);
    const auto r = in_.Ferrow({"start"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(in_.WaitServiceUp());
    ASSERT_TRUE(WaitFor([&] { return in_.Accepted() == n; })) << in_.receiver().Stats().dump();
    // Delivery can run ahead of the record on disk. Without this second wait a test could reset
    // before there is anything to delete.
    ASSERT_TRUE(WaitFor([&] { return Has(ferrow::testing::TempDir::Read(Meta() / "offset.json"), "a.log"); }));
  }

  Installation in_;
};

// y and YES proceed: the stop runs and the meta directories named in the
// question are gone.
class ResetConfirmed : public Reset, public ::testing::WithParamInterface<const char*> {};

// No service is started here, so the stop step finds no process and says so. Reset must still go
// on and delete both directories.
TEST_P(ResetConfirmed, AnswerProceedsAndDeletesEveryMetaDirectory) {
  in_.WriteConf({{"datasource",
                  {{{"app_id", "app1"}, {"type", "file"}, {"file_patterns", {(in_.logs() / "*.log").string()}}},
                   {{"app_id", "app2"}, {"type", "file"}, {"file_patterns", {(in_.logs() / "*.txt").string()}}}}}});
  // Written by hand because no transporter runs to create them.
  for (const char* id : {"app1", "app2"}) {
    fs::create_directories(Meta(id));
    std::ofstream(Meta(id) / "offset.json") << "{}\nfname\n";
  }
  Terminal term(Command("reset"), in_.work());
  ASSERT_TRUE(term.WaitFor(kQuestion)) << term.Screen();
  // Taken before the answer is typed, so the two paths must have been shown along with the
  // question.
  const std::string asked = term.Screen();
  EXPECT_TRUE(Has(asked, Meta("app1").string())) << asked;
  EXPECT_TRUE(Has(asked, Meta("app2").string())) << asked;
  term.Type(GetParam());
  // The pane's shell prints this marker after the command has ended, so the exit status and the
  // deletions can be checked from here on.
  ASSERT_TRUE(term.WaitFor("[exit ")) << term.Screen();
  EXPECT_EQ(term.ExitStatus(), 0) << term.Screen();
  EXPECT_TRUE(Has(term.Screen(), "ferrow pid not found")) << "the stop procedure ran";
  EXPECT_FALSE(fs::exists(Meta("app1")));
  EXPECT_FALSE(fs::exists(Meta("app2")));
  const std::string log = in_.Log("ferrow");
  EXPECT_TRUE(Has(log, "ferrow stoped, deleting records...")) << log;
  EXPECT_TRUE(Has(log, "remove meta records path " + Meta("app1").string())) << log;
  EXPECT_TRUE(Has(log, "reset success.")) << log;
  EXPECT_TRUE(Has(log, "exited.")) << log;
}

// The answer itself becomes the last part of the test name, which works as long as it is made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Answers, ResetConfirmed, ::testing::Values("y", "YES"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(Reset, InvalidAnswerIsAskedAgainAndNoLeavesServiceAndRecords) {
  in_.WriteConf();
  StartDelivering(200);
  // Both process ids are read before reset runs, to check afterwards that the same processes are
  // still there.
  const int64_t daemon = in_.Number("ferrow.pid");
  const int64_t transporter = in_.Number("transporter.pid");

  Terminal term(Command("reset"), in_.work());
  ASSERT_TRUE(term.WaitFor(kQuestion)) << term.Screen();
  term.Type("maybe");
  ASSERT_TRUE(term.WaitFor("Invalid parameter.")) << term.Screen();
  // The first question is still on the screen, so a second occurrence is what proves that it was
  // asked again.
  ASSERT_TRUE(term.WaitFor(kQuestion, 2)) << term.Screen();
  term.Type("No");
  ASSERT_TRUE(term.WaitFor("[exit ")) << term.Screen();
  EXPECT_EQ(term.ExitStatus(), 0) << term.Screen();
  // The refusal must end the command before the stop step; exit code 0 shows that answering no is
  // not an error.
  EXPECT_FALSE(Has(term.Screen(), "stopping")) << term.Screen();
  EXPECT_TRUE(Alive(daemon));
  EXPECT_TRUE(Alive(transporter));
  EXPECT_TRUE(fs::exists(Meta() / "offset.json"));
  // Reset left the service running, so the test has to stop it.
  EXPECT_EQ(in_.Ferrow({"stop"}).exit_code, 0);
}

TEST_F(Reset, YesStopsAndDeletesWithoutRestarting) {
  in_.WriteConf();
  StartDelivering(200);
  const int64_t daemon = in_.Number("ferrow.pid");
  const int64_t transporter = in_.Number("transporter.pid");
  // With --yes no question is asked, so the command needs no terminal and runs directly.
  const auto r = in_.Ferrow({"reset", "--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(Alive(daemon));
  EXPECT_FALSE(Alive(transporter));
  EXPECT_FALSE(fs::exists(Meta()));
  // Daemon and transporter are dead by now; a pid file here would mean that a new daemon had been
  // started.
  EXPECT_FALSE(fs::exists(in_.runtime() / "ferrow.pid")) << "not started again";
}

TEST_F(Reset, YesRestartStartsAgainAndEverythingIsReadFromTheStart) {
  in_.WriteConf();
  StartDelivering(300);
  // Kept to tell the new daemon from the old one. The receiver runs on through the reset and keeps
  // counting, so reading the same 300 events again brings its total to 600.
  const int64_t daemon = in_.Number("ferrow.pid");
  const auto r = in_.Ferrow({"reset", "--yes", "--restart"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "start daemon success")) << r.out;
  ASSERT_TRUE(in_.WaitServiceUp());
  EXPECT_NE(in_.Number("ferrow.pid"), daemon);
  // The new transporter found no offset file: the file is delivered again.
  EXPECT_TRUE(WaitFor([&] { return in_.Accepted() == 600; })) << in_.receiver().Stats().dump();
  EXPECT_EQ(in_.Ferrow({"stop"}).exit_code, 0);
}

// Names that would put the deletion outside the meta base, and a meta
// directory that is a symbolic link: refused before anything is stopped,
// either by the configuration loader (ids that are not one folder name) or
// by reset itself.
struct Unsafe {
  const char* name;
  // Merged over an ordinary file source, so a case names just the keys it sets, such as app_id or
  // meta_name.
  nlohmann::json source;
  // When set, the source's meta directory is made a link to a directory outside the meta base.
  bool symlink = false;
  // The message expected in the output. The default is reset's own refusal; cases stopped earlier,
  // while the configuration is loaded, give kLoadRefusal instead.
  const char* refusal = "reset refused, nothing was stopped or deleted";
};

constexpr const char* kLoadRefusal = "cannot name the folder of the offset files";

class ResetRefuses : public Reset, public ::testing::WithParamInterface<Unsafe> {};

// A source with a harmless id stands before the bad one. Its records must survive too, which shows
// that all sources are checked before the first deletion.
TEST_P(ResetRefuses, BeforeStoppingOrDeletingAnything) {
  nlohmann::json ds = {{"type", "file"}, {"file_patterns", {(in_.logs() / "*.log").string()}}};
  ds.update(GetParam().source);
  in_.WriteConf({{"datasource", {{{"app_id", "safe"}, {"type", "file"}}, ds}}});
  fs::create_directories(Meta("safe"));
  std::ofstream(Meta("safe") / "offset.json") << "{}\n";
  // Stands for data that does not belong to ferrow. In the symlink case, deleting through the link
  // would remove the file "keep".
  const fs::path outside = in_.dir() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "x";
  // For the id "linked" this makes meta/linked point to `outside`.
  if (GetParam().symlink) fs::create_directory_symlink(outside, Meta(ds.value("app_id", "")));

  const auto r = in_.Ferrow({"reset", "--yes"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, GetParam().refusal)) << r.out;
  // No service runs in this test, so an attempted stop would have printed this text.
  EXPECT_FALSE(Has(r.out, "pid not found")) << "no stop was attempted: " << r.out;
  EXPECT_TRUE(fs::exists(Meta("safe") / "offset.json"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // Joined to runtime/meta, an empty id names the meta base itself and ".." names the runtime
  // directory, so these checks look at the places such a deletion would hit.
  EXPECT_TRUE(fs::exists(in_.runtime() / "meta"));
  EXPECT_TRUE(fs::exists(in_.bin() / "ferrow"));
}

// Joined to runtime/meta, "a/../../.." leads to the parent of the runtime directory, and "/"
// replaces the base altogether. EmptyId and SymlinkedMeta keep the default message, as they pass
// the loader and are refused by reset.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResetRefuses,
    ::testing::Values(Unsafe{"DotDot", {{"app_id", ".."}}, false, kLoadRefusal},
                      Unsafe{"DotDotDotDot", {{"app_id", "../.."}}, false, kLoadRefusal},
                      Unsafe{"Root", {{"app_id", "/"}}, false, kLoadRefusal},
                      Unsafe{"Nested", {{"app_id", "a/../../.."}}, false, kLoadRefusal},
                      Unsafe{"EmptyId", {{"app_id", ""}, {"meta_name", ""}}},
                      Unsafe{"MetaNameDotDot", {{"app_id", "ferrow_default_appid"}, {"meta_name", ".."}}, false,
                             kLoadRefusal},
                      Unsafe{"SymlinkedMeta", {{"app_id", "linked"}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Without --yes and without a terminal there is nobody to ask, so reset must fail and keep the
// records instead of assuming an answer.
TEST_F(Reset, WithoutTerminalOrYesNothingChanges) {
  in_.WriteConf();
  fs::create_directories(Meta());
  std::ofstream(Meta() / "offset.json") << "{}\n";
  const auto r = in_.Ferrow({"reset"});  // standard input is /dev/null
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "reset needs a terminal")) << r.out;
  EXPECT_FALSE(Has(r.out, "pid not found")) << r.out;
  EXPECT_TRUE(fs::exists(Meta() / "offset.json"));
}

}  // namespace
}  // namespace ferrow::tools_test
