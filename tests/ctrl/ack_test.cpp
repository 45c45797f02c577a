// The start acknowledgement: listeners, port files and the transporter's side.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ctrl/ack.h"
#include "ctrl/ctrl.h"
#include "log/log.h"
#include "testing/temp_dir.h"
#include "utils/number_file.h"

namespace ferrow::ctrl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends `text` to 127.0.0.1:port as the transporter does.
void Send(int64_t port, const std::string& text) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A fatal assertion in a void helper returns from the helper only, so after a failed connect the
  // calling test still runs on into its own checks.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The text goes out with neither a length nor a terminator, so the close that follows is the
  // only end mark the listener gets.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

class Ack : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process() is shared by the whole test binary. The runtime folder has to be set before a
    // listener is made, because that is where its port file is written and where RecordedPort
    // looks for it.
    Process().runtimeDir = dir_.str();
    log::Settings s;
    s.filename = (dir_ / "test.log").string();
    log::Install(log::New(s));
  }
  void TearDown() override {
    log::Install(nullptr);
    // Both globals are put back, so a later test sees neither this logger nor a path inside dir_.
    Process() = ProcessValues{};
  }
  // Returns -1 when the file cannot be read. No port range used here contains -1, so a missing
  // file fails the range checks instead of passing unnoticed.
  int64_t RecordedPort(const char* fname) const {
    auto n = utils::ReadNumberFromFile((dir_ / fname).string());
    return n ? *n : -1;
  }
  ferrow::testing::TempDir dir_;
};

TEST_F(Ack, OnlyAWholeSuccessCountsAndRemovesThePortFile) {
  struct Case {
    std::string sent;
    std::string error;  // "" = success
  };
  // "succ" is a prefix of the right word and "successful" an extension of it. Together they pin a
  // comparison of the whole text, which a prefix test in either direction would get wrong.
  const Case cases[] = {{"success", ""}, {"failed", "transporter start failed"}, {"succ", "transporter start failed"},
                        {"successful", "transporter start failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // Port 0 means that a port is picked from the range belonging to the file name: 15000 to 19998
    // for the command, 10000 to 14998 for the daemon.
    auto m = ListenForAck(0, kCommandAckPortFile);
    ASSERT_TRUE(m.ok()) << m.error().text();
    const int64_t port = RecordedPort(kCommandAckPortFile);
    EXPECT_GE(port, 15000);
    EXPECT_LE(port, 19998);
    // This thread sends first and waits afterwards, so an answer that arrives before the wait
    // begins must be kept for it.
    Send(port, c.sent);
    auto st = (*m)->blockForTransporterRes();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text();
      EXPECT_FALSE(fs::exists(dir_ / kCommandAckPortFile));
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), c.error);
      // A refused answer leaves the port file in place. The next round's ListenForAck therefore
      // also has to cope with a file that already exists.
      EXPECT_TRUE(fs::exists(dir_ / kCommandAckPortFile));
    }
  }
}

TEST_F(Ack, NoAnswerTimesOut) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // The socket is made by hand so that the Manager can be given a 200ms limit. No address port was
  // set, so the kernel picks one, and nobody needs to know it.
  Manager m(fd, kDaemonAckPortFile, 200ms);
  ASSERT_TRUE(m.Start().ok());
  auto st = m.blockForTransporterRes();
  ASSERT_FALSE(st.ok());
  // The text is fixed: it reads 20s although this manager waited for 200ms.
  EXPECT_EQ(st.error().text(), "transporter start failed after 20s");
}

TEST_F(Ack, ListenerErrors) {
  auto unknown = ListenForAck(0, "other.port");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "port range [other.port] not found");

  // 70000 is above 65535, the highest TCP port. Only the start of the message is compared (rfind
  // at position 0), since the reason after "err: " comes from the system.
  auto bad = ListenForAck(70000, kDaemonAckPortFile);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("init tcp server failed: port[70000]; err: ", 0), 0u) << bad.error().text();

  // The folder does not exist, so opening the listener can succeed while recording its port
  // cannot.
  Process().runtimeDir = (dir_ / "missing").string();
  auto unwritable = ListenForAck(0, kDaemonAckPortFile);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().text().rfind("write port to [daemon_server.port] failed: ", 0), 0u)
      << unwritable.error().text();
}

