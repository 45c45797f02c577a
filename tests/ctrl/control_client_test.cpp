// callStopAPI and checkLiveness against real control servers on loopback.

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <thread>

#include "control_fixture.h"
#include "ctrl/control_client.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "utils/number_file.h"

namespace ferrow::ctrl {
namespace {

using testing::FixedStatusServer;
using testing::PlainServer;
using testing::RunningControlServer;

// The search range lies above the 30000 to 40000 that RunningControlServer draws from. If no port
// is found, the test is marked failed and 0 is returned, so the caller still runs on.
int64_t UnusedPort() {
  auto p = utils::AvailablePort(40000, 50000);
  EXPECT_TRUE(p.ok());
  return p ? *p : 0;
}

// A missing file, the number 1 and text with a trailing letter all count as "no port": the call
// returns false before any request and stays silent. The capture spans all three calls, so one
// check at the end covers them.
TEST(CallStopAPI, NoPortSendsNothingAndLogsNothing) {
  ferrow::testing::TempDir dir;
  ferrow::testing::LogCapture log;
  EXPECT_FALSE(callStopAPI((dir / "missing.port").string(), ""));
  dir.Write("one.port", "1");
  EXPECT_FALSE(callStopAPI((dir / "one.port").string(), "t"));
  dir.Write("junk.port", "12a");
  EXPECT_FALSE(callStopAPI((dir / "junk.port").string(), "t"));
  EXPECT_EQ(log.Text(), "");
}

// The server runs inside this process, so its stop state can be read directly after the call. The
// role passed as "d" must turn up in the server's log entry, where the quotes around it are
// escaped.
TEST(CallStopAPI, StopsTheProcessBehindThePortFile) {
  RunningControlServer srv(ControlRole::Transporter, {});
  ferrow::testing::TempDir dir;
  ASSERT_TRUE(utils::WriteNumberToFile(srv.port(), (dir / "transporter.port").string()).ok());
  ferrow::testing::LogCapture log;
  EXPECT_TRUE(callStopAPI((dir / "transporter.port").string(), "d"));
  EXPECT_TRUE(srv.content().stopped());
  EXPECT_EQ(log.Count(R"(role \"d\")"), 1u) << log.Text();
  EXPECT_TRUE(callStopAPIPort(srv.port(), "d"));  // a second stop is answered too
}

// The result tells whether a reply came, not whether the stop succeeded, so even a 500 gives true.
TEST(CallStopAPI, AnyStatusCountsAsAnswered) {
  auto srv = FixedStatusServer(500);
  EXPECT_TRUE(callStopAPIPort(srv->port(), ""));
}

TEST(CallStopAPI, NothingListening) {
  const int64_t port = UnusedPort();
  ferrow::testing::LogCapture log;
  EXPECT_FALSE(callStopAPIPort(port, ""));
  EXPECT_EQ(log.Count("[http://localhost:" + std::to_string(port) + "] fail to request stop api"), 1u)
      << log.Text();
}

// Both entry points must succeed silently, and probing must not set the stop state.
TEST(CheckLiveness, AnsweringServer) {
  RunningControlServer srv(ControlRole::Daemon, {});
  ferrow::testing::LogCapture log;
  EXPECT_TRUE(checkLocalLiveness(srv.port()));
  configurations::Server server;
  server.host = "127.0.0.1";
  server.daemon_port = srv.port();
  EXPECT_TRUE(checkLiveness(server));
  EXPECT_EQ(log.Text(), "");
  EXPECT_FALSE(srv.content().stopped());
}

// The default settings make three attempts and each one logs a single error. Counting both the
// message and the error level shows that no other error is mixed in.
TEST(CheckLiveness, ThreeLoggedFailures) {
  struct Case {
    const char* name;
    std::optional<int> status;  // nullopt: nothing listens
    const char* message;
  } cases[] = {
      {"nothing listens", std::nullopt, "[localhost] create http request client liveness fail: Get"},
      {"status 503", 503, "liveness http response failed"},
      {"status 404", 404, "liveness http response failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the branch so that the server outlives the checks; it stays null when
    // nothing should listen.
    std::unique_ptr<PlainServer> srv;
    int64_t port = 0;
    if (c.status) {
      srv = FixedStatusServer(*c.status);
      port = srv->port();
    } else {
      port = UnusedPort();
    }
    ferrow::testing::LogCapture log;
    EXPECT_FALSE(checkLocalLiveness(port));
    EXPECT_EQ(log.Count(c.message), 3u) << log.Text();
    EXPECT_EQ(log.Count(R"("level":"error")"), 3u) << log.Text();
  }
}

// The number 99999999999 parses but exceeds 65535, the highest port. Unlike the unreadable port
// files above, it is therefore logged as an error.
TEST(ControlClients, PortsOutOfRangeAreRefusedNotThrown) {
  ferrow::testing::TempDir dir;
  dir.Write("big.port", "99999999999");
  ferrow::testing::LogCapture log;
  EXPECT_FALSE(callStopAPI((dir / "big.port").string(), ""));
  EXPECT_EQ(log.Count("cannot create stop http request"), 1u) << log.Text();

  configurations::Server server;
  server.host = "localhost";
  server.daemon_port = 99999999999;
  EXPECT_FALSE(checkLiveness(server));
  // The capture is still the same one: one error from the stop call plus three from the liveness
  // attempts makes four.
  EXPECT_EQ(log.Count(R"("level":"error")"), 4u) << log.Text();
}

TEST(CheckLiveness, ClientTimeoutIsASetting) {
  // A server that accepts but answers too late.
  PlainServer slow([](httplib::Server& s) {
    s.Get("/status", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.status = 200;
    });
  });
  const int port = slow.port();

  configurations::Server server;
  server.host = "127.0.0.1";
  server.daemon_port = port;
  ControlClientSettings settings;
  // 200 ms is shorter than the 1500 ms the handler sleeps, so the attempt times out; with a single
  // attempt exactly one message is logged. The 30 s set further down exceeds the delay, and the
  // same server then passes.
  settings.timeout = std::chrono::milliseconds(200);
  settings.livenessAttempts = 1;
  ferrow::testing::LogCapture log;
  EXPECT_FALSE(checkLiveness(server, settings));
  EXPECT_EQ(log.Count("create http request client liveness fail"), 1u) << log.Text();
  settings.timeout = std::chrono::seconds(30);
  EXPECT_TRUE(checkLiveness(server, settings));
}

}  // namespace
}  // namespace ferrow::ctrl
