// Against the real servers of the Debian packages prometheus and
// prometheus-pushgateway, started here on loopback ports with temporary data.

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "child.h"
#include "configurations/ferrow_config.h"
#include "ctrl/control_server.h"
#include "ctrl/stop_signal.h"
#include "monitor/prometheus/monitor.h"
#include "net.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "utils/prometheus/metrics.h"

using namespace std::chrono_literals;

namespace ferrow::monitor::prometheus {
namespace {

using testutil::Child;
using testutil::Executable;
using testutil::FreePort;
using ferrow::testing::WaitFor;

const std::string kPrometheus = "/usr/bin/prometheus";
const std::string kPushgateway = "/usr/bin/prometheus-pushgateway";
const std::string kPromtool = "/usr/bin/promtool";

// Password "ferrow-test-pass" hashed with bcrypt, as the gateway's web config wants it.
const char* kBcryptHash = "$2b$04$oeV2Ze5huzAwUuTtpu/93ubdDDDDSeKj9jl/3jXID6UoeZSV5LX.W";

// Returns the body of a 200 answer only; a refused connection, a timeout or another status gives
// "". Callers can therefore poll it while a server comes up, but cannot tell a refusal from a
// server that is down. The Authorization header goes out only when a user is given.
std::string Get(int port, const std::string& path, const std::string& user = "", const std::string& pass = "") {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(2);
  cli.set_read_timeout(5);
  if (!user.empty()) cli.set_basic_auth(user.c_str(), pass.c_str());
  auto res = cli.Get(path.c_str());
  return res && res->status == 200 ? res->body : std::string();
}

// Value of the first series a PromQL query returns ("" when none).
std::string Query(int port, const std::string& promql) {
  // PromQL carries braces, quotes and equals signs, so it has to be percent-encoded before it can
  // stand in a query string.
  const auto body = Get(port, "/api/v1/query?query=" + httplib::detail::encode_query_param(promql));
  if (body.empty()) return "";
  // With exceptions off, a malformed body yields a discarded value and not a throw, so a poll
  // simply sees "" and tries again.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || j["status"] != "success" || j["data"]["result"].empty()) return "";
  // A sample is a pair of timestamp and value, the value being a JSON string. Callers therefore
  // compare text, such as "4096".
  return j["data"]["result"][0]["value"][1].get<std::string>();
}

TEST(Integration, PrometheusScrapesThePullServerAndTheCredentialedPipelineMetrics) {
  if (!Executable(kPrometheus)) GTEST_SKIP() << kPrometheus << " is missing (Debian package prometheus)";
  testing::TempDir dir;

  // The monitor's pull server with one throughput key.
  status::RunnerStatus st;
  st.Start();
  Config cfg;
  cfg.server.enabled = true;
  cfg.server.port = FreePort();
  Options opts;
  opts.calc_interval = 100ms;
  opts.status = &st;
  auto monitor = StartAndRun(cfg, opts);
  // The monitor also starts when its port is busy and then reports port 0, so the bind is
  // confirmed before Prometheus is pointed at it.
  ASSERT_EQ(monitor->ServerPort(), cfg.server.port);
  // The step of 4096 and the total of 4096 agree because this is the key's first record;
  // read_bytes is expected to show that figure below.
  ASSERT_TRUE(st.PublishInputStatus(runtime::InputStatus{"itest.log", 5000, 4096, runtime::WallClock::now(), 4096}));

  // The transporter's control server: the pipeline metrics behind the control credential.
  (void)utils::prometheus::InitPrometheusMetrics();
  utils::prometheus::AddSendDataCount("itest-app", 10);
  configurations::FerrowConfig ctrl_cfg;
  ctrl_cfg.control_username = "ctl";
  ctrl_cfg.control_password = "secret";
  ctrl::handlerContent content;
  ctrl::ControlServer ctrl(content, ctrl::ControlRole::Transporter, ctrl_cfg);
  const int ctrl_port = FreePort();
  std::thread ctrl_thread([&] { (void)ctrl.ListenAndServe(ctrl_port); });
  // /status answers without a credential, which makes it usable as the readiness probe. The wait
  // must come before the /metrics check, because Get would return "" for a server that is not up
  // yet as well.
  ASSERT_TRUE(WaitFor([&] { return Get(ctrl_port, "/status").find("\"code\":0") != std::string::npos; }, 10s));
  EXPECT_EQ(Get(ctrl_port, "/metrics"), "");  // no credential: refused

  const int prom_port = FreePort();
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before Prometheus reads it. Only the transporter job carries basic_auth. The one-second
  // interval leaves room for many scrapes within the wait below.
  std::ofstream(dir / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                        << "scrape_configs:\n"
                                        << "  - job_name: ferrow_monitor\n    static_configs:\n"
                                        << "      - targets: ['127.0.0.1:" << cfg.server.port << "']\n"
                                        << "  - job_name: ferrow_transporter\n    basic_auth:\n"
                                        << "      username: ctl\n      password: secret\n    static_configs:\n"
                                        << "      - targets: ['127.0.0.1:" << ctrl_port << "']\n";
  {
    // The enclosing block ends this process before the control server shuts down and before the
    // directory with its data and output is removed.
    Child prom(kPrometheus,
               {"--config.file=" + (dir / "prometheus.yml").string(), "--storage.tsdb.path=" + (dir / "data").string(),
                "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
               (dir / "prometheus.out").string());
    ASSERT_TRUE(prom.started());
    // Kept outside the lambda so that the failure message can show the values of the last poll.
    std::string count, read, mem, up;
    const bool seen = WaitFor(
        [&] {
          // The count comes from the control server, the next two values from the monitor's pull
          // server. Prometheus itself sets up to 1 when a scrape succeeds, so the last query shows
          // that the credential was accepted.
          count = Query(prom_port, "ferrow2_send_data_count{appid=\"itest-app\"}");
          read = Query(prom_port, "read_bytes{name=\"itest.log\"}");
          mem = Query(prom_port, "mem_available");
          up = Query(prom_port, "up{job=\"ferrow_transporter\"}");
          return count == "10" && read == "4096" && !mem.empty() && up == "1";
        },
        50s);
    EXPECT_TRUE(seen) << "count=" << count << " read=" << read << " mem=" << mem << " up=" << up << "\n"
                      << testing::TempDir::Read(dir / "prometheus.out").substr(0, 4000);
    // Asked once without a wait, since the poll above has already seen a successful scrape of this
    // job.
    EXPECT_FALSE(Query(prom_port, "process_resident_memory_bytes{job=\"ferrow_transporter\"}").empty());
  }
  ctrl.Shutdown();
  // The thread uses ctrl and ctrl_port by reference, so it has to end before they go out of scope.
  ctrl_thread.join();
}

// The group's metric names and the time of its last push, from the gateway's API.
struct Group {
  std::set<std::string> names;
  // Stays 0 when the group or its push_time_seconds is absent, so any real push time compares
  // greater.
  double push_time = 0;
};

// Picks groups by the job label alone: two groups of one job that differ in other labels would be
// merged into one result. An unreachable gateway or a refused credential gives an empty Group,
// just like a job that never pushed.
Group ReadGroup(int port, const std::string& job, const std::string& user = "", const std::string& pass = "") {
  Group g;
  const auto body = Get(port, "/api/v1/metrics", user, pass);
  // An empty body is replaced by an empty object, so that the check for "data" below covers a
  // failed request too.
  auto j = nlohmann::json::parse(body.empty() ? "{}" : body, nullptr, false);
  if (j.is_discarded() || !j.contains("data")) return g;
  for (const auto& group : j["data"]) {
    if (group["labels"].value("job", "") != job) continue;
    for (const auto& [name, family] : group.items()) {
      // The grouping labels sit beside the metric families in the same object; the other keys are
      // taken as metric names.
      if (name == "labels") continue;
      g.names.insert(name);
      // The gateway adds this family to a group by itself. Sample values are JSON strings, hence
      // the conversion.
      if (name == "push_time_seconds") g.push_time = std::stod(family["metrics"][0]["value"].get<std::string>());
    }
  }
  return g;
}

TEST(Integration, PushGatewayReceivesTheGroupedPostThenPeriodicPuts) {
  if (!Executable(kPushgateway)) GTEST_SKIP() << kPushgateway << " is missing (Debian package prometheus-pushgateway)";
  testing::TempDir dir;
  const int port = FreePort();
  Child gw(kPushgateway, {"--web.listen-address=127.0.0.1:" + std::to_string(port)}, (dir / "gw.out").string());
  ASSERT_TRUE(WaitFor([&] { return !Get(port, "/-/ready").empty(); }, 30s)) << testing::TempDir::Read(dir / "gw.out");

  // A series already in the group: the grouped POST keeps it, a PUT replaces the group.
  httplib::Client cli("127.0.0.1", port);
  // The path names the same job and host label as the configuration below, so this series lands in
  // the very group the monitor pushes to.
  auto pre = cli.Post("/metrics/job/ferrow-it/host/h1", "# TYPE stale_metric gauge\nstale_metric 1\n", "text/plain");
  ASSERT_TRUE(pre && pre->status / 100 == 2);

  status::RunnerStatus st;
  Config cfg;
  cfg.push_gateway = "127.0.0.1:" + std::to_string(port);
  cfg.job_name = "ferrow-it";
  // Labels are what make the first push a grouped POST; without them the monitor begins with a
  // PUT.
  cfg.labels = {{"host", "h1"}};
  cfg.namespace_ = "";
  Options opts;
  // Long enough to look at the group between the POST and the first PUT.
  opts.push_interval = 3s;
  opts.calc_interval = 100ms;
  opts.status = &st;
  auto monitor = StartAndRun(cfg, opts);
  ASSERT_TRUE(WaitFor([&] { return ReadGroup(port, "ferrow-it").names.count("mem_available") == 1; }, 20s));
  const auto after_post = ReadGroup(port, "ferrow-it");
  // The counter is read after the snapshot. If it still says 1, the snapshot is taken as the
  // result of the POST alone; on a slow run, where a PUT may already have replaced the group, the
  // check is skipped.
  if (monitor->PushAttempts() == 1) {
    EXPECT_EQ(after_post.names.count("stale_metric"), 1u) << "POST keeps other names";
  }
  // Three attempts are the POST and two periodic PUTs, about 6 s at this interval.
  ASSERT_TRUE(WaitFor([&] { return monitor->PushAttempts() >= 3; }, 30s));
  ASSERT_TRUE(WaitFor([&] { return ReadGroup(port, "ferrow-it").names.count("stale_metric") == 0; }, 10s))
      << "PUT replaces the group";
  const auto later = ReadGroup(port, "ferrow-it");
  EXPECT_GT(later.push_time, after_post.push_time);
  EXPECT_EQ(later.names.count("disk_free"), 1u);
}

TEST(Integration, PushGatewayWithBasicAuthentication) {
  if (!Executable(kPushgateway)) GTEST_SKIP() << kPushgateway << " is missing (Debian package prometheus-pushgateway)";
  testing::TempDir dir;
  std::ofstream(dir / "web.yml") << "basic_auth_users:\n  ferrow: '" << kBcryptHash << "'\n";
  const int port = FreePort();
  Child gw(kPushgateway,
           {"--web.listen-address=127.0.0.1:" + std::to_string(port), "--web.config.file=" + (dir / "web.yml").string()},
           (dir / "gw.out").string());
  // With users configured, the readiness path asks for the credential as well.
  ASSERT_TRUE(WaitFor([&] { return !Get(port, "/-/ready", "ferrow", "ferrow-test-pass").empty(); }, 30s))
      << testing::TempDir::Read(dir / "gw.out");

  struct Case {
    const char* job;
    std::string user, pass;
    bool accepted;
  };
  // Each case has its own job name, so a group stored by one case cannot be mistaken for the
  // result of another. A user with an empty password is expected to be refused like a wrong
  // password.
  for (const auto& c : {Case{"with-auth", "ferrow", "ferrow-test-pass", true}, Case{"user-only", "ferrow", "", false},
                        Case{"wrong-pass", "ferrow", "nope", false}}) {
    status::RunnerStatus st;
    Config cfg;
    cfg.push_gateway = "http://127.0.0.1:" + std::to_string(port);
    cfg.job_name = c.job;
    cfg.username = c.user;
    cfg.password = c.pass;
    Options opts;
    opts.push_interval = 200ms;
    opts.calc_interval = 100ms;
    opts.status = &st;
    auto monitor = StartAndRun(cfg, opts);
    // Refused pushes count as attempts too, otherwise the two rejected cases would never get past
    // this wait.
    ASSERT_TRUE(WaitFor([&] { return monitor->PushAttempts() >= 2; }, 20s)) << c.job;
    monitor.reset();
    // Read with the valid credential in the rejected cases too: an empty result then means that
    // nothing was stored, not that the reader was refused.
    const bool stored = ReadGroup(port, c.job, "ferrow", "ferrow-test-pass").names.count("mem_available") == 1;
    EXPECT_EQ(stored, c.accepted) << c.job;
  }
}

TEST(Integration, ExpositionPassesPromtool) {
  if (!Executable(kPromtool)) GTEST_SKIP() << kPromtool << " is missing (Debian package prometheus)";
  status::RunnerStatus st;
  st.Start();
  // Quote, backslash and newline are the characters the text format escapes in label values;
  // written raw, they would break the line for promtool.
  ASSERT_TRUE(st.PublishInputStatus(runtime::InputStatus{"a \"quoted\"\\name\n.log", 10, 10, runtime::WallClock::now(), 5}));
  // Publishing returns before the key is in the cache, so a refresh right away could miss it.
  ASSERT_TRUE(WaitFor([&] { return st.GetInputMetrics().Len() == 1; }));
  Config cfg;
  cfg.namespace_ = "x";
  Options opts;
  opts.status = &st;
  auto monitor = StartAndRun(cfg, opts);
  monitor->Refresh();
  (void)utils::prometheus::InitPrometheusMetrics();
  utils::prometheus::AddSendDataCount("app", 3);
  utils::prometheus::AddSendDataFailedDataTime("app");
  // The namespace is held outside the monitor and would carry over to later tests. The allowed
  // list still expects the x_ prefix, as the metrics were named when the monitor started.
  metrics::SetNameSpace("");

  // The counter names of the pipeline and the loadDuration label are fixed by
  // the dashboards that read them; promtool's naming advice about them is the
  // only complaint allowed.
  const std::vector<std::string> allowed = {
      "ferrow2_send_data_count counter metrics should have \"_total\" suffix",
      "ferrow2_send_data_count non-histogram and non-summary metrics should not have \"_count\" suffix",
      "ferrow2_send_data_failed_count counter metrics should have \"_total\" suffix",
      "ferrow2_send_data_failed_count non-histogram and non-summary metrics should not have \"_count\" suffix",
      "x_cpu_load_average label names should be written in 'snake_case' not 'camelCase'",
  };
  for (const auto& text : {monitor->registry().Expose(), utils::prometheus::PipelineExposition()}) {
    testing::TempDir dir;
    std::ofstream(dir / "in.prom") << text;
    const std::string cmd = kPromtool + " check metrics < " + (dir / "in.prom").string() + " > " +
                            (dir / "out.txt").string() + " 2>&1";
    // std::system returns a wait status, from which the exit code has to be extracted.
    const int rc = WEXITSTATUS(std::system(cmd.c_str()));
    const auto out = testing::TempDir::Read(dir / "out.txt");
    // promtool exits with 3 when the text parses but its naming advice applies; a text it cannot
    // parse gives another non-zero code.
    EXPECT_TRUE(rc == 0 || rc == 3) << out << "\n" << text;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      // The whole line must match, so a complaint about a new metric fails the test, while an
      // allowed one that no longer appears does not.
      EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), line) != allowed.end()) << "promtool: " << line;
    }
  }
}

}  // namespace
}  // namespace ferrow::monitor::prometheus
