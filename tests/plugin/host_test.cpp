// The plugin host against real plugin programs.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <random>
#include <thread>

#include "plugin/command.h"
#include "plugin/handshake.h"
#include "plugin/parser/plugin.h"
#include "plugin/process.h"
#include "plugin_fixture.h"
#include "testing/wait_for.h"

using namespace std::chrono_literals;

namespace ferrow::plugin {
namespace {

using namespace testfix;

// Rows with an empty error must parse; the others must fail with a message that contains the given
// text. The rows set the accepted field count at five to seven: "1|1|unix|/tmp/p" has four fields
// and "1|1|unix|/tmp/p|grpc|||" has eight, and both are unrecognized.
TEST(Handshake, AcceptsTheLauncherLineForms) {
  struct Case {
    std::string line;
    std::string network, address, error;  // error: a part of the message
  };
  const std::vector<Case> cases = {
      {"1|1|unix|/tmp/plugin1|grpc|\n", "unix", "/tmp/plugin1", ""},
      {"1|1|unix|/tmp/plugin1|grpc", "unix", "/tmp/plugin1", ""},
      {"1|1|tcp|127.0.0.1:10000|grpc||newer", "tcp", "127.0.0.1:10000", ""},
      {"1|2|unix|/tmp/p|grpc|", "", "", "Plugin version: 2, Core version: 1"},
      {"2|1|unix|/tmp/p|grpc|", "", "", "core API version"},
      {"1|1|unix|/tmp/p|netrpc|", "", "", "unsupported plugin protocol \"netrpc\""},
      {"1|1|pipe|/tmp/p|grpc|", "", "", "unknown address type"},
      {"1|1|unix||grpc|", "", "", "empty address"},
      {"1|1|unix|/tmp/p|grpc|MIIcert", "", "", "certificate"},
      {"1|1|unix|/tmp/p", "", "", "unrecognized remote plugin message"},
      {"1|1|unix|/tmp/p|grpc|||", "", "", "unrecognized remote plugin message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The 1 is the core's version, which the second field has to match: the row starting 1|2 is
    // refused as plugin version 2 against core version 1.
    auto got = ParseHandshake(c.line, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got->network, c.network);
      EXPECT_EQ(got->address, c.address);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
    }
  }
  // A unix endpoint gets a scheme prefix, a tcp one stays a bare host:port.
  EXPECT_EQ((Endpoint{"unix", "/t/p"}.Target()), "unix:/t/p");
  EXPECT_EQ((Endpoint{"tcp", "127.0.0.1:1"}.Target()), "127.0.0.1:1");
}

TEST(Command, SplitShellOrWholePath) {
  struct Case {
    std::string cmd;
    bool depend_sh, split;
    std::vector<std::string> argv;
  };
  // split wins over depend_sh when both are set. With neither, the whole string is one argument,
  // spaces included, so it names a program whose path contains " --fast". Splitting cuts at every
  // single space and keeps empty pieces: "p  a " gives four arguments, two of them empty.
  const std::vector<Case> cases = {
      {"/opt/p/parser --fast", false, true, {"/opt/p/parser", "--fast"}},
      {"/opt/p/parser --fast", false, false, {"/opt/p/parser --fast"}},
      {"/opt/p/parser --fast", true, false, {"sh", "-c", "/opt/p/parser --fast"}},
      {"/opt/p/parser --fast", true, true, {"/opt/p/parser", "--fast"}},
      {"p  a ", false, true, {"p", "", "a", ""}},
  };
  for (const auto& c : cases) {
    configurations::ParserConfig p;
    p.cmd = c.cmd;
    p.depend_sh = c.depend_sh;
    p.split = c.split;
    EXPECT_EQ(BuildCommand(p).argv, c.argv) << c.cmd;
  }
  // A name with a slash comes back unchanged, though the test creates no such file. For sh only
  // the last letter is compared, because its directory differs between machines.
  EXPECT_EQ(LookPath("/opt/p/parser").value(), "/opt/p/parser");
  EXPECT_EQ(LookPath("sh").value().back(), 'h');
  auto missing = LookPath("no-such-program-ferrow");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "exec: \"no-such-program-ferrow\": executable file not found in $PATH");
}

TEST(ParserPlugin, SeparatorsDefaultOrConfigured) {
  // Empty separators in the config select the built-in ones. Neither plugin here is started, so
  // the getters must work from the settings alone.
  configurations::ParserConfig p;
  parser::Plugin defaults(p, {});
  EXPECT_EQ(defaults.GetSeparator(), "::");
  EXPECT_EQ(defaults.GetIndexSeparator(), "|qv|");
  EXPECT_EQ(defaults.GetBatchSeparator(), std::string_view("\x01", 1));
  p.separator = "##";
  p.index_separator = "=";
  p.batch_separator = "\n";
  parser::Plugin set(p, {});
  EXPECT_EQ(set.GetSeparator(), "##");
  EXPECT_EQ(set.GetIndexSeparator(), "=");
  EXPECT_EQ(set.GetBatchSeparator(), "\n");
}

TEST(ParserPlugin, NoHandShakeOrNoStartLaunchesNothing) {
  testing::TempDir root;
  auto cfg = Parser(kFake + " ok");
  // The fixture fills in a valid handshake; clearing it makes Start fail before any process or
  // directory exists.
  cfg.hand_shake = {};
  parser::Plugin p(cfg, Quick(root));
  auto st = p.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "hand_shake can't be empty");
  sync::CancelToken token;
  // Run on a plugin that never started reports an error and does not launch the program by itself,
  // which the two checks below confirm.
  auto run = p.Run("a|qv|x", token);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message, "parser client is not init");
  EXPECT_TRUE(ChildPids().empty());
  EXPECT_TRUE(Empty(root));
}

