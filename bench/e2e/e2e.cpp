// End-to-end throughput of the pipeline.
//
//   bench_e2e [--lines N] [--files F] [--compress none,gzip,gzip:1,lz4,snappy,lzo]
//             [--shape plain,hooks] [--dir D]
//
// Generates N realistic qv events (about 400 bytes each) over F files, starts
// ferrow-receiver (count only) on loopback, and for each data-source shape and
// compression runs, in a fresh child process, one runner built from a
// configuration (default send_thread_num, batch 1000) until the receiver
// accepted every event. "gzip:1" is gzip with http_compress_level 1.
//
// Shapes: "plain" ships the lines as they are; "hooks" gives the data source
// add_uuid, a marker, a black-list filter that matches no line (so every line
// is still tested) and an app pipe that routes every line by a property, so
// each event is parsed, rewritten and re-encoded on its way.
//
// Each run prints lines/s, MB/s, CPU seconds per million lines and peak RSS of
// the shipping process (without the harness thread's polling of the receiver,
// which is printed apart), the receiver's own CPU seconds per million lines, the
// size of the bodies against the JSON they carry, and the load average (the
// machine is shared). The "bulk" (sustained) rate is the rate until all but the
// last partial batch of each sender arrived: those wait for the batch interval
// (2 s by default), a fixed tail that says nothing about speed. At the end one
// table sums up every run.

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/cpu_time.h"
#include "common/receiver_process.h"
#include "common/transporter_setup.h"
#include "configurations/ferrow_config.h"
#include "eventbus/eventbus.h"
#include "input/file/input.h"
#include "log/log.h"
#include "middleware/middleware.h"
#include "offset/heapoffset/offsets_map.h"
#include "output/register.h"
#include "runner/runner.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using ferrow::bench::ProcessCpuSeconds;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string MakeEvent(std::mt19937_64& rng, int64_t seq) {
  static const char* events[] = {"view_page", "click_button", "purchase", "login", "search", "add_to_cart"};
  static const char* pages[] = {"/home", "/product/detail", "/cart", "/checkout/confirm", "/search/results"};
  char buf[1024];
  const uint64_t user = rng() % 200000;
  const int n = std::snprintf(
      buf, sizeof buf,
      "{\"#account_id\":\"acc_%06llu\",\"#distinct_id\":\"dev-%016llx\",\"#type\":\"track\","
      "\"#time\":\"2024-05-%02d %02d:%02d:%02d.%03d\",\"#event_name\":\"%s\",\"#ip\":\"10.%d.%d.%d\","
      "\"properties\":{\"#os\":\"Android\",\"#os_version\":\"13\",\"#app_version\":\"5.%d.%d\","
      "\"#device_model\":\"Pixel %d\",\"page\":\"%s\",\"referrer\":\"https://example.com/r/%llu\","
      "\"seq\":%lld,\"price\":%d.%02d,\"quantity\":%d,\"is_first\":%s,\"channel\":\"organic\"}}",
      static_cast<unsigned long long>(user), static_cast<unsigned long long>(rng()),
      static_cast<int>(rng() % 28 + 1), static_cast<int>(rng() % 24), static_cast<int>(rng() % 60),
      static_cast<int>(rng() % 60), static_cast<int>(rng() % 1000), events[rng() % 6], static_cast<int>(rng() % 256),
      static_cast<int>(rng() % 256), static_cast<int>(rng() % 256), static_cast<int>(rng() % 10),
      static_cast<int>(rng() % 10), static_cast<int>(rng() % 9 + 1), pages[rng() % 5],
      static_cast<unsigned long long>(rng() % 1000000), static_cast<long long>(seq), static_cast<int>(rng() % 1000),
      static_cast<int>(rng() % 100), static_cast<int>(rng() % 5 + 1), (rng() % 2) ? "true" : "false");
  return std::string(buf, static_cast<size_t>(n));
}

int64_t Generate(const fs::path& dir, int64_t lines, int files) {
  fs::create_directories(dir);
  std::mt19937_64 rng(42);
  int64_t bytes = 0;
  std::vector<std::ofstream> outs;
  for (int f = 0; f < files; ++f) outs.emplace_back(dir / ("events-" + std::to_string(f) + ".log"));
  for (int64_t i = 0; i < lines; ++i) {
    std::string e = MakeEvent(rng, i);
    // Pad to about 400 bytes with a note property so sizes match real traffic.
    const size_t note = std::string_view(",\"note\":\"\"").size();
    if (e.size() + note < 399) e.insert(e.size() - 2, ",\"note\":\"" + std::string(399 - note - e.size(), 'n') + "\"");
    e += '\n';
    bytes += static_cast<int64_t>(e.size());
    outs[static_cast<size_t>(i % files)] << e;
  }
  return bytes;
}

struct Case {
  std::string shape;     // "plain" or "hooks"
  std::string compress;  // http_compress
  int level = 0;         // http_compress_level; 0: not set
  std::string Name() const { return level ? compress + ":" + std::to_string(level) : compress; }
};

