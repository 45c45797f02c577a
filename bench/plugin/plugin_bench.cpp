// Throughput through a parser plugin (the Go test plugin in echo mode, which
// returns every line unchanged), batches as the station packs them.
//
//   bench_plugin [--lines N] [--batch B] [--dir D] [--phase exchange|end2end]
//
// 1. exchange: the station packs B lines, the plugin answers, the station
//    cuts the answer into lines (Station::Add/Send, output drained by a
//    second thread); no input, middleware or output.
// 2. end to end: a runner built from a configuration with `parser` settings
//    ships N generated qv events (about 400 bytes) from a file to a
//    ferrow-receiver process on loopback, until it accepted every event.
// Each phase runs in a fresh child process. Printed: lines/s, CPU seconds per
// million lines of this process, of the plugin and of the receiver, and the
// load average (the machine is shared). "bulk" is the rate until all but the
// last partial batch of each sender arrived (those wait for the interval).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
#include "plugin/parser/plugin.h"
#include "runner/runner.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using ferrow::bench::ProcessCpuSeconds;
using ferrow::bench::SelfCpuSeconds;

// May be empty, which main takes as the sign that no Go plugin was built and exits with 0 before
// any phase runs.
const std::string kGoPlugin = FERROW_GOPLUGIN_BIN;

// The format string stops inside the open "note" value, so the event is not yet valid JSON until
// the padding and the closing characters are added.
std::string MakeEvent(std::mt19937_64& rng, int64_t seq) {
  static const char* events[] = {"view_page", "click_button", "purchase", "login", "search", "add_to_cart"};
  char buf[1024];
  const int n = std::snprintf(
      buf, sizeof buf,
      "{\"#account_id\":\"acc_%06llu\",\"#distinct_id\":\"dev-%016llx\",\"#type\":\"track\","
      "\"#time\":\"2024-05-%02d 12:%02d:%02d.%03d\",\"#event_name\":\"%s\",\"#ip\":\"10.1.2.3\","
      "\"properties\":{\"#os\":\"Android\",\"#app_version\":\"5.1.%d\",\"page\":\"/product/detail\","
      "\"seq\":%lld,\"price\":%d.%02d,\"channel\":\"organic\",\"note\":\"",
      static_cast<unsigned long long>(rng() % 200000), static_cast<unsigned long long>(rng()),
      static_cast<int>(rng() % 28 + 1), static_cast<int>(rng() % 60), static_cast<int>(rng() % 60),
      static_cast<int>(rng() % 1000), events[rng() % 6], static_cast<int>(rng() % 10), static_cast<long long>(seq),
      static_cast<int>(rng() % 1000), static_cast<int>(rng() % 100));
  std::string e(buf, static_cast<size_t>(n));
  // Pads the note with n characters up to 396; with the three closing characters and the newline
  // from Generate a line takes 400 bytes. A longer event is left unpadded, as the subtraction
  // would wrap around.
  e.append(e.size() < 396 ? 396 - e.size() : 0, 'n');
  e += "\"}}";
  return e;
}

// Returns the bytes written, newlines included. Each line ends in a newline, which the line
// cutting in Exchange relies on.
int64_t Generate(const fs::path& file, int64_t lines) {
  fs::create_directories(file.parent_path());
  // A fixed seed gives the same sequence of random numbers on each run, so runs can be compared.
  std::mt19937_64 rng(42);
  std::ofstream out(file);
  int64_t bytes = 0;
  for (int64_t i = 0; i < lines; ++i) {
    const std::string e = MakeEvent(rng, i) + "\n";
    bytes += static_cast<int64_t>(e.size());
    out << e;
  }
  return bytes;
}