// Each start that must fail: the right error, and neither a process nor a
// private directory left behind.
TEST(ParserPlugin, StartFailuresLeaveNothingBehind) {
  struct Case {
    std::string cmd;
    std::string cookie;
    std::string error;
  };
  const std::vector<Case> cases = {
      {kFake + " ok", "wrong", "plugin exited before we could connect"},
      {kFake + " exit", "parser", "plugin exited before we could connect"},
      {kFake + " version2", "parser", "Plugin version: 2, Core version: 1"},
      {kFake + " garbage", "parser", "unrecognized remote plugin message"},
      {kFake + " cert", "parser", "certificate"},
      {kFake + " late", "parser", "timeout while waiting for plugin to start"},
      {"/nonexistent/parser --fast", "parser", "fork/exec /nonexistent/parser: No such file or directory"},
      {"no-such-parser-ferrow", "parser", "executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " cookie " + c.cookie);
    testing::TempDir root;
    auto cfg = Parser(c.cmd);
    // Overrides the fixture's cookie. The first row uses the same "ok" program that starts fine
    // elsewhere, so the wrong cookie value alone makes it exit.
    cfg.hand_shake.magic_cookie_value = c.cookie;
    auto s = Quick(root);
    // Cut from the fixture's 20 s, so that the "late" row runs into the timeout after one second.
    s.start_timeout = 1s;
    parser::Plugin p(cfg, s);
    auto st = p.Start();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find(c.error), std::string::npos) << st.error().message;
    // Checked while p is still alive: the failed Start itself has to reap the child and remove its
    // directory, not the destructor.
    EXPECT_TRUE(ChildPids().empty());
    EXPECT_TRUE(Empty(root));
  }
}

// Every accepted form of the handshake, tcp, and a program that floods both
// pipes: answers arrive, and Stop leaves nothing behind.
TEST(ParserPlugin, ServesOverEveryHandshakeForm) {
  for (const std::string mode : {"ok", "fields5", "fields7", "tcp", "flood"}) {
    SCOPED_TRACE(mode);
    testing::TempDir root;
    parser::Plugin p(Parser(kFake + " " + mode), Quick(root));
    ASSERT_TRUE(p.Start().ok());
    EXPECT_EQ(ChildPids().size(), 1u);
    sync::CancelToken token;
    // Several calls go through one running program, so a reply must leave the connection usable
    // for the next.
    for (int i = 0; i < 3; ++i) {
      // An entry is a source name, the index separator and the payload; entries are joined by
      // "::". The program answers with the payloads alone, in the same order, hence "x::y".
      auto got = p.Run("a.log|qv|x::a.log|qv|y", token);
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got->view(), "x::y");
    }
    p.Stop();
    // A second Stop must be harmless.
    p.Stop();
    EXPECT_TRUE(ChildPids().empty());
    EXPECT_TRUE(Empty(root));
  }
}

