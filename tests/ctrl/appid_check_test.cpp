// The app id check against ferrow-receiver and against receivers that answer
// what ferrow-receiver never does.

#include <stdlib.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "../output/receiver_process.h"
#include "configurations/ferrow_config.h"
#include "control_fixture.h"
#include "ctrl/appid_check.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace ferrow::ctrl {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::ReceiverProcess;
using testing::FixedStatusServer;
using testing::PlainServer;

configurations::DataSourceConfig Source(const std::string& receiver_url, const std::string& app_id,
                                        bool ignore = false) {
  // "qv" is a type that the check does send; "sensor", used further down, is one that it skips.
  configurations::DataSourceConfig ds;
  ds.data_type = "qv";
  ds.app_id = app_id;
  ds.receiver_url = receiver_url;
  ds.ignore_app_id_verify = ignore;
  return ds;
}

// Runs the check with the log captured; returns the result and the log.
std::pair<bool, std::string> Check(const configurations::DataSourceConfig& ds, AppIDCheckSettings settings = {}) {
  // The capture has to exist before the check runs, and its text is copied into the result before
  // it is destroyed on return.
  LogCapture log;
  const bool ok = checkAppIDs(ds, settings);
  return {ok, log.Text()};
}

// True when one line of the log has the level and holds the message.
bool Has(const std::string& log, const std::string& level, const std::string& message) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Both parts must be on the same line. Otherwise an "info" line holding the message and an
    // unrelated "error" line would together pass as an error. For level "warn" the text searched
    // for is "level":"warn" with its quotes.
    if (line.find(R"("level":")" + level + "\"") != std::string::npos && line.find(message) != std::string::npos)
      return true;
  }
  return false;
}

class AppIDCheck : public ::testing::Test {
 protected:
  // One receiver process serves the whole suite and knows just app1 and app2. Its counters keep
  // growing from test to test, so tests compare them with a value read beforehand and not with
  // fixed numbers.
  static void SetUpTestSuite() { receiver_ = new ReceiverProcess(FERROW_RECEIVER_BIN, {"--appids", "app1,app2"}); }
  static void TearDownTestSuite() {
    delete receiver_;
    receiver_ = nullptr;
  }
  // Reads the receiver's own count of requests, which shows whether a check really went over the
  // network, something the return value alone cannot tell.
  static int64_t CheckRequests() { return receiver_->Stats()["check_appid"].get<int64_t>(); }
  static ReceiverProcess* receiver_;
};
ReceiverProcess* AppIDCheck::receiver_ = nullptr;

TEST_F(AppIDCheck, KnownAndUnknownAppIDs) {
  const std::string url = receiver_->Url("/ferrow");
  struct Case {
    // The two "nope" rows differ in the ignore flag alone: the message stays the same, while the
    // level drops from error to warn and the result turns true.
    const char* app_id;
    bool ignore;
    bool result;
    const char* level;
    std::string message;
  } cases[] = {
      {"app1", false, true, "info", "app_id [app1] ok"},
      {"app2", true, true, "info", "app_id [app2] ok"},
      {"nope", false, false, "error",
       "App_id validation failed, please check the relationship between push_url and app_id! " + url + " nope"},
      {"nope", true, true, "warn",
       "App_id validation failed, please check the relationship between push_url and app_id! " + url + " nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app_id) + (c.ignore ? " ignored" : ""));
    const int64_t before = CheckRequests();
    auto [ok, log] = Check(Source(url, c.app_id, c.ignore));
    EXPECT_EQ(ok, c.result);
    EXPECT_TRUE(Has(log, c.level, c.message)) << log;
    // Exactly one request for each check, also when the id is refused or the refusal is ignored:
    // the flag changes how the answer is used, not whether the question is asked.
    EXPECT_EQ(CheckRequests(), before + 1);
  }
}

TEST_F(AppIDCheck, SkippedSourcesAreNeverSent) {
  const int64_t before = CheckRequests();
  // The receiver would refuse "nope", so a true result can only come from skipping the request.
  auto sensor = Source(receiver_->Url("/sa"), "nope");
  sensor.data_type = "sensor";
  auto [ok, log] = Check(sensor);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(Has(log, "info", "data_type=sensor, skip app_id check")) << log;

  // appid_in_data with an explicit app id: preparation replaces the app id, so
  // the check is skipped.
  auto cfg = configurations::ParseFerrowConfig(R"({"push_url":")" + receiver_->Url("") +
                                               R"(","datasource":[{"app_id":"nope","appid_in_data":true,
                                                  "file_patterns":["/tmp/x/*.log"]}]})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  ASSERT_EQ(cfg->datasource.size(), 1u);
  // The parser has already replaced "nope" with the default app id, so what the check sees is no
  // longer what was configured.
  EXPECT_EQ(cfg->datasource[0].app_id, configurations::kDefaultAppID);
  std::tie(ok, log) = Check(cfg->datasource[0]);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(Has(log, "info", "appid_in_data=true, skip app_id check")) << log;
  // The default app id alone is checked like any other.
  std::tie(ok, log) = Check(Source(receiver_->Url("/ferrow"), configurations::kDefaultAppID));
  EXPECT_FALSE(ok);
  // Of the three checks in this test only the last one was sent. It failed because the default app
  // id is not among the two that the receiver was started with.
  EXPECT_EQ(CheckRequests(), before + 1);
}