// The plugin program: this process's only child named ferrow-goplugin.
pid_t PluginPid() {
  const std::string me = std::to_string(getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stat line reads "pid (name) state ppid ...". The name may itself hold spaces or
    // parentheses, so it runs from the first opening to the last closing one. A process that ended
    // during the scan leaves the text empty and is skipped below.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1).find("ferrow-goplug") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// Shared by both phases, so that they run the same plugin command with the same handshake.
nlohmann::json ParserSettings() {
  return {{"cmd", kGoPlugin + " echo"},
          {"split", true},
          {"hand_shake", {{"protocol_version", 1}, {"magic_cookie_key", "FERROW_PLUGIN"}, {"magic_cookie_value", "parser"}}}};
}

// Must run before a station or runner is built from a configuration with parser settings. The
// factory dereferences ds.parser, which both configurations here set.
void Register() {
  using namespace ferrow;
  runner::RegisterParserFactory([](const configurations::DataSourceConfig& ds) {
    return plugin::parser::NewPlugin(*ds.parser, plugin::Settings{});
  });
}

// Scales the CPU figures to a million lines: 3 CPU seconds for 500000 lines print as 6.00. A
// negative rcv_cpu means that no receiver took part and leaves its column out.
void Report(const char* what, int64_t lines, double secs, double self_cpu, double plugin_cpu, double rcv_cpu) {
  double load[1] = {0};
  getloadavg(load, 1);
  const double m = static_cast<double>(lines) / 1e6;
  std::printf("%-10s %lld lines  %.0f lines/s  (%.2f s)  CPU-s per million lines: ferrow %.2f, plugin %.2f",
              what, static_cast<long long>(lines), static_cast<double>(lines) / secs, secs, self_cpu / m,
              plugin_cpu / m);
  if (rcv_cpu >= 0) std::printf(", receiver %.2f", rcv_cpu / m);
  std::printf("  [load average %.2f]\n", load[0]);
  // The phases end through _exit, which does not flush stdio, so unflushed text would be lost.
  std::fflush(stdout);
}

int Exchange(const fs::path& file, int64_t lines, int64_t batch) {
  using namespace ferrow;
  Register();
  // The push address and the file pattern only complete the configuration; this phase reads the
  // file itself and feeds the station directly.
  auto cfg = configurations::ParseFerrowConfig(
      nlohmann::json{{"push_url", "http://127.0.0.1:1"},
                     {"datasource",
                      {{{"app_id", "bench"}, {"data_type", "qv"}, {"type", "file"}, {"batch", batch},
                        {"capacity", batch}, {"max_batch_size", 1 << 30}, {"file_patterns", {"/nonexistent/*.log"}},
                        {"parser", ParserSettings()}}}}}
          .dump());
  if (!cfg) return std::fprintf(stderr, "configuration: %s\n", cfg.error().message.c_str()), 1;
  auto st = runner::Station::NewStation(cfg->datasource.at(0));
  if (!st) return std::fprintf(stderr, "station: %s\n", st.error().message.c_str()), 1;
  runner::Station& station = **st;
  // The lines as the reader makes them: slices of one chunk.
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One shared buffer for all lines; the text is loaded and cut before the clock starts, so this
  // work is not measured.
  const Bytes chunk = Bytes::Copy(text);
  const auto key = offset::MakeIndexKey(file.string());
  std::vector<offset::Result> results;
  results.reserve(static_cast<size_t>(lines));
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    offset::Result r;
    // The slice keeps its newline: for a first line of 399 characters nl is 399, the slice is 400
    // bytes long and the next one starts at 400.
    r.Content = chunk.Slice(pos, nl + 1 - pos);
    r.Index = key;
    r.Offset = static_cast<int64_t>(pos);
    r.Size = static_cast<int64_t>(nl + 1 - pos);
    results.push_back(std::move(r));
    pos = nl + 1;
  }
  sync::CancelToken token;
  // Written by the drain thread and read by this one for the report and the exit status.
  std::atomic<int64_t> out{0};
  // Counts the lines coming back while the main thread is still sending. It ends once all lines
  // have arrived, or on any status other than kOk, which leaves the count short and fails the
  // phase.
  std::thread drain([&] {
    std::vector<source::Input> got;
    while (out.load() < lines) {
      got.clear();
      if (station.Out().RecvBatch(got, 4096, token) != sync::ChanStatus::kOk) break;
      out += static_cast<int64_t>(got.size());
    }
  });
  // Looked up after the station exists. The CPU time the plugin used up to here is subtracted
  // below, so its startup stays out of the figures.
  const pid_t plugin = PluginPid();
  const double plugin_before = ProcessCpuSeconds(plugin);
  const double self_before = SelfCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto& r : results) {
    station.Add(source::Input(std::move(r)));
    if (static_cast<int64_t>(station.Length()) >= batch) station.Send(token);
  }
  // Sends the remainder: with 2500 lines and a batch of 1000 the loop sends twice and 500 lines
  // are left for this call.
  if (station.Length() > 0) station.Send(token);
  // Joining before the clock is read makes the time run until the last line came back, not just
  // until it was sent.
  drain.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The plugin's CPU time is read before StopParser, while its process is still there to be
  // measured.
  Report("exchange", out.load(), secs, SelfCpuSeconds() - self_before, ProcessCpuSeconds(plugin) - plugin_before, -1);
  station.StopParser();
  return out.load() == lines ? 0 : 1;
}