// A call the program never answers can end in three ways, tried in turn: the parse timeout on p,
// then a cancelled token and finally a Stop from another thread, both on q.
TEST(ParserPlugin, DeadlineTokenAndStopEndAHungCall) {
  testing::TempDir root;
  auto s = Quick(root);
  s.parse_timeout = 200ms;
  parser::Plugin p(Parser(kFake + " hang"), s);
  ASSERT_TRUE(p.Start().ok());

  sync::CancelToken token;
  auto got = p.Run("a|qv|x", token);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("rpc error: code = DeadlineExceeded"), std::string::npos) << got.error().message;
  // A timeout must stay distinguishable from a cancellation by the caller, so it may not carry the
  // cancelled kind.
  EXPECT_FALSE(got.error().Is(ErrorKind::kCancelled));

  // With a minute to go, the timeout can't be what ends the next two calls.
  s.parse_timeout = 60s;
  parser::Plugin q(Parser(kFake + " hang"), s);
  ASSERT_TRUE(q.Start().ok());
  std::thread canceller([&] {
    // The pause gives Run time to be waiting inside the call before the token is cancelled.
    std::this_thread::sleep_for(100ms);
    token.Cancel();
  });
  got = q.Run("a|qv|x", token);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrorKind::kCancelled)) << got.error().message;

  // The first token is already cancelled and would end the call by itself; with a new one only
  // Stop can.
  sync::CancelToken fresh;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    q.Stop();
  });
  const auto start = std::chrono::steady_clock::now();
  got = q.Run("a|qv|x", fresh);
  stopper.join();
  ASSERT_FALSE(got.ok());
  // Far below the 60 s parse timeout, so a pass shows that Stop released the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  p.Stop();
  EXPECT_TRUE(ChildPids().empty());
  EXPECT_TRUE(Empty(root));
}

// Stop has to give the program its full grace period before killing it. The lower bound sits 100
// ms under stop_wait to leave room for timer slack.
TEST(ParserPlugin, ProgramIgnoringShutdownIsKilled) {
  testing::TempDir root;
  parser::Plugin p(Parser(kFake + " noshutdown"), Quick(root));
  ASSERT_TRUE(p.Start().ok());
  const auto start = std::chrono::steady_clock::now();
  p.Stop();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);  // stop_wait is 500 ms
  EXPECT_TRUE(ChildPids().empty());
  EXPECT_TRUE(Empty(root));
}

TEST(ParserPlugin, KillAllEndsEveryProgram) {
  testing::TempDir root;
  parser::Plugin a(Parser(kFake + " ok"), Quick(root));
  parser::Plugin b(Parser(kFake + " tcp"), Quick(root));
  ASSERT_TRUE(a.Start().ok());
  ASSERT_TRUE(b.Start().ok());
  KillAll();
  sync::CancelToken token;
  // ChildPids also counts children that have exited but are not yet reaped, so the test polls
  // until both are gone instead of checking once.
  EXPECT_TRUE(testing::WaitFor([&] { return ChildPids().empty(); }));
}

// --- The Go plugin, written with go-plugin as parser authors do.

// Batches from a few bytes to megabytes (answers arrive in many pieces), any
// byte values: every answer is byte-exact and padded, and stays intact while
// later calls reuse the buffers of answers no longer referenced.
TEST(GoPlugin, EchoesBatchesOfAnySizeByteExact) {
  SKIP_WITHOUT_GO();
  testing::TempDir root;
  parser::Plugin p(Parser(kGo + " echo"), Quick(root));
  ASSERT_TRUE(p.Start().ok());
  sync::CancelToken token;
  // The fixed seed gives the same batches on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Pairs each expected text with its answer. Rounds 0, 2 and 4 (1 byte, 3 MiB, 150 KiB) hold on
  // to their answers; the other rounds store an empty Bytes, which gives up the reference.
  std::vector<std::pair<std::string, Bytes>> kept;
  // Sizes count payload bytes only, without prefixes and separators. Small and large ones
  // alternate so that later answers differ in size from earlier ones.
  for (size_t bytes : {size_t{1}, size_t{200} << 10, size_t{3} << 20, size_t{10}, size_t{150} << 10, size_t{3} << 20}) {
    std::string batch, want;
    for (size_t made = 0; made < bytes;) {
      // Lines are 1 to 2000 bytes long, and the last is cut to what is left, so the payload adds
      // up to exactly `bytes`.
      std::string line(std::min<size_t>(bytes - made, 1 + rng() % 2000), '\0');
      for (auto& c : line) {
        c = static_cast<char>(rng() % 256);
        if (c == ':') c = '\xff';  // no separator inside a line
      }
      made += line.size();
      // Both strings get the separator at the same places, so `want` is the batch without its
      // "a.log|qv|" prefixes.
      if (!batch.empty()) {
        batch += "::";
        want += "::";
      }
      batch += "a.log|qv|" + line;
      want += line;
    }
    auto got = p.Run(batch, token);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_TRUE(got->padded());
    ASSERT_EQ(got->view(), want) << bytes;
    // Keep every other answer referenced, drop the rest.
    kept.emplace_back(want, kept.size() % 2 == 0 ? *got : Bytes());
  }
  // Runs after all calls are done: a kept answer whose buffer had been reused too early would
  // differ from its text here.
  for (const auto& [want, answer] : kept) {
    if (!answer.empty()) {
      EXPECT_EQ(answer.view(), want);
    }
  }
  p.Stop();
}