TEST(AppIDCheckReplies, EveryOutcome) {
  // Replies ferrow-receiver does not give.
  auto reply = [](int status, std::string body) {
    // Status and body are captured by value in both lambdas, because the handler runs on the
    // server's side long after this call has returned.
    return std::make_unique<PlainServer>([status, body](httplib::Server& s) {
      s.Get("/check_appid", [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
      });
    });
  };
  const std::string empty = "check appid received empty result!";
  const std::string decode = "Check app_id [app1] response body decoding has failed.";
  const std::string status404 =
      "There seems to be a connection issue between checking app_id [app1] and the receiver: 404";
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ignore;
    bool result;
    const char* level;
    std::string message;
    // True where the body is not JSON of the expected shape. "null" and a missing code decode
    // without complaint and give only the empty-result message, whereas "[0]" or a code held as
    // the text "0" gives both messages.
    bool decodeLogged;
  } cases[] = {
      {"404", 404, "", false, false, "warn", status404, false},
      {"404 ignored", 404, "", true, true, "warn", status404, false},
      {"null", 200, "null", false, false, "error", empty, false},
      {"null ignored", 200, "null", true, true, "warn", empty, false},
      {"garbage", 200, "<html>502</html>", false, false, "error", empty, true},
      {"array", 200, "[0]", false, false, "error", empty, true},
      {"code as text", 200, R"({"code":"0"})", false, false, "error", empty, true},
      {"no code", 200, R"({"msg":"ok"})", false, false, "error", empty, false},
      {"code 1", 200, R"({"code":1})", false, false, "error", "App_id validation failed", false},
      {"code 0 with extras", 200, R"({"code":0,"msg":"ok","data":{}})", false, true, "info", "app_id [app1] ok",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = reply(c.status, c.body);
    // The path /ferrow is replaced, not extended: the handler above is registered for /check_appid
    // at the root of the server.
    auto [ok, log] = Check(Source(srv->Url() + "/ferrow", "app1", c.ignore));
    EXPECT_EQ(ok, c.result);
    // The 404 rows log a warning whether or not the failure is ignored, so there only the result
    // tells the two apart.
    EXPECT_TRUE(Has(log, c.level, c.message)) << log;
    EXPECT_EQ(log.find(decode) != std::string::npos, c.decodeLogged) << log;
  }
}

TEST(AppIDCheckReplies, ConnectionFailures) {
  // Nothing listens.
  auto port = utils::AvailablePort(40000, 50000);
  ASSERT_TRUE(port.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/ferrow";
  // The same opening text is expected for a refused connection and for a time-out; only the detail
  // after it may differ.
  const std::string refused = "Check app_id [app1] failed to connect to the receiver, please check the push_url: ";
  auto [ok, log] = Check(Source(url, "app1"));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Has(log, "error", refused)) << log;
  std::tie(ok, log) = Check(Source(url, "app1", true));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(Has(log, "warn", refused)) << log;

  // Answering later than the time-out.
  PlainServer slow([](httplib::Server& s) {
    s.Get("/check_appid", [](const httplib::Request&, httplib::Response& res) {
      // 1500 ms against the limit of 200 ms set below leaves a wide margin, so a slow machine does
      // not change the outcome. The reply itself would be a success, so a check that waited for it
      // would return true.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content(R"({"code":0})", "application/json");
    });
  });
  AppIDCheckSettings quick;
  quick.timeout = std::chrono::milliseconds(200);
  std::tie(ok, log) = Check(Source(slow.Url() + "/ferrow", "app1"), quick);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Has(log, "error", refused)) << log;

  // No receiver URL.
  std::tie(ok, log) = Check(Source("", "app1"));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Has(log, "error",
                  "The appIDCheckURL parsing has failed, please check the push_url: "
                  "datasource config receiver url is empty, appid: app1"))
      << log;
  std::tie(ok, log) = Check(Source("", "app1", true));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(Has(log, "warn", "The appIDCheckURL parsing has failed")) << log;
}