// Connects to address:port; true when the connection was accepted by the kernel.
bool Connects(const char* address, int64_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  // The kernel completes a connection for a listening socket even before accept() is called, so
  // false here means that the address and port could not be reached at all.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// IPv4 addresses of this machine's interfaces other than 127.0.0.1.
std::vector<std::string> OtherLocalAddresses() {
  std::vector<std::string> out = {"127.0.0.2"};  // the loopback net, but not the listener's address
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, which must be tested before the family
    // is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text) != "127.0.0.1") out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

TEST_F(Ack, ListenersTakeNoConnectionFromAnotherAddress) {
  for (const char* fname : {kDaemonAckPortFile, kCommandAckPortFile}) {
    SCOPED_TRACE(fname);
    auto m = ListenForAck(0, fname);
    ASSERT_TRUE(m.ok()) << m.error().text();
    const int64_t port = RecordedPort(fname);
    for (const auto& address : OtherLocalAddresses()) {
      EXPECT_FALSE(Connects(address.c_str(), port)) << "reached through " << address;
    }
    // The transporter's own way in still works, and its word counts.
    Send(port, "success");
    EXPECT_TRUE((*m)->blockForTransporterRes().ok());
  }
}

TEST_F(Ack, AbortEndsTheWaitWithItsReason) {
  auto m = ListenForAck(0, kCommandAckPortFile);
  ASSERT_TRUE(m.ok()) << m.error().text();
  // The delay gives the main thread time to enter the wait, so that Abort has to wake it.
  std::thread aborter([&] {
    std::this_thread::sleep_for(50ms);
    (*m)->Abort("daemon exited with status 1 before the start was acknowledged");
  });
  const auto begin = std::chrono::steady_clock::now();
  auto st = (*m)->blockForTransporterRes();
  // The join comes before the fatal assertion, because returning from the test with a joinable
  // std::thread would terminate the process.
  aborter.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "daemon exited with status 1 before the start was acknowledged");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << "not the 20 s time-out";

  // The transporter's word right after the abort still counts.
  auto late = ListenForAck(0, kCommandAckPortFile);
  ASSERT_TRUE(late.ok()) << late.error().text();
  (*late)->Abort("ferrow daemon ended with status 1 before the start was acknowledged");
  Send(RecordedPort(kCommandAckPortFile), "success");
  // The abort came first and no wait had begun, yet the success that followed it decides the
  // result.
  EXPECT_TRUE((*late)->blockForTransporterRes().ok());
}

TEST_F(Ack, AckSuccessReachesTheDaemonThenTheCommand) {
  auto none = AckSuccess();
  ASSERT_FALSE(none.ok()) << "no port files";

  auto daemon = ListenForAck(0, kDaemonAckPortFile);
  auto command = ListenForAck(0, kCommandAckPortFile);
  ASSERT_TRUE(daemon.ok() && command.ok());
  const int64_t daemonPort = RecordedPort(kDaemonAckPortFile);
  EXPECT_GE(daemonPort, 10000);
  EXPECT_LE(daemonPort, 14998);
  // Everything runs on one thread, so AckSuccess has to deliver to both listeners and return
  // before either of them is waited on.
  ASSERT_TRUE(AckSuccess().ok());
  EXPECT_TRUE((*daemon)->blockForTransporterRes().ok());
  EXPECT_TRUE((*command)->blockForTransporterRes().ok());

  // A recorded listener that is gone: the connection failure is reported.
  daemon->reset();
  command->reset();
  ASSERT_TRUE(utils::WriteNumberToFile(daemonPort, (dir_ / kDaemonAckPortFile).string()).ok());
  // Both files now name the daemon's old port, on which nothing listens since the managers were
  // destroyed. The error must then quote daemonPort.
  ASSERT_TRUE(utils::WriteNumberToFile(daemonPort, (dir_ / kCommandAckPortFile).string()).ok());
  auto gone = AckSuccess();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text().rfind("【ACK FAILED】Connect to TCP server failed, port: " + std::to_string(daemonPort) +
                                          ", err: ",
                                      0),
            0u)
      << gone.error().text();
}

}  // namespace
}  // namespace ferrow::ctrl
