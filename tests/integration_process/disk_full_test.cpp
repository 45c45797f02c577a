// A full disk under runtime/ and log/ (each a 1 MiB tmpfs, filled by the
// test): the service keeps shipping from memory, the offset file stays the
// last complete one, an alert goes out (to a webhook: the log is full too),
// logging degrades without a crash, a transporter killed meanwhile is
// replaced and ships on, and once space returns the offset file catches up,
// the records are written, logging resumes and a killed transporter repeats
// nothing.
// Needs root to mount (skipped otherwise).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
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

// Takes every page that comes free on the full file system holding `dir`
// (a file a process removed), as other writers on a full disk would: the
// disk stays full while the object lives; its file goes with it.
class KeepFull {
 public:
  explicit KeepFull(const fs::path& dir) : path_(dir / "topup") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    thread_ = std::thread([this] {
      static const std::string bytes(4096, 'x');
      while (!stop_ && fd_ >= 0) {
        while (::write(fd_, bytes.data(), bytes.size()) > 0) {
        }
        while (::write(fd_, bytes.data(), 64) > 0) {
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~KeepFull() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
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

  // A transporter that dies while the disk is full is replaced all the same
  // (daemon.json and the pid and port records cannot be written): the new
  // one starts from the last complete offset file, so it sends again what
  // came after it, and ships what is written meanwhile.
  std::optional<KeepFull> keep_full(in.runtime());
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  pid_t replacement = 0;
  ASSERT_TRUE(WaitFor([&] {
    const auto ts = Transporters(in);
    replacement = ts.size() == 1 && ts[0] != pid ? ts[0] : 0;
    return replacement != 0;
  }, 60s)) << in.Log("daemon");
  size = in.Append("a.log", 3000, 500);
  ASSERT_TRUE(WaitFor([&] {
    const auto counts = in.SeqCounts(3500);
    return std::count(counts.begin(), counts.end(), 0) == 0;
  }, 60s)) << "accepted " << in.Accepted();
  EXPECT_EQ(in.Number("transporter.pid"), -1) << "the records were written while the disk was full";
  // The daemon supervises it without its records: it is neither replaced nor
  // joined by another one.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Transporters(in), std::vector<pid_t>{replacement});

  keep_full.reset();
  fill_runtime.Release();
  fill_log.Release();
  EXPECT_TRUE(WaitFor([&] { return RecordedOffset(in) == size; }, 30s)) << RecordedOffset(in) << " of " << size;
  EXPECT_TRUE(WaitFor([&] { return in.Log("transporter").find("written again") != std::string::npos; }, 30s))
      << "logging resumes when space returns";
  EXPECT_TRUE(WaitFor([&] { return in.Number("transporter.pid") == replacement; }, 10s))
      << "the pid record is written once space returns";

  // What the recovered offset file holds is what a new transporter starts
  // from: nothing is sent again.
  const auto before = in.SeqCounts(3500);
  ::kill(replacement, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return in.Number("transporter.pid") != replacement && in.WaitServiceUp(1s); }, 60s));
  in.Append("a.log", 3500, 10);
  EXPECT_TRUE(WaitFor([&] { return in.SeqCounts(3510)[3509] >= 1; }, 60s));
  std::this_thread::sleep_for(1500ms);
  auto after = in.SeqCounts(3510);
  EXPECT_EQ(std::vector<int>(after.begin(), after.begin() + 3500), before) << "sent again after the recovery";
  EXPECT_EQ(std::count(after.begin() + 3500, after.end(), 1), 10);
  EXPECT_EQ(in.Ferrow({"stop"}).exit_code, 0);
}

}  // namespace
}  // namespace ferrow::integration_process
