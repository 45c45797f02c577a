// What a Kafka source hands to librdkafka, the revocation hand-off with its
// runner, and the process-wide partition -> sender table.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "input/kafka/client_config.h"
#include "input/kafka/revoked_block.h"
#include "input/kafka/sender_index.h"

namespace ferrow::input::kafka {
namespace {

using namespace std::chrono_literals;

// Settings that BuildClientConfig accepts. Tests change single fields of a copy, so a refusal or a
// changed property can be traced to that field. The timeouts here are larger than in
// client_test.cpp because nothing connects.
configurations::DataSourceConfig Base() {
  configurations::DataSourceConfig c;
  c.topic = "a,b";
  c.brokers = {"h1:9092", "h2:9092"};
  c.consumer_group = "g";
  c.auto_reset_offset = "earliest";
  c.protocol = "none";
  c.fetch_time_out = 500;
  c.fetch_max_bytes = 52428800;
  c.fetch_max_partition_bytes = 1048576;
  c.session_timeout = 45000;
  c.heart_beat_interval = 3000;
  c.rebalance_timeout = 60000;
  c.username = "u";
  c.password = "p";
  return c;
}

// Returns a marker for an absent property, so a table can expect "not set" with the same string
// comparison as a value, and an empty value stays distinguishable.
std::string Prop(const ClientConfig& c, const std::string& key) {
  const std::string* v = c.Get(key);
  return v ? *v : "<unset>";
}

TEST(ClientConfig, SourceSettingsBecomeClientProperties) {
  auto c = BuildClientConfig(Base());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->topics, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Prop(*c, "bootstrap.servers"), "h1:9092,h2:9092");
  EXPECT_EQ(Prop(*c, "group.id"), "g");
  EXPECT_EQ(Prop(*c, "fetch.wait.max.ms"), "500");
  EXPECT_EQ(Prop(*c, "fetch.max.bytes"), "52428800");
  EXPECT_EQ(Prop(*c, "max.partition.fetch.bytes"), "1048576");
  // Twice fetch.max.bytes. librdkafka refuses a client whose receive limit is not at least 512
  // bytes above fetch.max.bytes, so the two limits must be changed together.
  EXPECT_EQ(Prop(*c, "receive.message.max.bytes"), "104857600");
  EXPECT_EQ(Prop(*c, "session.timeout.ms"), "45000");
  EXPECT_EQ(Prop(*c, "heartbeat.interval.ms"), "3000");
  // The rebalance timeout travels under this name, because librdkafka has no separate property for
  // it. It must not be below session.timeout.ms; here it is 60000 against 45000.
  EXPECT_EQ(Prop(*c, "max.poll.interval.ms"), "60000");
  EXPECT_EQ(Prop(*c, "auto.offset.reset"), "earliest");
  EXPECT_EQ(Prop(*c, "isolation.level"), "read_uncommitted");
  EXPECT_EQ(Prop(*c, "enable.auto.commit"), "false");
  // Cooperative assignment takes away only the partitions that change owner, while a member keeps
  // reading the others.
  EXPECT_EQ(Prop(*c, "partition.assignment.strategy"), "cooperative-sticky");
}

struct AuthCase {
  const char* name;
  std::string protocol;
  // Where a mechanism is set, true expects sasl_ssl and false sasl_plaintext; go by the table, not
  // by the name. Protocol "none" ignores the flag.
  bool disable_tls;
  std::string cloud_provider;
  std::string security;   // security.protocol, "<unset>" when none
  std::string mechanism;  // sasl.mechanisms
  std::string user;
};

// Makes GoogleTest print the case name in failures instead of the members of the struct.
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class Auth : public ::testing::TestWithParam<AuthCase> {};

TEST_P(Auth, ProtocolTlsAndUser) {
  const AuthCase& tc = GetParam();
  auto cfg = Base();
  cfg.protocol = tc.protocol;
  cfg.disable_tls = tc.disable_tls;
  cfg.cloud_provider = tc.cloud_provider;
  // Set for every case, although only the tencent one puts it in front of the user name as
  // "ins-1#u". The other cases thereby show that an instance alone changes nothing.
  cfg.instance = "ins-1";
  auto c = BuildClientConfig(cfg);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(Prop(*c, "security.protocol"), tc.security);
  EXPECT_EQ(Prop(*c, "sasl.mechanisms"), tc.mechanism);
  EXPECT_EQ(Prop(*c, "sasl.username"), tc.user);
  // The password is compared only where a mechanism is expected; the "none" case leaves it
  // unchecked.
  if (tc.mechanism != "<unset>") {
    EXPECT_EQ(Prop(*c, "sasl.password"), "p");
  }
}

// The name function feeds the test names, so case names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Auth,
    ::testing::Values(
        AuthCase{"none_with_tls_flag", "none", true, "", "<unset>", "<unset>", "<unset>"},
        AuthCase{"plain", "plain", false, "", "sasl_plaintext", "PLAIN", "u"},
        AuthCase{"plain_tls", "plain", true, "", "sasl_ssl", "PLAIN", "u"},
        AuthCase{"scram256", "scramsha256", false, "", "sasl_plaintext", "SCRAM-SHA-256", "u"},
        AuthCase{"scram512_tls", "scramsha512", true, "", "sasl_ssl", "SCRAM-SHA-512", "u"},
        AuthCase{"tencent_instance_user", "plain", false, "tencent", "sasl_plaintext", "PLAIN", "ins-1#u"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientConfig, RefusedSettings) {
  struct Case {
    std::function<void(configurations::DataSourceConfig&)> change;
    std::string error;
  };
  // Messages quote the refused setting as given. A topic of "," is not empty text but splits into
  // no topic name, so it is refused like "". "Earliest" shows that the offset setting is
  // case-sensitive.
  const std::vector<Case> cases = {
      {[](auto& c) { c.topic = ""; }, "kafka topic is necessary; give []"},
      {[](auto& c) { c.topic = ","; }, "kafka topic is necessary; give [,]"},
      {[](auto& c) { c.auto_reset_offset = "Earliest"; }, "unsupported auto reset offset:Earliest"},
      {[](auto& c) { c.protocol = "kerberos"; }, "unsupported protocol:kerberos"},
  };
  for (const auto& tc : cases) {
    auto cfg = Base();
    tc.change(cfg);
    auto c = BuildClientConfig(cfg);
    ASSERT_FALSE(c) << tc.error;
    EXPECT_EQ(c.error().text(), tc.error);
  }
}

// The opposite choices of the ones Base leaves at their defaults, so that neither property can be
// a constant.
TEST(ClientConfig, ReadCommittedAndAutoCommit) {
  auto cfg = Base();
  cfg.read_committed = true;
  cfg.auto_commit = true;
  cfg.auto_reset_offset = "latest";
  auto c = BuildClientConfig(cfg);
  ASSERT_TRUE(c);
  EXPECT_EQ(Prop(*c, "isolation.level"), "read_committed");
  EXPECT_EQ(Prop(*c, "enable.auto.commit"), "true");
  EXPECT_EQ(Prop(*c, "auto.offset.reset"), "latest");
}

TEST(SenderIndex, KeysTakeSendersInTurnAndKeepThem) {
  // The table belongs to the process, so numbers handed out by earlier tests would shift the
  // results. The call at the end leaves it empty for later tests in turn.
  ResetSenderIndex();
  std::vector<int64_t> got;
  // A new key gets the next number, and the sender is that number modulo the sender count. Key "3"
  // has number 3, and 3 % 3 is sender 0; the second "1" finds its old number and gets sender 1
  // again.
  for (const char* k : {"0", "1", "2", "3", "1"}) got.push_back(*SenderIndex(k, 3));
  EXPECT_EQ(got, (std::vector<int64_t>{0, 1, 2, 0, 1}));
  // A source with fewer senders shares the numbering, within its own range.
  EXPECT_EQ(*SenderIndex("3", 2), 1);
  // "3" kept number 3, so with two senders it gave 3 % 2 = 1. "4" is new, takes number 4 and gives
  // 4 % 2 = 0.
  EXPECT_EQ(*SenderIndex("4", 2), 0);
  auto empty = SenderIndex("", 3);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "kafka indexing key can not be empty");
  ResetSenderIndex();
}

TEST(RevokedBlock, DisabledProceedsAtOnce) {
  // The timeout of 5000 is far above the one second allowed below, so a block that waited in spite
  // of being disabled would be noticed.
  revokedBlock b({ActiveBlockOption(false), TimeoutOption(5000)});
  sync::CancelToken token;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.Block(token));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(RevokedBlock, RunnerAnswerEndsTheWaitAndALateAnswerIsDropped) {
  // Two different waits: 150 ms is how long Block waits for the runner, 200 ms how long an answer
  // waits for somebody to take it.
  revokedBlock b({ActiveBlockOption(true), TimeoutOption(150)}, 200ms);
  sync::CancelToken token;
  // Nobody listens: the revocation goes on after the timeout.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.Block(token));
  // 140 rather than 150 leaves a little slack for the timing. Block returns false when no answer
  // came, true when the runner answered.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);

  // A listener that takes the trigger but answers too late.
  std::thread late([&] {
    Token t;
    ASSERT_EQ(b.GetTriggerChan().Recv(t, token), sync::ChanStatus::kOk);
    // Sleeps past the 150 ms of Block, so the answer comes when the wait is already over.
    std::this_thread::sleep_for(300ms);
    // Written by the thread and read by the test only after join, so the variable needs no lock.
    // The check after it covers how long InActive holds the listener up.
    start = std::chrono::steady_clock::now();
    b.InActive();  // nobody waits: dropped after 200 ms, the listener goes on
  });
  EXPECT_FALSE(b.Block(token));
  late.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // A listener that drains and answers in time.
  std::thread listener([&] {
    Token t;
    ASSERT_EQ(b.GetTriggerChan().Recv(t, token), sync::ChanStatus::kOk);
    b.InActive();
  });
  // Raised from 150 so that a slow start of the listener thread cannot turn the expected answer
  // into a timeout. The true result below also shows that the late answer before it left the block
  // usable.
  b.blockPartitionsTimeout = 10000;
  EXPECT_TRUE(b.Block(token));
  listener.join();
}

}  // namespace
}  // namespace ferrow::input::kafka
