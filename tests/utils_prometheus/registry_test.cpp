/*
 * Checks the metrics registry from registration to the Prometheus text it serves. The first tests
 * use local registries and collectors to fix the text format, the naming rules and the counter
 * rules. The last two look at process-wide state: the default registry with its process metrics,
 * and the pipeline metrics, which can be registered once per process. Both parse the exposition
 * with Samples, so they test what a scraper would read.
 */
#include "utils/prometheus/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "utils/prometheus/metrics.h"
#include "utils/prometheus/process_collector.h"

namespace ferrow::utils::prometheus {
namespace {

// Series lines of an exposition text: "name{labels}" -> value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Skips the HELP and TYPE lines, which start with '#'.
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last blank, since label values may contain blanks themselves:
    // `a_count{appid="x"} 10` becomes the key `a_count{appid="x"}` with the value 10.
    const auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

TEST(Registry, ExpositionHasHelpTypeEscapedLabelsAndStableOrder) {
  Registry reg;
  // The help text holds a backslash and a line break, both of which must be escaped to keep the
  // HELP entry on one line.
  auto vec = std::make_shared<GaugeVec>(Opts{"ns", "", "disk_free", "disk \\ free\nbytes"},
                                        std::vector<std::string>{"device", "mode"});
  auto gauge = std::make_shared<Gauge>(Opts{"ns", "", "cpu_usage", "cpu usage"});
  auto counter = std::make_shared<CounterVec>(Opts{"", "", "a_count", "a count"}, std::vector<std::string>{"appid"});
  // Never given a series, so it must be missing from the output altogether, HELP and TYPE
  // included.
  auto empty = std::make_shared<GaugeVec>(Opts{"ns", "", "nothing", "no series"}, std::vector<std::string>{});
  ASSERT_TRUE(reg.Register(vec));
  ASSERT_TRUE(reg.Register(gauge));
  ASSERT_TRUE(reg.Register(counter));
  ASSERT_TRUE(reg.Register(empty));

  // Set in reverse order: the output must follow the label values, not the order of creation.
  // Families are likewise sorted by full name, so a_count comes first although it was registered
  // third.
  vec->WithLabelValues({"/dev/sdb", "rw"})->Set(2);
  // Label values need the double quote escaped as well as the backslash and the line break.
  vec->WithLabelValues({"/dev/sda", "a\"b\\c\nd"})->Set(1.5);
  gauge->Set(12.25);
  counter->WithLabelValues({"x"})->Add(10);

  EXPECT_EQ(reg.Expose(),
            "# HELP a_count a count\n"
            "# TYPE a_count counter\n"
            "a_count{appid=\"x\"} 10\n"
            "# HELP ns_cpu_usage cpu usage\n"
            "# TYPE ns_cpu_usage gauge\n"
            "ns_cpu_usage 12.25\n"
            "# HELP ns_disk_free disk \\\\ free\\nbytes\n"
            "# TYPE ns_disk_free gauge\n"
            "ns_disk_free{device=\"/dev/sda\",mode=\"a\\\"b\\\\c\\nd\"} 1.5\n"
            "ns_disk_free{device=\"/dev/sdb\",mode=\"rw\"} 2\n");
}

TEST(Registry, SpecialValuesRenderAsPrometheusReadsThem) {
  // The help text is empty, so no HELP line is expected. 1234567 must keep its digits, where
  // default stream formatting would round it to 1.23457e+06.
  std::vector<MetricFamily> f{{"v", "", MetricType::kGauge, {"k"},
                               {{{"a"}, std::numeric_limits<double>::infinity()},
                                {{"b"}, -std::numeric_limits<double>::infinity()},
                                {{"c"}, std::nan("")},
                                {{"d"}, 1e20},
                                {{"e"}, 1234567}}}};
  EXPECT_EQ(RenderText(f),
            "# TYPE v gauge\nv{k=\"a\"} +Inf\nv{k=\"b\"} -Inf\nv{k=\"c\"} NaN\nv{k=\"d\"} 1e+20\nv{k=\"e\"} 1234567\n");
}

TEST(Registry, RejectsClashingAndInvalidNames) {
  struct Case {
    const char* what;
    std::shared_ptr<Collector> collector;
  };
  Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<Gauge>(Opts{"ns", "", "taken", "h"})));
  // The first case clashes on the full name ns_taken even though its type and labels differ. The
  // others break the naming rules: a colon is refused in a label, and a label name may neither
  // start with two underscores nor occur twice.
  const Case cases[] = {
      {"same name", std::make_shared<GaugeVec>(Opts{"ns", "", "taken", "h"}, std::vector<std::string>{"l"})},
      {"name starts with a digit", std::make_shared<Gauge>(Opts{"", "", "1abc", "h"})},
      {"name with a dash", std::make_shared<Gauge>(Opts{"my-ns", "", "abc", "h"})},
      {"empty name", std::make_shared<Gauge>(Opts{"ns", "", "", "h"})},
      {"reserved label", std::make_shared<GaugeVec>(Opts{"", "", "x1", "h"}, std::vector<std::string>{"__name"})},
      {"label with a colon", std::make_shared<GaugeVec>(Opts{"", "", "x2", "h"}, std::vector<std::string>{"a:b"})},
      {"label twice", std::make_shared<GaugeVec>(Opts{"", "", "x3", "h"}, std::vector<std::string>{"a", "a"})},
  };
  for (const auto& c : cases) EXPECT_FALSE(reg.Register(c.collector)) << c.what;
  // The refused collectors leave nothing behind; the gauge registered first is still the one
  // family gathered.
  EXPECT_EQ(reg.Gather().size(), 1u);
}

