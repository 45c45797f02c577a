// Kafka -> receiver throughput.
//
//   bench_kafka [--records N] [--partitions P] [--size B] [--compress none|gzip|lz4|...]
//
// Fills a topic of ferrow-kafka-mock (its own process, so its CPU is not
// counted) with N qv events of about B bytes over P partitions in large lz4
// batches, starts ferrow-receiver (count only) and runs one runner with a
// Kafka source (batch 1000, default send_thread_num) until the receiver
// accepted every record. The clock starts at the first accepted record: the
// group join of the mock (about 3 s) says nothing about throughput. Prints
// lines/s, MB/s, CPU seconds per million lines and peak RSS of this process,
// the "bulk" rate (all but the last partial batch of each sender, which waits
// for the batch interval) and the load average (the machine is shared).

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/receiver_process.h"
#include "common/transporter_setup.h"
#include "configurations/ferrow_config.h"
#include "eventbus/eventbus.h"
#include "input/kafka/kafka_input.h"
#include "log/log.h"
#include "middleware/middleware.h"
#include "mock_process.h"
#include "output/register.h"
#include "runner/runner.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

double Cpu(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ferrow;
  int64_t records = 500000;
  int partitions = 64;
  int size = 400;
  std::string compress = "none";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--records") records = std::stoll(argv[i + 1]);
    else if (k == "--partitions") partitions = std::stoi(argv[i + 1]);
    else if (k == "--size") size = std::stoi(argv[i + 1]);
    else if (k == "--compress") compress = argv[i + 1];
  }
  const fs::path work = fs::temp_directory_path() / ("ferrow-bench-kafka-" + std::to_string(getpid()));
  fs::create_directories(work);
  log::SetMinLevel(log::Level::Error);

  kafkamock::MockProcess mock(FERROW_KAFKA_MOCK_BIN, 1);
  if (mock.Command("create bench " + std::to_string(partitions)) != "ok") return 1;
  const auto fill_start = std::chrono::steady_clock::now();
  if (auto r = mock.Command("produce bench 0 " + std::to_string(records) + " " + std::to_string(size)); r != "ok") {
    std::fprintf(stderr, "produce: %s\n", r.c_str());
    return 1;
  }
  std::printf("bench_kafka: %lld records of ~%d bytes over %d partitions (filled in %.1f s); batch 1000, "
              "http_compress %s, default send_thread_num\n",
              static_cast<long long>(records), size, partitions,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count(), compress.c_str());
  std::fflush(stdout);

  bench::Receiver rcv = bench::StartReceiver(FERROW_RECEIVER_BIN, work);
  if (rcv.port == 0) {
    std::fprintf(stderr, "cannot start ferrow-receiver\n");
    return 1;
  }
  bench::StartTransporterRegistries();
  input::kafka::Register();

  const nlohmann::json config = {
      {"push_url", "http://127.0.0.1:" + std::to_string(rcv.port)},
      {"batch", 1000},
      {"max_batch_size", 5242880},  // the file default; a JSON text gets none
      {"http_compress", compress},
      {"datasource",
       {{{"app_id", "bench"},
         {"data_type", "qv"},
         {"type", "kafka"},
         {"topic", "bench"},
         {"brokers", {mock.Bootstrap()}},
         {"consumer_group", "bench"},
         {"fetch_time_out", 50},
         {"session_timeout", 6000},
         {"heart_beat_interval", 500},
         {"reBalance_timeout", 6000}}}}};
  auto cfg = configurations::ParseFerrowConfig(config.dump());
  if (!cfg) {
    std::fprintf(stderr, "configuration: %s\n", cfg.error().message.c_str());
    return 1;
  }
  sync::CancelToken token;
  runner::Runner r;
  if (auto st = r.Run(token, cfg->datasource.front(), (work / "meta").string()); !st) {
    std::fprintf(stderr, "runner: %s\n", st.error().message.c_str());
    return 1;
  }
  httplib::Client stats("127.0.0.1", rcv.port);
  stats.set_keep_alive(true);
  int64_t got = 0;
  const auto limit = std::chrono::steady_clock::now() + 600s;
  while ((got = bench::Accepted(stats)) <= 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const int64_t first = got;
  const auto start = std::chrono::steady_clock::now();
  const int64_t bulk = records - static_cast<int64_t>(cfg->datasource.front().send_thread_num) * 1000;
  double bulk_secs = 0;
  int64_t bulk_got = 0;
  while ((got = bench::Accepted(stats)) < records && std::chrono::steady_clock::now() < limit) {
    if (bulk_secs == 0 && got >= bulk) {
      bulk_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      bulk_got = got - first;
    }
    std::this_thread::sleep_for(20ms);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (bulk_secs == 0) {
    bulk_secs = secs;
    bulk_got = got - first;
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const int64_t counted = got - first;
  const double cpu_s = Cpu(after) - Cpu(before);
  double load[1] = {0};
  getloadavg(load, 1);
  const double millions = static_cast<double>(counted) / 1e6;
  std::printf("kafka records=%lld  %.0f lines/s  %.1f MB/s  %.2f CPU-s per million lines  peak RSS %.1f MB  (%.2f s)"
              "  [load average %.2f]%s\n"
              "      bulk: %.0f lines/s  (%lld lines in %.2f s; the rest waited for the batch interval)\n",
              static_cast<long long>(got), static_cast<double>(counted) / secs,
              static_cast<double>(counted) * size / secs / 1e6, cpu_s / millions,
              static_cast<double>(after.ru_maxrss) / 1024.0, secs, load[0], got < records ? "  INCOMPLETE" : "",
              static_cast<double>(bulk_got) / bulk_secs, static_cast<long long>(bulk_got), bulk_secs);
  if (auto res = stats.Get("/stats"); res && res->status == 200) {
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    if (j.is_object()) std::printf("      receiver: %lld requests\n", static_cast<long long>(j.value("data_requests", 0)));
  }
  std::fflush(stdout);
  token.Cancel();
  runner::Stop();
  kill(rcv.pid, SIGTERM);
  waitpid(rcv.pid, nullptr, 0);
  eventbus::Stop();
  fs::remove_all(work);
  return got < records ? 1 : 0;
}