TEST(GoPlugin, ParsesAndSplitsEntriesThroughSplitOrShell) {
  SKIP_WITHOUT_GO();
  for (bool shell : {false, true}) {
    SCOPED_TRACE(shell ? "sh -c" : "split");
    testing::TempDir root;
    auto cfg = Parser(kGo + " parse");
    // split takes precedence over depend_sh, so it has to be off for the command to go through the
    // shell.
    cfg.split = !shell;
    cfg.depend_sh = shell;
    parser::Plugin p(cfg, Quick(root));
    ASSERT_TRUE(p.Start().ok());
    sync::CancelToken token;
    auto got = p.Run(R"(a.log|qv|{"users":["u1","u2"],"seq":7}::b.log|qv|{"users":["u3"],"seq":8})", token);
    ASSERT_TRUE(got.ok()) << got.error().message;
    const std::string ev1 =
        R"({"#account_id":"u1","#event_name":"parsed","#time":"2024-01-01 00:00:00.000","#type":"track","properties":{"seq":7,"source":"a.log"}})";
    const std::string ev2 =
        R"({"#account_id":"u2","#event_name":"parsed","#time":"2024-01-01 00:00:00.000","#type":"track","properties":{"seq":7,"source":"a.log"}})";
    const std::string ev3 =
        R"({"#account_id":"u3","#event_name":"parsed","#time":"2024-01-01 00:00:00.000","#type":"track","properties":{"seq":8,"source":"b.log"}})";
    // The first entry names two users and yields two events joined by the batch separator \x01;
    // "::" still divides the entries. A caller can thus match each group of events to its entry.
    EXPECT_EQ(got->view(), ev1 + "\x01" + ev2 + "::" + ev3);
    p.Stop();
    EXPECT_TRUE(ChildPids().empty());
    EXPECT_TRUE(Empty(root));
  }
}

TEST(GoPlugin, FailsOnDemandAndIsStartedAgainAfterACrash) {
  SKIP_WITHOUT_GO();
  testing::TempDir root;
  // Kept apart from root, so the test's own files don't disturb the final check that root is
  // empty.
  testing::TempDir files;
  const auto fail = files / "fail";
  const auto marker = files / "crashed";
  auto s = Quick(root);
  std::vector<std::string> alerts;
  s.alert = [&](std::string t) { alerts.push_back(std::move(t)); };
  parser::Plugin p(Parser(kGo + " -fail-file " + fail.string() + " -crash-marker " + marker.string() + " parse"), s);
  ASSERT_TRUE(p.Start().ok());
  sync::CancelToken token;
  const std::string line = R"(a.log|qv|{"users":["u1"],"seq":1})";

  // The program fails its calls while this file exists. Such a failure is only an error to the
  // caller: the single alert counted further down belongs to the crash, so no restart happened
  // here.
  files.Write("fail", "");
  auto got = p.Run(line, token);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("parser failing on purpose"), std::string::npos) << got.error().message;
  std::filesystem::remove(fail);
  ASSERT_TRUE(p.Run(line, token).ok());

  const int first = p.Pid();
  // Only one program has been started below root, so the first entry is taken as its private
  // directory.
  const auto first_dir = std::filesystem::directory_iterator(root.path())->path();
  got = p.Run(R"(a.log|qv|{"users":["u1"],"seq":2,"crash":true})", token);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("rpc error: code = Unavailable"), std::string::npos) << got.error().message;
  // Signal 0 sends nothing and only tests whether the pid exists. An exited child keeps its pid
  // until it is reaped, so this waits for the reaping too.
  ASSERT_TRUE(testing::WaitFor([&] { return ::kill(first, 0) != 0; }));
  // The next call starts it again and the line goes through.
  got = p.Run(R"(a.log|qv|{"users":["u1"],"seq":2,"crash":true})", token);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_NE(p.Pid(), first);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0], "plugin [parser] exited (exit status 3), starting it again");
  // The restarted program works in a directory of its own, and the one of the crashed program must
  // be gone.
  EXPECT_FALSE(std::filesystem::exists(first_dir));
  EXPECT_EQ(ChildPids().size(), 1u);
  p.Stop();
  EXPECT_TRUE(ChildPids().empty());
  EXPECT_TRUE(Empty(root));
}

}  // namespace
}  // namespace ferrow::plugin
