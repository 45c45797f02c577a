// The batch side of the http output and the pieces of the request formats
// that need no receiver.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "helpers.h"
#include "output/http/qv/qv.h"
#include "output/http/sensor/sensor.h"
#include "output/output.h"
#include "output/register.h"

namespace ferrow::output {
namespace {

using namespace std::chrono_literals;
using testing::Line;
using testing::Source;

// Drives an output built by NewOutput through the life of a batch with no receiver behind it.
// Lines enter through FillData, Send empties the batch, and the ranges stay behind until
// TakeRecords or FlushRecords removes them. The tests that call Send pass a cancelled token, so
// they take the failure path at once. The plain tests after the fixture check timeout parsing,
// address choice and form escaping from tables of cases.
class OutputTest : public ::testing::Test {
 protected:
  // Runs before every test of the fixture, so registering has to bear being repeated when the
  // tests share one process.
  void SetUp() override { RegisterBuiltins(); }
  OutputPtr Make(const configurations::DataSourceConfig& cfg) {
    auto out = NewOutput(cfg, "sender0");
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text());
    auto o = std::move(out.value());
    EXPECT_TRUE(o->Init(cfg).ok());
    return o;
  }
};

TEST_F(OutputTest, BatchCountsLinesAndBytesAndKeepsOneRangePerLine) {
  auto o = Make(Source("http://127.0.0.1:1/ferrow"));
  EXPECT_EQ(o->Name(), "sender0");
  o->FillData(Line(R"({"a":1})", 0, "/f/a.log", 8));
  // Offset 8 is where the first line ended in the file (0 + 8), so the two ranges of a.log join
  // without a gap.
  o->FillData(Line(R"({"bb":22})", 8, "/f/a.log", 10, /*last=*/false));
  EXPECT_EQ(o->BufferLines(), 2);
  EXPECT_EQ(o->GetSize(), 2);
  // Counts content bytes only: {"a":1} has 7 and {"bb":22} has 9, while the file sizes 8 and 10
  // given to Line include the newline.
  EXPECT_EQ(o->BufferSize(), 7 + 9);  // brackets and commas not counted
  // The answer follows the newest line: the second was filled without the last mark, and the
  // third, which has it, turns this true again.
  EXPECT_FALSE(o->CompleteLine());
  o->FillData(Line(R"({"c":3})", 18, "/f/b.log", 8));
  EXPECT_TRUE(o->CompleteLine());

  const auto& recs = o->Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Start, 0);
  EXPECT_EQ(recs[0].End, 8);
  EXPECT_EQ(recs[1].Start, 8);
  // End is offset plus size in the file, 8 + 10 = 18, not plus the content length, which would
  // give 17.
  EXPECT_EQ(recs[1].End, 18);
  EXPECT_EQ(recs[2].name(), "/f/b.log");
  EXPECT_EQ(recs[1].name(), "/f/a.log");

  auto taken = o->TakeRecords();
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_TRUE(o->Records().empty());
  // Lines are still batched: only the ranges moved.
  EXPECT_EQ(o->BufferLines(), 3);
}

TEST_F(OutputTest, KafkaLinesCarryPartitionOffsetAndEpoch) {
  auto o = Make(Source("http://127.0.0.1:1/ferrow"));
  offset::Result r;
  r.Type = offset::kKafkaResult;
  r.Content = Bytes::Copy("{}");
  r.Index = offset::MakeIndexKey("topic-a");
  r.Partition = 3;
  r.Offset = 42;
  r.Size = 7;
  o->FillData(source::Input(std::move(r)));
  ASSERT_EQ(o->Records().size(), 1u);
  // For Kafka the range fields change meaning: Start holds the partition and End the message
  // offset, with no size added to it. Temp takes what the result carried in Size, here 7.
  EXPECT_EQ(o->Records()[0].Start, 3);
  EXPECT_EQ(o->Records()[0].End, 42);
  EXPECT_EQ(o->Records()[0].Temp, 7);
  EXPECT_EQ(o->Records()[0].name(), "topic-a");
}

TEST_F(OutputTest, FailedSendEmptiesTheBatchButKeepsItsRanges) {
  auto o = Make(Source("http://127.0.0.1:1/ferrow"));
  o->FillData(Line(R"({"a":1})", 0));
  o->FillData(Line(R"({"a":2})", 8));
  sync::CancelToken token;
  // Cancelled before Send, so the test gets the shutdown error without waiting through retries.
  token.Cancel();
  const auto before = o->LastSendTime();
  // The check on LastSendTime below is strict, so some time must pass or two close clock readings
  // could be equal.
  std::this_thread::sleep_for(2ms);
  auto st = o->Send(token);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "ferrow is shutting down, no more retries");
  EXPECT_EQ(o->BufferLines(), 0);
  EXPECT_EQ(o->BufferSize(), 0);
  // Lines of a failed send count too: both left the batch, so the count is 2 although nothing was
  // delivered.
  EXPECT_EQ(o->SendLines(), 2);
  EXPECT_GT(o->LastSendTime(), before);
  // The ranges outlive the failure, so the caller can still tell which parts of the file the lost
  // batch covered.
  EXPECT_EQ(o->Records().size(), 2u);
  auto status = o->Status();
  EXPECT_EQ(status.size, 0);
  EXPECT_EQ(status.sent, 2);
  o->UpdateSend(0);
  EXPECT_EQ(o->SendLines(), 0);
  o->FlushRecords();
  EXPECT_TRUE(o->Records().empty());
}

