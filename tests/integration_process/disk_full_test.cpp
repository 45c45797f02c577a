// A full disk under runtime/ and log/ (each a 1 MiB tmpfs, filled by the
// test): the service keeps shipping from memory, the offset file stays the
// last complete one, an alert goes out (to a webhook: the log is full too),
// logging degrades without a crash, and once space returns the offset file
// catches up, logging resumes and a killed transporter repeats nothing.
// Needs root to mount (skipped otherwise).

#include <signal.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <httplib.h>

#include "service.h"

namespace ferrow::integration_process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The largest "Latest" in the offset file (one tracked file here); -1 when
// the file is missing or torn.
int64_t RecordedOffset(const Installation& in) {
  const std::string text = ferrow::testing::TempDir::Read(in.runtime() / "meta/app1/offset.json");
  const size_t nl = text.find('\n');
  if (nl == std::string::npos || text.substr(nl + 1).rfind("inode\n", 0) != 0) return -1;
  const auto j = nlohmann::json::parse(text.substr(0, nl), nullptr, false);
  if (!j.is_object()) return -1;
  int64_t latest = 0;
  for (const auto& [key, w] : j.items()) latest = std::max(latest, w.value("Latest", int64_t{0}));
  return latest;
}

// Collects what the alert output posts to its webhook.
class AlertHook {
 public:
  AlertHook() {
    server_.Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_ += req.body + "\n";
      res.set_content(R"({"code":0})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~AlertHook() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  std::string Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string bodies_;
};

TEST(DiskFull, ShippingGoesOnAndEverythingRecoversWhenSpaceReturns) {
  Installation in;
  TmpfsMount runtime_disk(in.runtime(), "1m");
  TmpfsMount log_disk(in.bin() / "log", "1m");
  if (!runtime_disk.mounted() || !log_disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << runtime_disk.error() << log_disk.error();
  }
  AlertHook hook;
  in.WriteConf({{"min_disk_free_space", 1},
                {"alert", {{"receiver", "feishu_robot"}, {"enabled", true},
                           {"out_cfg", {{"feishu_robot_hook", hook.Url()}}}}},
                {"datasource",
                 {{{"app_id", "app1"},
                   {"data_type", "qv"},
                   {"type", "file"},
                   {"traverse_dir_interval", "200ms"},
                   {"interval_seconds", 1},
                   {"batch", 100},
                   {"file_identify_type", "inode"},
                   {"file_patterns", {(in.logs() / "*.log").string()}}}}}});
  int64_t size = in.Append("a.log", 0, 1000);
  ASSERT_EQ(in.Ferrow({"start"}).exit_code, 0);
  ASSERT_TRUE(WaitFor([&] { return RecordedOffset(in) == size; }, 60s)) << in.Log("transporter");
  const int64_t pid = in.Number("transporter.pid");

  Filler fill_runtime(in.runtime()), fill_log(in.bin() / "log");
  ASSERT_TRUE(fill_runtime.Fill());
  ASSERT_TRUE(fill_log.Fill());
  const int64_t recorded_before = RecordedOffset(in);
  size = in.Append("a.log", 1000, 2000);
  // Shipping goes on; the offset file, whenever read, is whole and the last
  // one written before the disk filled.
  int64_t torn = 0;
  const bool shipped = WaitFor([&] {
    torn += RecordedOffset(in) != recorded_before;
    return in.Accepted() >= 3000;
  }, 60s);
  EXPECT_TRUE(shipped) << "accepted " << in.Accepted();
  EXPECT_TRUE(WaitFor([&] { return hook.Bodies().find("cannot be written") != std::string::npos; }, 30s))
      << hook.Bodies();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(RecordedOffset(in), recorded_before);
  EXPECT_TRUE(ctrl::testing::Alive(static_cast<pid_t>(pid))) << "the transporter ended while the disk was full";
  EXPECT_FALSE(fs::exists(in.runtime() / "meta/app1/offset.json.tmp")) << "a failed write leaves its temporary";

  fill_runtime.Release();
  fill_log.Release();
  EXPECT_TRUE(WaitFor([&] { return RecordedOffset(in) == size; }, 30s)) << RecordedOffset(in) << " of " << size;
  EXPECT_TRUE(WaitFor([&] { return in.Log("transporter").find("written again") != std::string::npos; }, 30s))
      << "logging resumes when space returns";
  EXPECT_EQ(in.Number("transporter.pid"), pid);

  // What the recovered offset file holds is what a new transporter starts
  // from: nothing is sent again.
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return in.Number("transporter.pid") != pid && in.WaitServiceUp(1s); }, 60s));
  in.Append("a.log", 3000, 10);
  EXPECT_TRUE(WaitFor([&] { return in.Accepted() >= 3010; }, 60s));
  std::this_thread::sleep_for(1500ms);
  const auto counts = in.SeqCounts(3010);
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 1), 3010) << "accepted " << in.Accepted();
  EXPECT_EQ(in.Ferrow({"stop"}).exit_code, 0);
}

}  // namespace
}  // namespace ferrow::integration_process
