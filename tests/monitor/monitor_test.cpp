/*
 * Runs the monitor inside the test process and checks both of its outlets: the text a scraper
 * reads and the requests a push gateway receives. In the throughput tests, records are published
 * to a RunnerStatus, a refresh of the monitor turns them into registry series, and Samples or
 * Names reads these back. Publishing takes effect with a delay, so those tests wait for the status
 * caches before they refresh or compare. The metric namespace is shared by the whole process, and
 * the test that sets it clears it again. The parsers of the host figures and the Pusher are also
 * tested directly, without a monitor.
 */
#include "monitor/prometheus/monitor.h"

#include <gtest/gtest.h>

#include <httplib.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "log/log.h"
#include "monitor/prometheus/metrics/host.h"
#include "monitor/prometheus/push.h"
#include "net.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

using namespace std::chrono_literals;

namespace ferrow::monitor::prometheus {
namespace {

using testutil::FreePort;
using testutil::RecordingServer;
using ferrow::testing::WaitFor;

// Gives family names without labels, so a family counts once however many series it has.
std::set<std::string> Names(const utils::prometheus::Registry& reg) {
  std::set<std::string> out;
  for (const auto& f : reg.Gather()) out.insert(f.name);
  return out;
}

// Turns the text exposition into a map from series to value. The key is the series exactly as
// written, labels included: the line read_speed{name="a.log"} 2000 gives the key
// read_speed{name="a.log"} with the value 2000.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The last space separates the value, because label values may contain spaces themselves.
    const auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

using testing::LogCapture;

// Short intervals let several refreshes and pushes happen within a fraction of a second, while the
// push timeout stays far above them. The status is handed over as a bare pointer, so the tests
// declare it before the monitor and it is destroyed after it.
Options Fast(status::RunnerStatus* st = nullptr) {
  Options o;
  o.push_interval = 30ms;
  o.calc_interval = 20ms;
  o.push_timeout = 5000ms;
  o.status = st;
  return o;
}

TEST(Monitor, AbsentOrDisabledStartsNothing) {
  EXPECT_EQ(StartAndRun(std::nullopt), nullptr);
  Config cfg;
  // The disable flag wins even though the pull server is enabled.
  cfg.disable = true;
  cfg.server.enabled = true;
  EXPECT_EQ(StartAndRun(cfg), nullptr);
}

TEST(Monitor, MetricNamesFollowTheNamespaceAndTheProcessCollectorSetting) {
  struct Case {
    std::string ns;
    bool no_process;
    std::string prefix;
  };
  for (const auto& c : {Case{"", false, ""}, Case{"x", false, "x_"}, Case{"edge", true, "edge_"}}) {
    // Each case starts without a prefix, whatever ran before it in this process.
    metrics::SetNameSpace("");
    status::RunnerStatus st;
    st.Start();
    Config cfg;
    cfg.namespace_ = c.ns;
    cfg.disable_default_go_collector = c.no_process;
    auto m = StartAndRun(cfg, Fast(&st));
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(st.PublishInputStatus(runtime::InputStatus{"f.log", 10, 5, runtime::WallClock::now(), 5}));
    ASSERT_TRUE(st.PublishOutputStatus(runtime::OutputStatus{"r_sender_0", 5, true, runtime::WallClock::now()}));
    ASSERT_TRUE(WaitFor([&] { return st.GetOutputMetrics().Contains("r_sender_0"); }));
    m->Refresh();
    const auto names = Names(m->registry());
    for (const char* n : {"cpu_usage", "cpu_load_average", "mem_used_percent", "mem_available", "disk_used_percent",
                          "disk_free", "read_bytes", "total_bytes", "read_speed", "send_speed"}) {
      EXPECT_EQ(names.count(c.prefix + n), 1u) << c.prefix + n;
    }
    // The process metrics keep their bare name under a namespace: with "x" the name expected here
    // is still process_resident_memory_bytes, without x_.
    EXPECT_EQ(names.count("process_resident_memory_bytes"), c.no_process ? 0u : 1u) << c.ns;
    metrics::SetNameSpace("");
  }
}

TEST(Monitor, ThroughputSeriesFollowTheStatusAndKeepValuesOfDroppedKeys) {
  // The 2 limits the caches to two keys, which the eviction step below relies on.
  status::RunnerStatus st(status::Settings{1h, 2});
  st.Start();
  Config cfg;
  auto m = StartAndRun(cfg, Fast(&st));
  const auto t0 = runtime::WallClock::now();
  // Speeds follow from the times in the records, not from the clock, so the results are exact.
  // a.log reads 1000 + 3000 bytes in 2 s, which is 2000 per second; the sender sends 600 + 600 in
  // 3 s, which is 400 per second.
  ASSERT_TRUE(st.PublishInputStatus(runtime::InputStatus{"a.log", 4000, 1000, t0, 1000}));
  ASSERT_TRUE(st.PublishInputStatus(runtime::InputStatus{"a.log", 4000, 3000, t0 + 2s, 4000}));
  ASSERT_TRUE(st.PublishOutputStatus(runtime::OutputStatus{"r_sender_0", 600, true, t0}));
  ASSERT_TRUE(st.PublishOutputStatus(runtime::OutputStatus{"r_sender_0", 600, true, t0 + 3s}));
  // Both records of each key must have arrived before Calculate, or the speeds would rest on the
  // first record alone.
  ASSERT_TRUE(WaitFor([&] {
    auto o = st.GetOutputMetrics().Peek("r_sender_0");
    auto i = st.GetInputMetrics().Peek("a.log");
    return o && (*o)->HasSendSize.load() == 1200 && i && (*i)->HasReadSize.load() == 4000;
  }));
  st.Calculate();
  // No Refresh is called here: the monitor's own 20 ms cycle has to bring the figures into the
  // registry.
  ASSERT_TRUE(WaitFor([&] {
    auto s = Samples(m->registry().Expose());
    return s["read_bytes{name=\"a.log\"}"] == 4000 && s["send_speed{name=\"r_sender_0\"}"] == 400;
  }));
  auto s = Samples(m->registry().Expose());
  EXPECT_EQ(s["total_bytes{name=\"a.log\"}"], 4000);
  EXPECT_EQ(s["read_speed{name=\"a.log\"}"], 2000);

  // Two more keys push a.log out of the caches of two; its series stays.
  ASSERT_TRUE(st.PublishInputStatus(runtime::InputStatus{"b.log", 1, 1, t0, 1}));
  ASSERT_TRUE(st.PublishInputStatus(runtime::InputStatus{"c.log", 1, 1, t0, 1}));
  ASSERT_TRUE(WaitFor([&] { return !st.GetInputMetrics().Contains("a.log"); }));
  // The series of c.log shows that a refresh has run since the new keys came in, so the check of
  // a.log below does not just look at an old state of the registry.
  ASSERT_TRUE(WaitFor([&] { return Samples(m->registry().Expose()).count("read_bytes{name=\"c.log\"}") == 1; }));
  EXPECT_EQ(Samples(m->registry().Expose())["read_bytes{name=\"a.log\"}"], 4000);
}

TEST(Monitor, SeriesOfKeysThatStandStillAreRemovedAndLabelNamesKept) {
  // Room for 100 keys rules out eviction, so a series can only vanish here because its key stood
  // still.
  status::RunnerStatus st(status::Settings{1h, 100});
  st.Start();
  Config cfg;
  Options o = Fast(&st);
  o.calc_interval = 1h;  // refreshed by the test only
  // The loop below sleeps four times 100 ms, which takes the idle keys past this limit, while
  // busy.log changes in every round.
  o.stale_after = 300ms;
  auto m = StartAndRun(cfg, o);
  const auto t0 = runtime::WallClock::now();
  ASSERT_TRUE(st.PublishInputStatus(runtime::InputStatus{"gone.log", 10, 10, t0, 10}));
  ASSERT_TRUE(st.PublishInputStatus(runtime::InputStatus{"busy.log", 10, 10, t0, 10}));
  ASSERT_TRUE(st.PublishOutputStatus(runtime::OutputStatus{"r_sender_0", 5, true, t0}));
  ASSERT_TRUE(WaitFor([&] { return st.GetInputMetrics().Contains("busy.log") && st.GetOutputMetrics().Contains("r_sender_0"); }));
  m->Refresh();
  auto s = Samples(m->registry().Expose());
  EXPECT_EQ(s.count("read_bytes{name=\"gone.log\"}"), 1u);
  EXPECT_EQ(s.count("send_speed{name=\"r_sender_0\"}"), 1u);

  // busy.log keeps moving; gone.log and the sender stand still.
  for (int i = 1; i <= 4; ++i) {
    std::this_thread::sleep_for(100ms);
    // The total grows by 10 each round, from 20 at i = 1 to 50 at i = 4.
    ASSERT_TRUE(st.PublishInputStatus(runtime::InputStatus{"busy.log", 100, 10, t0, 10 * (i + 1)}));
    // The refresh must see the new total, otherwise busy.log would look idle for that round.
    ASSERT_TRUE(WaitFor([&] {
      auto info = st.GetInputMetrics().Peek("busy.log");
      return info && (*info)->HasReadSize.load() == 10 * (i + 1);
    }));
    m->Refresh();
  }
  s = Samples(m->registry().Expose());
  for (const char* family : {"read_bytes", "total_bytes", "read_speed"}) {
    // Removal must hit the single series and leave the family: busy.log stays under the same
    // metric name.
    EXPECT_EQ(s.count(fmt::format("{}{{name=\"gone.log\"}}", family)), 0u) << family;
    EXPECT_EQ(s.count(fmt::format("{}{{name=\"busy.log\"}}", family)), 1u) << family;  // same label name
  }
  EXPECT_EQ(s.count("send_speed{name=\"r_sender_0\"}"), 0u);
  m->Refresh();  // stays removed while nothing changes
  EXPECT_EQ(Samples(m->registry().Expose()).count("read_bytes{name=\"gone.log\"}"), 0u);

  // A key that moves again is back.
  ASSERT_TRUE(st.PublishInputStatus(runtime::InputStatus{"gone.log", 10, 5, t0, 15}));
  ASSERT_TRUE(WaitFor([&] {
    auto info = st.GetInputMetrics().Peek("gone.log");
    return info && (*info)->HasReadSize.load() == 15;
  }));
  m->Refresh();
  EXPECT_EQ(Samples(m->registry().Expose())["read_bytes{name=\"gone.log\"}"], 15);
}

TEST(Monitor, HostFiguresCoverMountsMemoryAndLoad) {
  status::RunnerStatus st;
  Config cfg;
  // No periodic refresh in between: the cpu_usage window below is the test's own.
  Options opts = Fast(&st);
  opts.calc_interval = std::chrono::hours(1);
  auto m = StartAndRun(cfg, opts);
  // Also opens the window over which the next refresh measures cpu_usage.
  m->Refresh();
  auto s = Samples(m->registry().Expose());
  std::string root_device;
  for (const auto& mount : metrics::ReadMounts()) {
    // The last match wins, since a later mount on "/" covers an earlier one in the list.
    if (mount.mount_point == "/") root_device = mount.device;
  }
  ASSERT_FALSE(root_device.empty());
  const std::string key = "disk_free{device=\"" + root_device + "\"}";
  // Checked before the lookups below, because operator[] would insert a missing series with the
  // value 0.
  ASSERT_EQ(s.count(key), 1u);
  EXPECT_GT(s[key], 0);
  EXPECT_GT(s["disk_used_percent{device=\"" + root_device + "\"}"], 0);
  EXPECT_LE(s["disk_used_percent{device=\"" + root_device + "\"}"], 100);
  EXPECT_GT(s["mem_available"], 0);
  EXPECT_GT(s["mem_used_percent"], 0);
  EXPECT_LT(s["mem_used_percent"], 100);
  EXPECT_EQ(s.count("cpu_load_average{loadDuration=\"load15\"}"), 1u);

  // cpu_usage is this process's share of one CPU since the previous refresh.
  // The share the scheduler grants depends on the machine's load, so the test
  // compares with its own measurement of the same window instead of a fixed figure.
  const auto process_cpu = [] {
    timespec ts{};
    // This clock adds up the CPU time of all threads of the process, the monitor's included.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
  };
  const double cpu_before = process_cpu();
  const auto wall_before = std::chrono::steady_clock::now();
  // Ends the loop on a machine too busy to grant 0.2 s of CPU time.
  const auto give_up = wall_before + 20s;
  // volatile keeps the compiler from dropping the loop that burns the CPU time.
  volatile uint64_t spin = 0;
  while (process_cpu() - cpu_before < 0.2 && std::chrono::steady_clock::now() < give_up) spin = spin + 1;
  // For example, 0.2 s of CPU time in 0.25 s of wall time is a share of 80.
  const double own = (process_cpu() - cpu_before) /
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count() * 100;
  m->Refresh();
  const double cpu = Samples(m->registry().Expose())["cpu_usage"];
  // The test's window opens a little after the refresh above, so the two figures differ slightly.
  // The margin is 30 percent of the share but at least 5 points: 24 at a share of 80, 5 at a share
  // of 10.
  EXPECT_NEAR(cpu, own, std::max(5.0, own * 0.3));
}

TEST(HostFigures, ParseProcTexts) {
  // The kernel writes blanks and backslashes in mount entries as octal escapes: \040 is a space,
  // \011 a tab, \134 a backslash. The line without enough fields is skipped, which leaves three
  // entries of four.
  const auto mounts = metrics::ParseMounts(
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "tmpfs /run/my\\040dir tmpfs rw 0 0\n"
      "broken-line\n"
      "//srv/share\\134x /mnt/a\\011b cifs rw 0 0\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].device, "/dev/sda1");
  EXPECT_EQ(mounts[1].mount_point, "/run/my dir");
  EXPECT_EQ(mounts[2].device, "//srv/share\\x");
  EXPECT_EQ(mounts[2].mount_point, "/mnt/a\tb");

  // The figures are in units of 1024 bytes. 250 of 1000 available means 75 percent used.
  auto mem = metrics::ParseMeminfo("MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\n");
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->total, 1000 * 1024);
  EXPECT_EQ(mem->available, 250 * 1024);
  EXPECT_DOUBLE_EQ(mem->UsedPercent(), 75);
  // Without a MemAvailable line, free, buffers and cached stand in for it: 100 + 50 + 50 = 200 of
  // 1000, so 80 percent used.
  auto old = metrics::ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 50 kB\n");
  ASSERT_TRUE(old);
  EXPECT_DOUBLE_EQ(old->UsedPercent(), 80);
  EXPECT_FALSE(metrics::ParseMeminfo("garbage"));
}

TEST(Monitor, PullServerServesTheRegistryAndReportsABusyPort) {
  LogCapture logs;
  status::RunnerStatus st;
  Config cfg;
  cfg.server.enabled = true;
  cfg.server.port = FreePort();
  auto m = StartAndRun(cfg, Fast(&st));
  ASSERT_EQ(m->ServerPort(), cfg.server.port);
  httplib::Client cli("127.0.0.1", static_cast<int>(cfg.server.port));
  std::string body;
  ASSERT_TRUE(WaitFor([&] {
    auto res = cli.Get("/metrics");
    if (!res || res->status != 200) return false;
    body = res->body;
    return body.find("# TYPE mem_available gauge") != std::string::npos;
  }));
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");

  // A second monitor on the same port: the line, and the rest goes on.
  auto busy = StartAndRun(cfg, Fast(&st));
  // A busy port costs the monitor only its pull server: it is still created, reports port 0 and
  // keeps refreshing its registry.
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->ServerPort(), 0);
  busy->Refresh();
  EXPECT_FALSE(Names(busy->registry()).empty());
  busy.reset();
  m.reset();
  EXPECT_NE(logs.Text().find("Metrics server start failed: listen tcp :" + std::to_string(cfg.server.port)),
            std::string::npos);
}

TEST(Monitor, PushConfigurationsReachTheGatewayAsTheyShould) {
  struct Case {
    const char* what;
    std::string job;
    std::string user, password;
    std::map<std::string, std::string> labels;
    // The gateway gives this status to every request of the case.
    int gateway_status;
    std::string want_log;       // a line that must appear
    bool want_requests;         // any request at all
    bool want_periodic;         // more than one request
    // Empty means that the header is absent, which is expected for a user without a password as
    // well.
    std::string want_auth;      // Authorization header of every request
    std::string want_first;     // "METHOD path" of the first request
  };
  // Without labels the first request is already a PUT; with labels a POST comes first. A failed
  // POST ends the pushing, a failed PUT does not. Labels appear in the path in the order of the
  // map, host before zone, and the value a/b takes the base64 form because its slash would split
  // the path.
  const Case cases[] = {
      {"no job name", "", "", "", {}, 200, "[monitor] job_name can not be empty", false, false, "", ""},
      {"plain periodic push", "ferrow", "", "", {}, 200, "run push sender metrics, gw[", true, true, "",
       "PUT /metrics/job/ferrow"},
      {"user without password", "ferrow", "u", "", {}, 200, "", true, true, "", "PUT /metrics/job/ferrow"},
      {"user and password", "ferrow", "u", "p@ss", {}, 200, "", true, true, "Basic dTpwQHNz",
       "PUT /metrics/job/ferrow"},
      {"grouped post first", "ferrow", "", "", {{"host", "h1"}, {"zone", "a/b"}}, 200, "", true, true, "",
       "POST /metrics/job/ferrow/host/h1/zone@base64/YS9i"},
      {"failed grouped post stops pushing", "ferrow", "", "", {{"host", "h1"}}, 500,
       "adding Group to Pusher Error: unexpected status code 500", true, false, "",
       "POST /metrics/job/ferrow/host/h1"},
      {"failed periodic push goes on", "ferrow", "", "", {}, 503, "push to gateway failed: unexpected status code 503",
       true, true, "", "PUT /metrics/job/ferrow"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    RecordingServer gw(c.gateway_status);
    status::RunnerStatus st;
    Config cfg;
    // The extra slash must not show up in the recorded path, which is expected to start with a
    // single one.
    cfg.push_gateway = gw.url() + "/";
    cfg.job_name = c.job;
    cfg.username = c.user;
    cfg.password = c.password;
    cfg.labels = c.labels;
    auto m = StartAndRun(cfg, Fast(&st));
    if (c.want_periodic) {
      ASSERT_TRUE(WaitFor([&] { return gw.requests().size() >= 3; })) << c.what;
    } else {
      // Ten push intervals of 30 ms, enough for a push that should not happen to show up.
      std::this_thread::sleep_for(300ms);
    }
    // The monitor is stopped before the requests are copied, so the checks work on a finished
    // list.
    m.reset();
    const auto reqs = gw.requests();
    EXPECT_EQ(!reqs.empty(), c.want_requests) << c.what;
    if (!c.want_periodic) {
      EXPECT_LE(reqs.size(), 1u) << c.what;
    }
    if (!reqs.empty()) {
      EXPECT_EQ(reqs[0].method + " " + reqs[0].path, c.want_first) << c.what;
      // Whatever the first request was, the later ones replace the same group with a PUT.
      for (size_t i = 1; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].method, "PUT") << c.what;
        EXPECT_EQ(reqs[i].path, reqs[0].path) << c.what;
      }
      for (const auto& r : reqs) {
        EXPECT_EQ(r.authorization, c.want_auth) << c.what;
        EXPECT_EQ(r.content_type, "text/plain; version=0.0.4; charset=utf-8") << c.what;
        EXPECT_NE(r.body.find("# TYPE mem_available gauge"), std::string::npos) << c.what;
      }
    }
    if (!c.want_log.empty()) {
      EXPECT_NE(logs.Text().find(c.want_log), std::string::npos) << c.what << "\n" << logs.Text();
    }
  }
}