// Starts the receiver, registers what the runner needs, then runs it on the generated file and
// polls the receiver's accepted count. Returns 1 if setup fails or the count stays short for 600
// seconds.
int EndToEnd(const fs::path& work, int64_t lines, int64_t batch) {
  using namespace ferrow;
  bench::Receiver rcv = bench::StartReceiver(FERROW_RECEIVER_BIN, work);
  if (rcv.port == 0) return std::fprintf(stderr, "cannot start ferrow-receiver\n"), 1;
  bench::StartTransporterRegistries();
  input::file::Register();
  heapoffset::Register();
  Register();
  const fs::path meta = work / "meta";
  // A folder given with --dir can outlive a run, so state left by an earlier one is removed before
  // the runner gets this path.
  fs::remove_all(meta);
  auto cfg = configurations::ParseFerrowConfig(
      nlohmann::json{{"push_url", "http://127.0.0.1:" + std::to_string(rcv.port)},
                     {"batch", batch},
                     {"max_batch_size", 5242880},
                     {"datasource",
                      {{{"app_id", "bench"}, {"data_type", "qv"}, {"type", "file"}, {"traverse_dir_interval", "1s"},
                        {"interval_seconds", 1}, {"file_patterns", {(work / "data").string() + "/*.log"}},
                        {"parser", ParserSettings()}}}}}
          .dump());
  if (!cfg) return std::fprintf(stderr, "configuration: %s\n", cfg.error().message.c_str()), 1;
  sync::CancelToken token;
  // The receiver has been running since its start above, so its earlier CPU time is subtracted.
  const double rcv_before = ProcessCpuSeconds(rcv.pid);
  const double self_before = SelfCpuSeconds();
  auto r = std::make_unique<runner::Runner>();
  // The plugin starts in Run; its CPU time before the first line is nil.
  if (auto st = r->Run(token, cfg->datasource.at(0), meta.string()); !st) {
    return std::fprintf(stderr, "runner: %s\n", st.error().message.c_str()), 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t plugin = PluginPid();
  httplib::Client stats("127.0.0.1", rcv.port);
  stats.set_keep_alive(true);
  // With 1000000 lines, three senders and a batch of 1000 this is 997000, the count that is
  // reached without waiting for partial batches.
  const int64_t bulk = lines - static_cast<int64_t>(cfg->datasource.front().send_thread_num) * batch;
  double bulk_secs = 0;
  int64_t got = 0, bulk_got = 0;
  const auto limit = start + 600s;
  while ((got = bench::Accepted(stats)) < lines && std::chrono::steady_clock::now() < limit) {
    // Zero means not reached yet, so only the first poll at or past the mark is recorded. The
    // count actually seen is kept, as it may already be beyond the mark.
    if (bulk_secs == 0 && got >= bulk) {
      bulk_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      bulk_got = got;
    }
    // The poll interval also bounds how finely the end time is resolved.
    std::this_thread::sleep_for(20ms);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Report("end2end", got, secs, SelfCpuSeconds() - self_before, ProcessCpuSeconds(plugin),
         ProcessCpuSeconds(rcv.pid) - rcv_before);
  // Left out when no poll fell between the bulk mark and the full count.
  if (bulk_secs > 0) std::printf("  bulk:    %.0f lines/s (%lld lines in %.2f s)\n",
                                 static_cast<double>(bulk_got) / bulk_secs, static_cast<long long>(bulk_got), bulk_secs);
  std::fflush(stdout);
  // The runner is stopped and destroyed while the receiver is still up; only then is the receiver
  // terminated and reaped.
  token.Cancel();
  runner::Stop();
  r.reset();
  kill(rcv.pid, SIGTERM);
  waitpid(rcv.pid, nullptr, 0);
  eventbus::Stop();
  return got < lines ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (kGoPlugin.empty()) {
    std::printf("bench_plugin: skipped, go is not installed (no Go test plugin; see scripts/install-deps.sh)\n");
    return 0;
  }
  int64_t lines = 1000000, batch = 1000;
  fs::path work;
  std::string only;  // one phase alone (for profiles)
  // Options are read in pairs. Unknown ones are skipped with their value, and a last option
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--lines") lines = std::stoll(argv[i + 1]);
    else if (k == "--batch") batch = std::stoll(argv[i + 1]);
    else if (k == "--dir") work = argv[i + 1];
    else if (k == "--phase") only = argv[i + 1];
  }
  // Only a folder made here is deleted at the end; one given with --dir is kept. The process id in
  // the name keeps parallel runs apart.
  const bool own_dir = work.empty();
  if (own_dir) work = fs::temp_directory_path() / ("ferrow-bench-plugin-" + std::to_string(getpid()));
  const fs::path file = work / "data" / "events.log";
  const int64_t bytes = Generate(file, lines);
  std::printf("bench_plugin: %lld lines, %.1f MB (avg %lld bytes/line), batch %lld, Go plugin in echo mode\n",
              static_cast<long long>(lines), static_cast<double>(bytes) / 1e6,
              static_cast<long long>(bytes / std::max<int64_t>(lines, 1)), static_cast<long long>(batch));
  // Flushed before fork, or the child would inherit the buffered header and print it a second
  // time.
  std::fflush(stdout);
  ferrow::log::SetMinLevel(ferrow::log::Level::Error);
  int rc = 0;
  for (int phase = 0; phase < 2; ++phase) {
    if (!only.empty() && only != (phase == 0 ? "exchange" : "end2end")) continue;
    // A new process per phase gives each its own registrations and CPU counters, and a crash in
    // one does not stop the next.
    const pid_t child = fork();
    if (child == 0) _exit(phase == 0 ? Exchange(file, lines, batch) : EndToEnd(work, lines, batch));
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal counts as failed, just like one with a nonzero status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  if (own_dir) fs::remove_all(work);
  return rc;
}