TEST(Registry, CountersOnlyGrowAndVectorsCheckTheLabelCount) {
  CounterVec vec(Opts{"", "", "c", "h"}, {"appid"});
  auto* c = vec.WithLabelValues({"a"});
  ASSERT_NE(c, nullptr);
  c->Add(5);
  c->Add(-3);
  c->Add(std::numeric_limits<double>::infinity());
  c->Inc();
  // 5 + 1: the negative and the infinite amounts are ignored, as either would break a counter that
  // may only grow.
  EXPECT_EQ(c->Value(), 6);
  // The same label values lead to the same counter object, not to a new one.
  EXPECT_EQ(vec.WithLabelValues({"a"}), c);
  // Too few or too many label values give null instead of a series.
  EXPECT_EQ(vec.WithLabelValues({}), nullptr);
  EXPECT_EQ(vec.WithLabelValues({"a", "b"}), nullptr);
  EXPECT_EQ(vec.Find({"missing"}), nullptr);
  // Neither the lookup of a missing series nor the calls with a wrong label count created one.
  EXPECT_EQ(vec.Size(), 1u);
}

TEST(ProcessCollector, ReportsThisProcess) {
  // Nothing is registered here: the default registry must supply the process metrics itself.
  auto s = Samples(DefaultRegistry().Expose());
  for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_virtual_memory_bytes", "process_resident_memory_bytes",
                           "process_start_time_seconds", "process_threads", "process_virtual_memory_max_bytes"}) {
    EXPECT_EQ(s.count(name), 1u) << name;
  }
  EXPECT_GT(s["process_open_fds"], 2);
  // 1 << 20 is 1 MiB, a floor that a running test program exceeds.
  EXPECT_GT(s["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(s["process_virtual_memory_bytes"], s["process_resident_memory_bytes"]);
  EXPECT_GE(s["process_threads"], 1);
  const double now = static_cast<double>(std::time(nullptr));
  // The two seconds allow for rounding in the start time; the lower bound assumes that the test
  // program has run for less than an hour.
  EXPECT_LE(s["process_start_time_seconds"], now + 2);
  EXPECT_GT(s["process_start_time_seconds"], now - 3600);
}

// The pipeline counters are process-wide: this is the only test that registers
// them, and it checks every behaviour of the published functions.
TEST(PipelineMetrics, CountPerAppIdFromManyThreadsAndServeWithProcessMetrics) {
  ASSERT_TRUE(InitPrometheusMetrics());
  EXPECT_FALSE(InitPrometheusMetrics()) << "a second registration must fail";

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 1000; ++i) {
        // Two threads serve each id: 2 * 1000 * 3 = 6000.
        AddSendDataCount(t % 2 ? "app-odd" : "app-even", 3);
        // Runs for i = 0, 10, ... 990, which is 100 times in each of the four threads, so 400 in
        // total for app-even whichever id the thread sends to.
        if (i % 10 == 0) AddSendDataFailedDataTime("app-even");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(SendDataCount("app-odd"), 6000);
  EXPECT_EQ(SendDataCount("app-even"), 6000);
  EXPECT_EQ(SendDataFailedCount("app-even"), 400);
  // Reading an absent counter gives 0 and must not create it; the exposition check further down
  // relies on that.
  EXPECT_EQ(SendDataFailedCount("app-odd"), 0);

  SetSendDataDelay(std::chrono::milliseconds(250));
  // Takes a starting point and records the time elapsed since, so at least 2 s, or 2e9 ns, is
  // expected below. The wide upper limit leaves room for a slow machine.
  SetParsMessageTime(std::chrono::steady_clock::now() - std::chrono::seconds(2));

  const auto text = PipelineExposition();
  auto s = Samples(text);
  EXPECT_EQ(s["ferrow2_send_data_count{appid=\"app-odd\"}"], 6000);
  EXPECT_EQ(s["ferrow2_send_data_failed_count{appid=\"app-even\"}"], 400);
  EXPECT_EQ(s.count("ferrow2_send_data_failed_count{appid=\"app-odd\"}"), 0u);
  // The delay is exposed in nanoseconds: 250 ms is 250e6.
  EXPECT_EQ(s["ferrow2_send_data_delay"], 250e6);
  EXPECT_GE(s["ferrow2_parser_data_time_use"], 2e9);
  EXPECT_LT(s["ferrow2_parser_data_time_use"], 600e9);
  for (const char* zero : {"ferrow2_cpu_usage", "ferrow2_mem_usage", "ferrow2_read_bytes", "ferrow2_write_bytes"}) {
    // Presence is checked before the value because operator[] inserts 0 for a missing name, which
    // would let the next check pass. Unlike vectors, these plain gauges appear before they are
    // first set.
    EXPECT_EQ(s.count(zero), 1u) << zero;
    EXPECT_EQ(s[zero], 0) << zero;
  }
  EXPECT_EQ(text.find("disk_partitions_usage"), std::string::npos) << "a vector without series is not exposed";
  EXPECT_NE(text.find("# HELP ferrow2_send_data_count send data count\n# TYPE ferrow2_send_data_count counter\n"),
            std::string::npos);
  // The pipeline text also carries the process metrics, so one scrape delivers both.
  EXPECT_EQ(s.count("process_resident_memory_bytes"), 1u);
}

}  // namespace
}  // namespace ferrow::utils::prometheus