// What a run reports to the parent for the summary table.
struct Outcome {
  double bulk_lps = 0, whole_lps = 0, cpu_per_m = 0, rcv_cpu_per_m = 0, rss_mb = 0, body_pct = 0, load = 0;
  bool complete = false;
};

nlohmann::json DataSource(const Case& c, const fs::path& work) {
  nlohmann::json ds = {{"app_id", "bench"},
                       {"data_type", "qv"},
                       {"type", "file"},
                       {"traverse_dir_interval", "1s"},
                       {"file_patterns", {(work / "data").string() + "/*.log"}}};
  if (c.shape == "hooks") {
    ds["add_uuid"] = true;
    ds["data_source_marker"] = "bench-edge";
    ds["filters"] = nlohmann::json::array({{{"key", "properties.channel"}, {"value", "paid"}}});
    ds["app_pipe"] = {{"attribute", "channel"}, {"id_map", {{"bench", nlohmann::json::array({"organic"})}}},
                      {"default", "bench-other"}};
  }
  return ds;
}

// One run in the current (fresh) process. Prints one result line and writes
// the outcome to `report` (a pipe to the parent).
int RunOnce(const fs::path& work, const Case& c, int64_t lines, int64_t bytes, int report) {
  const std::string& compress = c.compress;
  using namespace ferrow;
  bench::Receiver rcv = bench::StartReceiver(FERROW_RECEIVER_BIN, work);
  if (rcv.port == 0) {
    std::fprintf(stderr, "cannot start ferrow-receiver\n");
    return 1;
  }
  bench::StartTransporterRegistries();
  input::file::Register();
  heapoffset::Register();

  const fs::path meta = work / ("meta-" + c.shape + "-" + c.Name());
  fs::remove_all(meta);
  nlohmann::json config = {
      {"push_url", "http://127.0.0.1:" + std::to_string(rcv.port)},
      {"batch", 1000},
      {"max_batch_size", 5242880},  // the file default; a JSON text gets none
      {"http_compress", compress},
      {"datasource", {DataSource(c, work)}}};
  if (c.level != 0) config["http_compress_level"] = c.level;
  auto cfg = configurations::ParseFerrowConfig(config.dump());
  if (!cfg) {
    std::fprintf(stderr, "configuration: %s\n", cfg.error().message.c_str());
    return 1;
  }
  sync::CancelToken token;
  const double rcv_before = ProcessCpuSeconds(rcv.pid);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<runner::Runner>> runners;
  for (const auto& ds : cfg->datasource) {
    runners.push_back(std::make_unique<runner::Runner>());
    if (auto st = runners.back()->Run(token, ds, meta.string()); !st) {
      std::fprintf(stderr, "runner: %s\n", st.error().message.c_str());
      return 1;
    }
  }
  int64_t got = 0;
  const auto limit = start + 600s;
  // One keep-alive connection, polled every 20 ms: this thread's CPU counts as
  // the shipping process's, so it must stay small.
  httplib::Client stats("127.0.0.1", rcv.port);
  stats.set_keep_alive(true);
  // The bulk: everything but at most one partial batch per sender, which
  // waits for the batch interval (2 s by default) before it goes out.
  const int64_t bulk = lines - static_cast<int64_t>(cfg->datasource.front().send_thread_num) * 1000;
  double bulk_secs = 0;
  int64_t bulk_got = 0;
  // The polling is the harness's work, not the shipper's: its CPU is left out
  // of the figure (a transporter has no such thread).
  const double poll_cpu_before = ThreadCpuSeconds();
  while ((got = bench::Accepted(stats)) < lines && std::chrono::steady_clock::now() < limit) {
    if (bulk_secs == 0 && got >= bulk) {
      bulk_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      bulk_got = got;
    }
    std::this_thread::sleep_for(20ms);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (bulk_secs == 0) {
    bulk_secs = secs;
    bulk_got = got;
  }
  const double poll_cpu_s = ThreadCpuSeconds() - poll_cpu_before;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  auto cpu = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  const double cpu_s = cpu(after) - cpu(before) - poll_cpu_s;
  const double rcv_cpu_s = ProcessCpuSeconds(rcv.pid) - rcv_before;
  double body_pct = 100;
  if (auto res = stats.Get("/stats"); res && res->status == 200) {
    const auto j = nlohmann::json::parse(res->body, nullptr, false);
    if (j.is_object() && j.value("decoded_bytes", int64_t{0}) > 0)
      body_pct = 100.0 * static_cast<double>(j.value("bytes", int64_t{0})) /
                 static_cast<double>(j.value("decoded_bytes", int64_t{1}));
  }
  double load[1] = {0};
  getloadavg(load, 1);
  const double millions = static_cast<double>(got) / 1e6;
  std::printf("%-5s %-7s lines=%lld  %.0f lines/s  %.1f MB/s  %.2f CPU-s per million lines  peak RSS %.1f MB  (%.2f s)"
              "  [receiver %.2f CPU-s per million lines; bodies %.1f%% of the JSON; load average %.2f]%s\n"
              "        bulk: %.0f lines/s  %.1f MB/s  (%lld lines in %.2f s; the rest waited for the batch interval)\n",
              c.shape.c_str(), c.Name().c_str(), static_cast<long long>(got), static_cast<double>(got) / secs,
              static_cast<double>(bytes) / secs / 1e6, cpu_s / millions, static_cast<double>(after.ru_maxrss) / 1024.0,
              secs, rcv_cpu_s / millions, body_pct, load[0], got < lines ? "  INCOMPLETE" : "",
              static_cast<double>(bulk_got) / bulk_secs,
              static_cast<double>(bytes) * static_cast<double>(bulk_got) / static_cast<double>(lines) / bulk_secs / 1e6,
              static_cast<long long>(bulk_got), bulk_secs);
  // Where the CPU went, by thread (setup included, which is small), and how
  // often the threads were switched out.
  {
    std::string split = "        threads (CPU-s per million lines, context switches per million lines):";
    long long switches = 0;
    for (const auto& [name, cost] : bench::ThreadCosts()) {
      if (cost.cpu_s < 0.005 * millions && cost.switches < 1000) continue;
      split += fmt::format(" {}{} {:.2f}/{:.0f}", name, cost.threads > 1 ? fmt::format("(x{})", cost.threads) : "",
                           cost.cpu_s / millions, static_cast<double>(cost.switches) / millions);
      switches += cost.switches;
    }
    std::printf("%s; all %.0f; the harness's polling (in the %s thread) %.2f CPU-s per million lines, left out\n",
                split.c_str(), static_cast<double>(switches) / millions, "bench_e2e", poll_cpu_s / millions);
  }
  std::fflush(stdout);
  const Outcome out{static_cast<double>(bulk_got) / bulk_secs, static_cast<double>(got) / secs, cpu_s / millions,
                    rcv_cpu_s / millions, static_cast<double>(after.ru_maxrss) / 1024.0, body_pct, load[0], got >= lines};
  if (write(report, &out, sizeof out) != static_cast<ssize_t>(sizeof out)) std::perror("bench_e2e: report");
  token.Cancel();
  runner::Stop();
  runners.clear();
  kill(rcv.pid, SIGTERM);
  waitpid(rcv.pid, nullptr, 0);
  eventbus::Stop();
  return got < lines ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t lines = 1000000;
  int files = 4;
  std::string codecs = "none,gzip,lz4,snappy,lzo";
  std::string shapes = "plain";
  fs::path work;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--lines") lines = std::stoll(argv[i + 1]);
    else if (k == "--files") files = std::stoi(argv[i + 1]);
    else if (k == "--compress") codecs = argv[i + 1];
    else if (k == "--shape") shapes = argv[i + 1];
    else if (k == "--dir") work = argv[i + 1];
  }
  const bool own_dir = work.empty();
  if (own_dir) work = fs::temp_directory_path() / ("ferrow-bench-e2e-" + std::to_string(getpid()));
  fs::create_directories(work);
  const int64_t bytes = Generate(work / "data", lines, files);
  std::printf("bench_e2e: %lld lines, %.1f MB (avg %lld bytes/line) over %d files; batch 1000, default send_thread_num\n",
              static_cast<long long>(lines), static_cast<double>(bytes) / 1e6,
              static_cast<long long>(bytes / std::max<int64_t>(lines, 1)), files);
  std::fflush(stdout);
  ferrow::log::SetMinLevel(ferrow::log::Level::Error);
  std::vector<Case> cases;
  std::stringstream shape_list(shapes);
  for (std::string shape; std::getline(shape_list, shape, ',');) {
    if (shape != "plain" && shape != "hooks") {
      std::fprintf(stderr, "bench_e2e: unknown shape %s (plain, hooks)\n", shape.c_str());
      return 2;
    }
    std::stringstream codec_list(codecs);
    for (std::string codec; std::getline(codec_list, codec, ',');) {
      Case c{shape, codec, 0};
      if (const auto colon = codec.find(':'); colon != std::string::npos) {
        c.compress = codec.substr(0, colon);
        c.level = std::stoi(codec.substr(colon + 1));
      }
      cases.push_back(c);
    }
  }
  int rc = 0;
  std::vector<std::pair<Case, Outcome>> done;
  for (const Case& c : cases) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      _exit(RunOnce(work, c, lines, bytes, fds[1]));
    }
    close(fds[1]);
    Outcome out;
    const bool reported = read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
    if (reported) done.emplace_back(c, out);
  }
  // One table of every run (Markdown, as the README shows it).
  std::printf("\n| shape | codec | sustained lines/s | whole run lines/s | CPU-s per M lines | receiver CPU-s per M"
              " | peak RSS MB | body %% of JSON | load |\n|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const auto& [c, o] : done)
    std::printf("| %s | %s | %.0f | %.0f | %.2f | %.2f | %.1f | %.1f | %.1f |%s\n", c.shape.c_str(), c.Name().c_str(),
                o.bulk_lps, o.whole_lps, o.cpu_per_m, o.rcv_cpu_per_m, o.rss_mb, o.body_pct, o.load,
                o.complete ? "" : " INCOMPLETE");
  if (own_dir) fs::remove_all(work);
  return rc;
}