TEST_F(OutputTest, CloseReturnsOnceBatchAndRangesAreEmpty) {
  auto o = Make(Source("http://127.0.0.1:1/ferrow"));
  sync::CancelToken token;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(o->Close(token).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // A batch with ranges keeps Close waiting until the ranges are taken.
  o->FillData(Line("{}", 0));
  sync::CancelToken cancelled;
  cancelled.Cancel();
  EXPECT_FALSE(o->Send(cancelled).ok());  // empties the batch, keeps the range
  // Atomic because the closing thread writes it while the test thread reads it.
  std::atomic<bool> closed{false};
  std::thread t([&] {
    EXPECT_TRUE(o->Close(token).ok());
    closed = true;
  });
  std::this_thread::sleep_for(50ms);
  // The batch is already empty here, so the one remaining range is what holds Close back.
  EXPECT_FALSE(closed.load());
  // Taking the ranges happens on the sender task in production; here the
  // test thread plays that part while Close only reads.
  token.Cancel();
  // Nothing has taken the range, so the join relies on the cancelled token to end Close, which
  // still returns ok. The thread holds references to locals and must be joined before they go out
  // of scope.
  t.join();
  EXPECT_TRUE(closed.load());
}

TEST_F(OutputTest, ActiveUntilStatusChanged) {
  auto o = Make(Source("http://127.0.0.1:1/ferrow"));
  EXPECT_TRUE(o->Active());
  o->ChangeOutputStatus();
  EXPECT_FALSE(o->Active());
}

TEST_F(OutputTest, ConstructionErrors) {
  auto no_url = NewOutput(Source(""), "sender0");
  ASSERT_FALSE(no_url.ok());
  EXPECT_EQ(no_url.error().text(), "invalid config: url is empty");

  // The URL is valid here so that construction gets past the URL check and fails on the data type.
  auto unknown = NewOutput(Source("http://127.0.0.1:1/ferrow", "none", "xml"), "sender0");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "APIOut fn [xml] not found");
}

// A bare "0" is a valid duration and is raised to the 200ms minimum like 100ms, whereas empty or
// unreadable text falls back to 600s.
TEST(RequestTimeout, ReadsDurationsAndFallsBack) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"30s", 30s}, {"1m30s", 90s}, {"100ms", 200ms},  // raised to the minimum
      {"0", 200ms}, {"", 600s},     {"ten", 600s},    {"30", 600s},  // a number needs a unit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http::RequestTimeout(c.text), c.want);
  }
}

TEST(PrivateAddress, FirstIPv4OfAnActiveNonLoopbackInterface) {
  using A = http::qv::InterfaceAddress;
  const std::vector<uint8_t> lo4 = {127, 0, 0, 1};
  const std::vector<uint8_t> v4a = {10, 1, 2, 3};
  const std::vector<uint8_t> v4b = {192, 168, 0, 9};
  const std::vector<uint8_t> v6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  // An IPv4-mapped address is ten zero bytes, two 0xff bytes and then the four IPv4 bytes, here
  // 172.16.5.4.
  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 172, 16, 5, 4};
  const std::vector<uint8_t> mapped_lo = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  struct Case {
    const char* name;
    std::vector<A> addrs;
    std::string want;
  } cases[] = {
      {"only loopback", {{1, true, true, lo4}}, "linux"},
      {"one active interface", {{1, true, true, lo4}, {2, true, false, v4a}}, "10.1.2.3"},
      {"interface down is skipped", {{2, false, false, v4b}, {3, true, false, v4a}}, "10.1.2.3"},
      {"only IPv6", {{2, true, false, v6}}, "linux"},
      {"IPv4-mapped IPv6 counts", {{2, true, false, v6}, {2, true, false, mapped}}, "172.16.5.4"},
      {"loopback address on a normal interface", {{2, true, false, mapped_lo}, {2, true, false, lo4}}, "linux"},
      {"interface order wins over listing order", {{3, true, false, v4b}, {2, true, false, v4a}}, "10.1.2.3"},
      {"first address of the interface wins", {{2, true, false, v4b}, {2, true, false, v4a}}, "192.168.0.9"},
      {"nothing listed", {}, "linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http::qv::PickPrivateAddress(c.addrs), c.want);
  }
  // The host's own listing gives some answer without failing.
  EXPECT_FALSE(http::qv::GetPrivateAddress().empty());
}

// A space becomes "+", so a literal plus must turn into %2B to stay distinct. Other bytes are
// escaped singly, which gives three escapes for one three-byte UTF-8 character. The last input
// states its length because a NUL would otherwise end it.
TEST(FormEscape, KeepsUnreservedAndEscapesTheRest) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"}, {"a b", "a+b"},      {"+/=", "%2B%2F%3D"},
      {"a&b=c", "a%26b%3Dc"},       {"\xe4\xb8\xad", "%E4%B8%AD"}, {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& c : cases) {
    std::string out;
    http::sensor::AppendFormEscaped(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace ferrow::output