TEST(Pusher, RefusesSeriesThatCarryAGroupingLabelAndEncodesPathParts) {
  RecordingServer gw;
  auto reg = std::make_shared<utils::prometheus::Registry>();
  auto vec = std::make_shared<utils::prometheus::GaugeVec>(utils::prometheus::Opts{"", "", "disk_free", "h"},
                                                           std::vector<std::string>{"device"});
  ASSERT_TRUE(reg->Register(vec));
  vec->WithLabelValues({"/dev/sda"})->Set(1);
  Pusher p("127.0.0.1:" + std::to_string(gw.port()), "job/x", [reg] { return reg->Gather(); });
  // The series already has a device label, and the grouping key would set it a second time. Push
  // has to report this before it sends anything, so the gateway records no request.
  p.Grouping("device", "d1");
  auto st = p.Push();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("already contains grouping label device"), std::string::npos);
  EXPECT_TRUE(gw.requests().empty());

  Pusher q("127.0.0.1:" + std::to_string(gw.port()), "job/x", [reg] { return reg->Gather(); });
  q.Grouping("empty", "").Grouping("sp", "a b");
  // The address gets the http scheme when it has none. job/x is encoded for its slash, an empty
  // value is written as a lone "=" so that the path part is not empty, and a space becomes %20.
  EXPECT_EQ(q.URL(), "http://127.0.0.1:" + std::to_string(gw.port()) + "/metrics/job@base64/am9iL3g/empty@base64/=/sp/a%20b");
  ASSERT_TRUE(q.Add());
  EXPECT_EQ(Base64Url(""), "");
  EXPECT_EQ(Base64Url("a"), "YQ");
  EXPECT_EQ(Base64Url("ab"), "YWI");
  // The URL-safe alphabet has - and _ where plain base64 has + and /, and no padding is added:
  // these two bytes would otherwise give +/8=.
  EXPECT_EQ(Base64Url("\xfb\xff"), "-_8");
}

}  // namespace
}  // namespace ferrow::monitor::prometheus