TEST(AppIDCheckReplies, VerifiesTheReceiversCertificate) {
  ferrow::testing::TempDir dir;
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // The certificate names the IP address as a subject alternative name, so the host does match and
  // a refusal is down to the unknown issuer alone.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a test certificate";
  httplib::SSLServer tls(cert.c_str(), key.c_str());
  ASSERT_TRUE(tls.is_valid());
  tls.Get("/check_appid", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":0})", "application/json");
  });
  // Binding happens before the thread starts, so the port is known here and clients can use it
  // without racing the server's start.
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { tls.listen_after_bind(); });

  // The server answers a client that skips verification ...
  httplib::SSLClient direct("127.0.0.1", port);
  direct.enable_server_certificate_verification(false);
  // A control: it proves that the server, its key and its route work, so the failure that follows
  // must come from verification.
  auto res = direct.Get("/check_appid?appid=app1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // ... but its self-signed certificate does not pass the check's verification.
  auto [ok, log] = Check(Source("https://127.0.0.1:" + std::to_string(port) + "/ferrow", "app1"));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Has(log, "error", "Check app_id [app1] failed to connect to the receiver")) << log;
  EXPECT_NE(log.find("certificate"), std::string::npos) << log;

  // stop() does nothing on an httplib server that is not running yet, and the join after it could
  // then block, so the running state is awaited first.
  ferrow::testing::WaitFor([&] { return tls.is_running(); }, std::chrono::seconds(10));
  tls.stop();
  serve.join();
}

// An app id holding characters special in a query is checked as itself, not
// as a shorter one ("a" of "a&b=c") or one cut at "#".
TEST(AppIDCheckReplies, AppIDGoesIntoTheQueryAsOneEscapedValue) {
  // The handler runs on a thread of the server, so the list is guarded there and in the checks
  // below.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // target, decoded appid
  PlainServer srv([&](httplib::Server& s) {
    s.Get("/check_appid", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen.emplace_back(req.target, req.get_param_value("appid"));
      res.set_content(R"({"code":0})", "application/json");
    });
  });
  for (const char* app_id : {"a&b=c%2F", "x#y", "p q+r"}) {
    auto [ok, log] = Check(Source(srv.Url() + "/ferrow", app_id));
    EXPECT_TRUE(ok) << log;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  // The raw target is compared as well, since it shows the escaping itself: & becomes %26, =
  // becomes %3D and the % of %2F becomes %25, which gives %252F. Left alone, %2F would reach the
  // receiver as a slash.
  EXPECT_EQ(seen[0].first, "/check_appid?appid=a%26b%3Dc%252F");
  EXPECT_EQ(seen[0].second, "a&b=c%2F");
  EXPECT_EQ(seen[1].second, "x#y");
  // A plus sign left unescaped in a query is decoded as a space, so "p q+r" would come back as "p
  // q r".
  EXPECT_EQ(seen[2].second, "p q+r");
}

TEST(AppIDCheckReplies, GoesThroughTheEnvironmentsProxy) {
  // A forward proxy sees the absolute URL in the request line.
  std::mutex mu;
  std::string seen;
  PlainServer proxy([&](httplib::Server& s) {
    // The handler answers before any route is looked up, which suits a proxy: its request target
    // is a full URL and not a path.
    s.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen = req.target;
      res.set_content(R"({"code":0})", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
  });
  // The .invalid domain is reserved and never resolves, so an answer can come only through the
  // proxy.
  const std::string receiver = "http://receiver.invalid:8106/ferrow";
  // Settings inherited from the environment could bypass the proxy or name another one, so the
  // variables are cleared before each spelling is tried by itself.
  for (const char* v : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"}) unsetenv(v);
  // Either spelling of the variable names the proxy (libcurl alone reads
  // only the lower-case one for http:// addresses).
  for (const char* var : {"http_proxy", "HTTP_PROXY"}) {
    SCOPED_TRACE(var);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    setenv(var, proxy.Url().c_str(), 1);
    auto [ok, log] = Check(Source(receiver, "app1"));
    // Removed before the expectations, so that the next round sees its own spelling alone.
    unsetenv(var);
    EXPECT_TRUE(ok) << log;
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, "http://receiver.invalid:8106/check_appid?appid=app1");
  }
}

TEST_F(AppIDCheck, EnvironmentStopsAtTheFirstFailureUnlessDebugging) {
  configurations::FerrowConfig cfg;
  // The failing source comes first; in the other order, stopping early could not be told from
  // checking both.
  cfg.datasource = {Source(receiver_->Url("/ferrow"), "nope"), Source(receiver_->Url("/ferrow"), "app1")};
  {
    const int64_t before = CheckRequests();
    LogCapture log;
    EXPECT_FALSE(checkEnvironment(cfg));
    EXPECT_EQ(CheckRequests(), before + 1);  // the second source was not checked
    EXPECT_EQ(log.Count("app_id [app1] ok"), 0u);
  }
  cfg.debug = true;
  {
    const int64_t before = CheckRequests();
    LogCapture log;
    // Debugging lets the start go ahead despite the failure, and the second source is then checked
    // too: two requests instead of one.
    EXPECT_TRUE(checkEnvironment(cfg));
    EXPECT_EQ(CheckRequests(), before + 2);
    EXPECT_EQ(log.Count("check appid failed, start with config debugging..."), 1u);
    EXPECT_EQ(log.Count("app_id [app1] ok"), 1u);
  }
}

}  // namespace
}  // namespace ferrow::ctrl
