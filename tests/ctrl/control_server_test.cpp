// The control endpoints of the daemon and the transporter, served on loopback.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "control_fixture.h"
#include "ctrl/control_access.h"
#include "ferrow_version.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "utils/process.h"

namespace ferrow::ctrl {
namespace {

using testing::RunningControlServer;

// The defaults give a server with a usable credential and debug off; Config(false, "", "") gives
// one with no credential at all.
configurations::FerrowConfig Config(bool debug = false, std::string user = "ops", std::string password = "s3cret") {
  configurations::FerrowConfig c;
  c.debug = debug;
  c.control_username = std::move(user);
  c.control_password = std::move(password);
  return c;
}

// Has to agree with the default user and password of Config(), so change them together.
const std::string kAuth = "Basic b3BzOnMzY3JldA==";  // ops:s3cret

TEST(ControlAccess, LoopbackPeers) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.3.4", true},       {"::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:127.9.9.9", true},  {"10.0.0.1", false},
      {"128.0.0.1", false},       {"::ffff:10.0.0.1", false},  {"::2", false},
      {"fe80::1", false},         {"localhost", false},         {"", false},
      {"127.0.0.1x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackAddress(c.address), c.loopback) << c.address;
}

TEST(ControlAccess, Credential) {
  EXPECT_EQ(expectedAuthorization("ops", "s3cret"), kAuth);
  // One empty half still yields a credential; only when both are empty does the result become an
  // empty string.
  EXPECT_EQ(expectedAuthorization("user", ""), "Basic dXNlcjo=");
  EXPECT_EQ(expectedAuthorization("", "pw"), "Basic OnB3");
  EXPECT_EQ(expectedAuthorization("", ""), "");  // admits nothing

  // The comparison is exact: the case of the scheme, a trailing space or a missing last character
  // each make it fail.
  EXPECT_TRUE(authorizationMatches(kAuth, kAuth));
  EXPECT_FALSE(authorizationMatches(kAuth, "basic b3BzOnMzY3JldA=="));
  EXPECT_FALSE(authorizationMatches(kAuth, kAuth + " "));
  EXPECT_FALSE(authorizationMatches(kAuth, kAuth.substr(0, kAuth.size() - 1)));
  EXPECT_FALSE(authorizationMatches(kAuth, ""));
  // An empty expected value matches nothing, not even an equally empty header. Without this rule a
  // server with no credential set would admit requests that carry none.
  EXPECT_FALSE(authorizationMatches("", ""));
  EXPECT_FALSE(authorizationMatches("", "Basic Og=="));
}

// Both paths must give the same reply in both roles, with this machine's host name in the ip
// field, and asking must not trigger a stop.
TEST(ControlServer, LivenessOnBothRoutesAndRoles) {
  for (auto role : {ControlRole::Daemon, ControlRole::Transporter}) {
    RunningControlServer srv(role, Config());
    auto c = srv.Client();
    for (const char* path : {"/status", "/stat"}) {
      auto res = c.Get(path);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 200) << path;
      EXPECT_EQ(res->body, R"({"code":0,"ip":")" + utils::HostName() + R"("})") << path;
      // No content type of its own: the server's default for a text body.
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain") << path;
    }
    EXPECT_FALSE(srv.content().stopped());
  }
}

TEST(ControlServer, StopSignalsOnceAndAnswersEveryRequest) {
  RunningControlServer srv(ControlRole::Transporter, Config());
  auto c = srv.Client();

  // Only POST stops the server. A GET gets 404 and must leave the stop state alone, which is
  // checked before the first real stop below.
  auto get = c.Get("/stop");  // not a route
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
  EXPECT_FALSE(srv.content().stopped());

  ferrow::testing::LogCapture log;
  // Empty body: not JSON, logged, and the stop goes on.
  auto first = c.Post("/stop", "", "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, R"({"code":0,"ip":""})");
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/plain");
  EXPECT_TRUE(srv.content().stopped());
  EXPECT_EQ(log.Count("read stop request body failed"), 1u);

  // A repeated request gets the same reply as the first, but the log still holds a single stop
  // entry, because only the first one raises the signal.
  auto second = c.Post("/stop", R"({"source_ip":"","source_role":"d"})", "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, R"({"code":0,"ip":""})");
  EXPECT_EQ(log.Count("stop requested through the control endpoint"), 1u);
  EXPECT_FALSE(srv.content().signalStop("later"));  // already closed by the first request
}

// Sends `request` as raw bytes over a connection kept open, as curl does, and
// returns what came back within `wait` (the connection is never closed first).
std::string RawExchange(int port, const std::string& request, std::chrono::milliseconds wait) {
  // A raw socket is used because an HTTP client library may add headers such as Content-Length by
  // itself, and their absence is what the caller needs to test.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)::write(fd, request.data(), request.size());
  // Splits the wait into whole seconds and microseconds: 3000 ms gives 3 and 0, 1500 ms gives 1
  // and 500000. The limit applies to each read on its own.
  timeval tv{};
  tv.tv_sec = wait.count() / 1000;
  tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The loop looks for the blank line after the headers first, so back() is reached only once
  // there is text.
  std::string got;
  char buf[1024];
  // Up to the end of the reply's body (it ends with the closing brace).
  while (got.find("\r\n\r\n") == std::string::npos || got.back() != '}') {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means the peer closed, a negative value an error or the time limit. Either way the text
    // so far is returned, and the caller's checks show what is lacking.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// A POST with neither a length nor chunked encoding has no body, so the server must answer at once
// and not wait for one.
TEST(ControlServer, StopWithoutContentLengthStops) {
  struct Case {
    const char* name;
    std::string request;
  };
  // The chunk size 12 is hexadecimal, that is 18 bytes, the exact length of {"source_role":""}.
  // Adjust it if that body changes.
  const Case cases[] = {
      // `curl -X POST http://localhost:PORT/stop`
      {"no length", "POST /stop HTTP/1.1\r\nHost: localhost\r\nUser-Agent: curl/8\r\nAccept: */*\r\n\r\n"},
      {"chunked body", "POST /stop HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "12\r\n{\"source_role\":\"\"}\r\n0\r\n\r\n"},
      {"sized body", "POST /stop HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new server, since the stop state of the last one is already set.
    RunningControlServer srv(ControlRole::Daemon, Config());
    // Well within the server's 5 s read time-out, after which a body that
    // never comes would be answered 400.
    const std::string reply = RawExchange(srv.port(), c.request, std::chrono::milliseconds(3000));
    // rfind with position 0 can match only at the start, so this tests that the reply begins with
    // the status line.
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"({"code":0,"ip":""})"), std::string::npos) << reply;
    EXPECT_TRUE(srv.content().stopped());
  }
}

// Four clients race to stop one server. Each must get the full success reply, while the single log
// entry shows that just one of them raised the signal.
TEST(ControlServer, ConcurrentStopsBothAnswered) {
  RunningControlServer srv(ControlRole::Daemon, Config());
  ferrow::testing::LogCapture log;
  std::vector<std::thread> threads;
  // Atomic because the request threads increment it concurrently; it is read only after they have
  // all been joined.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Each thread makes its own client, so the requests travel over separate connections.
      auto c = srv.Client();
      auto res = c.Post("/stop", R"({"source_ip":"","source_role":"t"})", "application/json");
      if (res && res->status == 200 && res->body == R"({"code":0,"ip":""})") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_TRUE(srv.content().stopped());
  EXPECT_EQ(log.Count("stop requested through the control endpoint (role \\\"t\\\")"), 1u);
}

// The peer address is ::1 here, which has to be accepted like 127.0.0.1. A failed connection skips
// the test, as the machine may have IPv6 turned off.
TEST(ControlServer, StopFromIPv6Loopback) {
  RunningControlServer srv(ControlRole::Transporter, Config());
  httplib::Client c("::1", srv.port());
  c.set_connection_timeout(std::chrono::seconds(5));
  auto res = c.Post("/stop", "{}", "application/json");
  if (!res) GTEST_SKIP() << "no IPv6 loopback on this machine: " << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(srv.content().stopped());
}

// A local IPv4 address that is not loopback: one the machine has, or one on a
// dummy interface made for the test (needs root). Removed again at the end.
class NonLoopbackAddress {
 public:
  NonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (auto* a = list; a; a = a->ifa_next) {
        // getifaddrs can list interfaces without an address, so the null test must come before the
        // family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        // The address is in network byte order; once converted, the top eight bits are the first
        // octet, for example 10 for 10.213.7.1.
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        address_ = text;
        break;
      }
      freeifaddrs(list);
    }
    // Returning here leaves created_ false, so the destructor deletes nothing that this object did
    // not try to make.
    if (!address_.empty() || geteuid() != 0) return;
    // The steps are chained, so one failure gives a non-zero result and address_ stays empty,
    // which makes the test skip.
    if (std::system("ip link add ferrowtest0 type dummy >/dev/null 2>&1 && "
                    "ip addr add 10.213.7.1/32 dev ferrowtest0 >/dev/null 2>&1 && "
                    "ip link set ferrowtest0 up >/dev/null 2>&1") == 0) {
      address_ = "10.213.7.1";
    }
    created_ = true;  // remove whatever part was made
  }
  // The address goes away with the interface, so any server or client using it should be declared
  // after this object and thus be destroyed first.
  ~NonLoopbackAddress() {
    if (created_) {
      [[maybe_unused]] int rc = std::system("ip link del ferrowtest0 >/dev/null 2>&1");
    }
  }
  // Empty when no suitable address was found or made; callers must check this before connecting.
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  bool created_ = false;
};

// The request is a valid one, so the 403 depends on the peer address alone, and a refused request
// must not set the stop state.
TEST(ControlServer, StopFromAnotherAddressIsRefused) {
  NonLoopbackAddress local;
  if (local.address().empty())
    GTEST_SKIP() << "no non-loopback local address and not root (cannot add a dummy interface)";
  RunningControlServer srv(ControlRole::Transporter, Config());
  // Connecting to the machine's own non-loopback address makes it the peer address.
  auto c = srv.Client(local.address());
  auto res = c.Post("/stop", R"({"source_ip":"","source_role":""})", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 403);
  EXPECT_FALSE(srv.content().stopped());
  // Liveness is open to every peer.
  auto status = c.Get("/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
}

// The roles follow different rules. The daemon hides the metrics with 404 unless debug is on and
// then asks for no credential; the transporter answers 403 without the right credential, whatever
// debug says.
TEST(ControlServer, MetricsByRoleDebugAndCredential) {
  struct Case {
    const char* name;
    ControlRole role;
    configurations::FerrowConfig config;
    std::optional<std::string> authorization;
    int status;
  } cases[] = {
      {"daemon without debug", ControlRole::Daemon, Config(false), kAuth, 404},
      {"daemon with debug, no credential", ControlRole::Daemon, Config(true), std::nullopt, 200},
      {"transporter without header", ControlRole::Transporter, Config(), std::nullopt, 403},
      {"transporter wrong password", ControlRole::Transporter, Config(), "Basic b3BzOnMzY3JldDE=", 403},
      {"transporter other scheme", ControlRole::Transporter, Config(), "Bearer b3BzOnMzY3JldA==", 403},
      {"transporter credential", ControlRole::Transporter, Config(), kAuth, 200},
      {"transporter, debug does not lift the credential", ControlRole::Transporter, Config(true), std::nullopt,
       403},
      {"transporter, empty credential admits nothing", ControlRole::Transporter, Config(false, "", ""),
       "Basic Og==", 403},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Role and configuration are fixed when the server is built, so each case starts its own.
    RunningControlServer srv(c.role, c.config);
    auto client = srv.Client();
    httplib::Headers headers;
    // With nullopt no header is sent at all, which keeps "no credential" apart from "wrong
    // credential".
    if (c.authorization) headers.emplace("Authorization", *c.authorization);
    auto res = client.Get("/metrics", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_NE(res->body.find("ferrow2_send_data_delay"), std::string::npos) << res->body.substr(0, 500);
    }
    if (c.status == 403) {
      // A refusal must not carry any part of the report.
      EXPECT_EQ(res->body, "");
    }
  }
}

// The test plants things that the reports must show: an open file, a thread with a known name and
// this process's own id. That works because the server runs in the same process.
TEST(ControlServer, DiagnosticsBehindTheCredential) {
  ferrow::testing::TempDir dir;
  const auto marker = dir.Write("marker-open-file", "x");
  // The stream must stay open until the requests are done, or the file would drop out of the list
  // of descriptors.
  std::ifstream held(marker);  // shows up among the open files

  std::atomic<bool> quit{false};
  std::thread named([&] {
    // Linux allows thread names of at most 15 characters, and this one uses all 15; a longer one
    // would be rejected and never show up.
    pthread_setname_np(pthread_self(), "ctrl-diag-probe");
    while (!quit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });

  RunningControlServer srv(ControlRole::Transporter, Config());
  auto c = srv.Client();
  const httplib::Headers auth = {{"Authorization", kAuth}};
  struct Case {
    const char* path;
    std::string expect;
  } cases[] = {
      {"/zu/debug/pprof", "/zu/debug/pprof/threads"},
      {"/zu/debug/pprof/", "/zu/debug/pprof/fd"},
      {"/zu/debug/pprof/threads", "ctrl-diag-probe"},
      {"/zu/debug/pprof/threads", "ctrl-transport"},  // the server's own workers
      {"/zu/debug/pprof/memory", "VmRSS"},
      {"/zu/debug/pprof/fd", marker.string()},
      {"/zu/debug/pprof/build", build::kVersion},
  };
  // Each path is asked for twice, first without and then with the credential, so a report that
  // loses its protection fails here.
  for (const auto& cs : cases) {
    auto denied = c.Get(cs.path);
    ASSERT_TRUE(denied) << cs.path;
    EXPECT_EQ(denied->status, 403) << cs.path;
    EXPECT_EQ(denied->body, "") << cs.path;

    auto res = c.Get(cs.path, auth);
    ASSERT_TRUE(res) << cs.path;
    EXPECT_EQ(res->status, 200) << cs.path;
    EXPECT_NE(res->body.find(cs.expect), std::string::npos) << cs.path << ":\n" << res->body;
  }
  auto threads = c.Get("/zu/debug/pprof/threads", auth);
  ASSERT_TRUE(threads);
  // Expects a whole line of thread id, name, state letter and state word, such as "1234
  // ctrl-diag-probe S (sleeping)". All three states are allowed, since the probe alternates
  // between sleeping and waking.
  EXPECT_TRUE(std::regex_search(threads->body, std::regex(R"(\n\d+ +ctrl-diag-probe +[RSD] \((running|sleeping|disk sleep)\)\n)")))
      << threads->body;
  auto build = c.Get("/zu/debug/pprof/build", auth);
  ASSERT_TRUE(build);
  EXPECT_NE(build->body.find("pid:        " + std::to_string(getpid())), std::string::npos) << build->body;

  // Unknown reports are not disclosed without the credential.
  auto unknown = c.Get("/zu/debug/pprof/heap");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 403);
  // With the credential the same path gives 404, so the access check comes before the lookup of
  // the report.
  unknown = c.Get("/zu/debug/pprof/heap", auth);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  // The probe loops until this is set, so it has to come before the join.
  quit = true;
  named.join();
}

// Debug and a valid credential are both given, yet the answer is 404: debug opens the daemon's
// metrics but not these reports.
TEST(ControlServer, DaemonServesNoDiagnostics) {
  RunningControlServer srv(ControlRole::Daemon, Config(true));
  auto res = srv.Client().Get("/zu/debug/pprof/threads", {{"Authorization", kAuth}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST(ControlServer, ServingLifecycle) {
  // Shutdown before serving: ListenAndServe returns at once.
  {
    // The content and the configuration are declared before the server, so they are destroyed
    // after it.
    handlerContent content;
    auto cfg = Config();
    ControlServer server(content, ControlRole::Daemon, cfg);
    // A shutdown that comes early must be remembered. Otherwise ListenAndServe would block this
    // thread for good, as nobody is left to end it.
    server.Shutdown();
    auto port = utils::AvailablePort(30000, 40000);
    ASSERT_TRUE(port);
    EXPECT_TRUE(server.ListenAndServe(*port).ok());
  }
  // A taken port is an error; a served one ends with OK after Shutdown.
  RunningControlServer srv(ControlRole::Transporter, Config());
  handlerContent content;
  auto cfg = Config();
  ControlServer second(content, ControlRole::Transporter, cfg);
  // The fixture already listens on this port, so the call must return an error instead of
  // blocking, and the message has to name the port.
  auto st = second.ListenAndServe(srv.port());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find(std::to_string(srv.port())), std::string::npos) << st.error().message;
  // Stop() joins the serving thread before it returns the result, so the request below cannot meet
  // a server that is still closing.
  EXPECT_TRUE(srv.Stop().ok());
  httplib::Client after("127.0.0.1", srv.port());
  after.set_connection_timeout(std::chrono::seconds(2));
  EXPECT_FALSE(after.Get("/status"));
}

}  // namespace
}  // namespace ferrow::ctrl
