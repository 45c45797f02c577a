// The http output against a real ferrow-receiver process on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ferrow_version.h"
#include "helpers.h"
#include "output/http/qv/qv.h"
#include "output/receiver_process.h"
#include "output/register.h"
#include "utils/prometheus/metrics.h"

namespace ferrow::output {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Line;
using testing::Source;

std::string Base64Decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A realistic qv event of about 400 bytes.
std::string QvEvent(int i) {
  return fmt::format(
      R"({{"#account_id":"acc-{0}","#distinct_id":"dev-{1}","#event_name":"order_paid","#time":"2026-12-15 03:04:05.678","#type":"track","properties":{{"order_id":"ord-{0}-x","amount":{2}.50,"currency":"EUR","items":[{{"sku":"sku-{3}","qty":2}}],"channel":"web","campaign":"winter_sale","ok":true,"note":"a \"quoted\" text with / and \\ and ünïcödé"}}}})",
      i, i % 17, i % 1000, i % 97);
}

// Lines as the file reader hands them out: slices of shared chunks, each
// chunk holding `per_chunk` lines. Appends the lines to `want` as the
// receiver stores them.
std::vector<source::Input> ChunkLines(int first, int n, int per_chunk, std::string& want) {
  std::vector<source::Input> lines;
  const auto index = offset::MakeIndexKey("/var/log/app/a.log");
  for (int c = 0; c < n; c += per_chunk) {
    std::string text;
    std::vector<std::pair<size_t, size_t>> spans;
    for (int i = c; i < std::min(n, c + per_chunk); ++i) {
      const std::string ev = QvEvent(first + i);
      spans.emplace_back(text.size(), ev.size());
      text += ev + "\n";
    }
    const Bytes chunk = Bytes::Copy(text);
    for (const auto& [at, size] : spans) {
      offset::Result r;
      r.Content = chunk.Slice(at, size);
      r.Index = index;
      r.Offset = static_cast<int64_t>(at);
      r.Size = static_cast<int64_t>(size) + 1;
      source::Input line(std::move(r));
      line.SetLast();
      lines.push_back(std::move(line));
    }
    want += text;
  }
  return lines;
}

std::string JsonArray(const std::vector<source::Input>& lines) {
  std::string body = "[";
  for (const auto& l : lines) {
    if (body.size() > 1) body += ',';
    body += l.content();
  }
  return body + "]";
}

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override { RegisterBuiltins(); }

  OutputPtr Make(const configurations::DataSourceConfig& cfg, http::Settings settings = testing::FastSettings()) {
    settings.on_failed_attempt = [this](std::string_view) { ++failed_attempts_; };
    settings.on_delivered = [this](std::string_view, int64_t lines) { delivered_lines_ += lines; };
    settings.alert = [this](std::string text) {
      std::lock_guard lock(mu_);
      alerts_.push_back(std::move(text));
    };
    auto out = http::NewOutput(cfg, "sender0", settings);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text());
    auto o = std::move(out.value());
    EXPECT_TRUE(o->Init(cfg).ok());
    return o;
  }

  std::vector<std::string> Alerts() {
    std::lock_guard lock(mu_);
    return alerts_;
  }

  static std::string LastBody(const json& last) { return Base64Decode(last["body_base64"].get<std::string>()); }

  ferrow::testing::ReceiverProcess rcv_{FERROW_RECEIVER_BIN};
  sync::CancelToken token_;
  std::atomic<int> failed_attempts_{0};
  std::atomic<int64_t> delivered_lines_{0};
  std::mutex mu_;
  std::vector<std::string> alerts_;
};

TEST_F(Delivery, QvBodyIsTheArrayOfLinesWithItsHeaders) {
  struct Case {
    const char* name;
    bool appid_in_data;
    bool skip;
  } cases[] = {{"app id in header", false, false}, {"app id in data", true, false}, {"skip", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Source(rcv_.Url("/ferrow"));
    cfg.app_id = "abc";
    cfg.appid_in_data = c.appid_in_data;
    cfg.skip = c.skip;
    auto o = Make(cfg);
    o->FillData(Line(R"({"a":1})", 0));
    o->FillData(Line(R"({"b":2})", 8));
    ASSERT_TRUE(o->Send(token_).ok());

    const json last = rcv_.Last("/ferrow");
    EXPECT_EQ(last["method"], "POST");
    EXPECT_EQ(LastBody(last), R"([{"a":1},{"b":2}])");
    const json& h = last["headers"];
    EXPECT_EQ(h["QV-Integration-Count"], "2");
    EXPECT_EQ(h["Content-Type"], "application/json");
    EXPECT_EQ(h["compress"], "none");
    EXPECT_EQ(h["QV-Integration-Type"], "ferrow-linux");
    EXPECT_EQ(h["QV-Integration-Version"], build::kVersion);
    EXPECT_EQ(h["QV-Integration-Extra"], c.skip ? std::string("linux") : http::qv::GetPrivateAddress());
    if (c.appid_in_data) {
      EXPECT_EQ(h["custom_appid"], "true");
      EXPECT_FALSE(h.contains("appid"));
    } else {
      EXPECT_EQ(h["appid"], "abc");
      EXPECT_FALSE(h.contains("custom_appid"));
    }
  }
  EXPECT_EQ(delivered_lines_.load(), 6);
  EXPECT_EQ(failed_attempts_.load(), 0);
}

TEST_F(Delivery, EveryCodecIsDecodedByTheReceiver) {
  struct Case {
    const char* compress;
    const char* codec;  // how the receiver counted it
  } cases[] = {{"none", "none"}, {"gzip", "gzip"}, {"lz4", "lz4"},
               {"snappy", "snappy"}, {"lzo", "lzo"}, {"GZIP", "none"}};  // names are exact: GZIP goes as is
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compress);
    auto o = Make(Source(rcv_.Url("/ferrow"), c.compress));
    const json before = rcv_.Stats();
    std::string want;
    for (int i = 0; i < 1000; ++i) {
      const std::string ev = QvEvent(i);
      o->FillData(Line(ev, i * 400));
      want += ev + "\n";
    }
    ASSERT_TRUE(o->Send(token_).ok());
    expected += want;
    const json after = rcv_.Stats();
    EXPECT_EQ(after["by_codec"][c.codec]["requests"].get<int>() - before["by_codec"][c.codec]["requests"].get<int>(),
              1);
    EXPECT_EQ(after["records_accepted"].get<int>() - before["records_accepted"].get<int>(), 1000);
    EXPECT_EQ(after["records_rejected"], 0);
    EXPECT_EQ(rcv_.Last("/ferrow")["headers"]["compress"], c.compress);
    if (std::string(c.codec) == "none") {
      EXPECT_EQ(LastBody(rcv_.Last("/ferrow"))[0], '[');
    }
  }
  // Stored byte for byte, in order.
  EXPECT_TRUE(rcv_.ReadData("app1") == expected);
}

// A receiver reached through a forward proxy named only by HTTP_PROXY: the
// proxy sees the absolute URL, so the batch went through it.
TEST_F(Delivery, ReceiverBehindAProxySetAsUpperCaseHttpProxyIsReached) {
  std::mutex mu;
  std::vector<std::string> targets;
  httplib::Server proxy;
  proxy.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      targets.push_back(req.target);
    }
    res.set_content(R"({"code":0})", "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  const int port = proxy.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { proxy.listen_after_bind(); });
  ferrow::testing::WaitFor([&] { return proxy.is_running(); });

  for (const char* v : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "http_proxy"}) unsetenv(v);
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  auto o = Make(Source("http://receiver.invalid:8106/ferrow"));
  unsetenv("HTTP_PROXY");
  o->FillData(Line(R"({"a":1})", 0));
  // Without the proxy the output would retry the unknown host for ever.
  std::thread watchdog([&] {
    ferrow::testing::WaitFor([&] {
      std::lock_guard lock(mu);
      return !targets.empty();
    }, 10000ms);
    token_.Cancel();
  });
  const auto st = o->Send(token_);
  watchdog.join();
  proxy.stop();
  serve.join();
  EXPECT_TRUE(st.ok()) << st.error().text();
  std::lock_guard lock(mu);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], "http://receiver.invalid:8106/ferrow");
}

TEST_F(Delivery, SensorsFormBodyByteForByte) {
  struct Case {
    const char* name;
    std::string line;
    const char* compress;
    bool appid_in_data;
    std::string want;  // empty: only the shape is checked (compressed bodies)
  } cases[] = {
      {"plain", R"({"a":1})", "none", false, "data_list=W3siYSI6MX1d&project=p1"},
      {"slash and padding", R"({"a":"??>"})", "none", false, "data_list=W3siYSI6Ij8%2FPiJ9XQ%3D%3D&project=p1"},
      {"plus", R"({"k":"~~~"})", "none", false, "data_list=W3siayI6In5%2BfiJ9XQ%3D%3D&project=p1"},
      {"app id in data", R"({"a":1})", "none", true, "data_list=W3siYSI6MX1d&project="},
      {"gzip", R"({"distinct_id":"u1"})", "gzip", false, ""},
      {"lz4", R"({"distinct_id":"u1"})", "lz4", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Source(rcv_.Url("/sa"), c.compress, "sensor");
    cfg.app_id = "p1";
    cfg.appid_in_data = c.appid_in_data;
    const std::string compress = c.compress;
    auto o = Make(cfg);
    o->FillData(Line(c.line, 0));
    if (compress == "lz4") {
      // The Sensors form only knows gzip: the receiver refuses an LZ4 body,
      // so the batch is retried until shutdown.
      const int before = rcv_.Stats()["data_requests"].get<int>();
      std::thread stopper([&] {
        ferrow::testing::WaitFor([&] { return rcv_.Stats()["data_requests"].get<int>() > before; });
        token_.Cancel();
      });
      EXPECT_FALSE(o->Send(token_).ok());
      stopper.join();
    } else {
      ASSERT_TRUE(o->Send(token_).ok());
    }
    const json last = rcv_.Last("/sa");
    const std::string body = LastBody(last);
    EXPECT_EQ(last["headers"]["Content-Type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(last["headers"]["project"], "p1");
    EXPECT_EQ(last["headers"]["QV-Integration-Count"], "1");
    if (!c.want.empty()) {
      EXPECT_EQ(body, c.want);
    } else {
      EXPECT_EQ(body.rfind("data_list=", 0), 0u);
      EXPECT_EQ(body.find("&gzip=1&project=p1") != std::string::npos, compress == "gzip") << body;
      EXPECT_NE(body.find("&project=p1"), std::string::npos);
    }
  }
  // An empty project falls back to the "project" header, which always holds app_id.
  EXPECT_EQ(rcv_.ReadData("p1"),
            "{\"a\":1}\n{\"a\":\"?\?>\"}\n{\"k\":\"~~~\"}\n{\"a\":1}\n{\"distinct_id\":\"u1\"}\n");
}

TEST_F(Delivery, LargeSensorsBatchesAreAccepted) {
  // Forms far above the 8 KiB that some form readers accept by default.
  for (const char* compress : {"none", "gzip"}) {
    SCOPED_TRACE(compress);
    auto o = Make(Source(rcv_.Url("/sa"), compress, "sensor"));
    for (int i = 0; i < 1000; ++i) o->FillData(Line(R"({"distinct_id":"u)" + std::to_string(i) + "\"," + QvEvent(i).substr(1), i));
    const json before = rcv_.Stats();
    ASSERT_TRUE(o->Send(token_).ok());
    const json after = rcv_.Stats();
    EXPECT_EQ(after["data_requests"].get<int>() - before["data_requests"].get<int>(), 1);
    EXPECT_EQ(after["records_accepted"].get<int>() - before["records_accepted"].get<int>(), 1000);
  }
}

// Uncompressed qv batches are read from the chunks their lines lie in, not
// from a copy; whatever the batch looks like, the receiver gets the array.
TEST_F(Delivery, BatchesOfChunkSlicesArriveByteForByte) {
  struct Case {
    const char* name;
    int lines;
    int per_chunk;
    json fault;
  } cases[] = {
      {"lines of a few chunks", 1000, 300, nullptr},
      {"lines of more chunks than a batch holds", 1000, 20, nullptr},
      {"a body larger than the upload buffer", 6000, 2500, nullptr},
      {"a small batch", 3, 300, nullptr},
      {"retried after a refusal", 1000, 300, {{"kind", "status"}, {"status", 500}, {"count", 1}}},
      {"retried after an answer cut short", 1000, 300, {{"kind", "close"}, {"count", 1}}},
  };
  int first = 0;
  int app = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Source(rcv_.Url("/ferrow"));
    cfg.app_id = "chunks" + std::to_string(app++);
    auto o = Make(cfg);
    std::string want;
    const auto lines = ChunkLines(first, c.lines, c.per_chunk, want);
    first += c.lines;
    if (!c.fault.is_null()) rcv_.SetFault(c.fault);
    for (const auto& l : lines) o->FillData(l);
    ASSERT_TRUE(o->Send(token_).ok());
    EXPECT_EQ(o->TakeRecords().size(), lines.size());
    EXPECT_TRUE(LastBody(rcv_.Last("/ferrow")) == JsonArray(lines));
    EXPECT_EQ(rcv_.Last("/ferrow")["headers"]["QV-Integration-Count"], std::to_string(c.lines));
    EXPECT_TRUE(rcv_.ReadData(cfg.app_id) == want);
  }
}

// A receiver that answers the first request of a connection and drops the
// connection when the second one arrives, without a word: as a receiver
// whose idle time-out ends a kept connection while a request is on its way.
// libcurl then sends the request again on a fresh connection, reading the
// body from its start once more.
class DroppingReceiver {
 public:
  DroppingReceiver() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("test receiver: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DroppingReceiver() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ferrow"; }
  // Bodies in arrival order, the dropped ones included.
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  void Serve() {
    for (int conn = 0;; ++conn) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      const timeval tv{10, 0};  // a stuck client ends the test, not the run
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string pending;
      for (int req = 0;; ++req) {
        std::string body;
        if (!ReadRequest(c, pending, body)) break;
        {
          std::lock_guard lock(mu_);
          bodies_.push_back(body);
        }
        if (conn == 0 && req == 1) break;  // dropped
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"code\":0}";
        if (send(c, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) break;
      }
      close(c);
    }
  }

  static bool ReadRequest(int c, std::string& pending, std::string& body) {
    char buf[65536];
    size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
    const std::string key = "Content-Length: ";
    const size_t at = pending.find(key);
    if (at == std::string::npos || at > head_end) return false;
    const size_t length = std::stoul(pending.substr(at + key.size()));
    while (pending.size() < head_end + 4 + length) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
    body = pending.substr(head_end + 4, length);
    pending.erase(0, head_end + 4 + length);
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

TEST_F(Delivery, ARequestResentOnAFreshConnectionCarriesTheWholeBody) {
  DroppingReceiver rcv;
  http::Settings settings;
  settings.retry_interval = 1h;  // only libcurl's own resend can deliver the batch in time
  auto o = Make(Source(rcv.Url()), settings);
  std::string want;
  const auto first = ChunkLines(0, 10, 300, want);
  for (const auto& l : first) o->FillData(l);
  ASSERT_TRUE(o->Send(token_).ok());
  const auto second = ChunkLines(10, 1000, 300, want);
  for (const auto& l : second) o->FillData(l);
  std::thread watchdog([&] {
    ferrow::testing::WaitFor([&] { return rcv.Bodies().size() >= 3; }, 10s, 5ms);
    std::this_thread::sleep_for(200ms);
    token_.Cancel();
  });
  const auto st = o->Send(token_);
  watchdog.join();
  ASSERT_TRUE(st.ok()) << st.error().text();
  const auto bodies = rcv.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_TRUE(bodies[0] == JsonArray(first));
  EXPECT_TRUE(bodies[1] == JsonArray(second));
  EXPECT_TRUE(bodies[2] == JsonArray(second));
}

TEST_F(Delivery, FailedAnswersAreRetriedUntilAccepted) {
  struct Case {
    const char* name;
    json fault;
  } cases[] = {
      {"status 500", {{"kind", "status"}, {"status", 500}, {"count", 2}}},
      {"garbage body", {{"kind", "garbage"}, {"count", 2}}},
      {"closed connection", {{"kind", "close"}, {"count", 2}}},
      {"non-zero code", {{"kind", "code"}, {"code", 3}, {"count", 2}}},
      {"null answer", {{"kind", "answer"}, {"status", 200}, {"body", "null"}, {"count", 2}}},
      {"code of the wrong type", {{"kind", "answer"}, {"status", 200}, {"body", R"({"code":"0"})"}, {"count", 2}}},
      {"status 404 with code 0", {{"kind", "answer"}, {"status", 404}, {"body", R"({"code":0})"}, {"count", 2}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rcv_.SetFault(c.fault);
    const json before = rcv_.Stats();
    failed_attempts_ = 0;
    auto o = Make(Source(rcv_.Url("/ferrow")));
    const std::string ev = QvEvent(n++);
    o->FillData(Line(ev, 0));
    ASSERT_TRUE(o->Send(token_).ok());
    const json after = rcv_.Stats();
    // Two refused attempts, the third accepted and stored once.
    EXPECT_EQ(after["data_requests"].get<int>() - before["data_requests"].get<int>(), 3);
    EXPECT_EQ(after["records_accepted"].get<int>() - before["records_accepted"].get<int>(), 1);
    // The failed-send counter counts attempts from the third on.
    EXPECT_EQ(failed_attempts_.load(), 1);
  }
  EXPECT_TRUE(Alerts().empty());
}

TEST_F(Delivery, FailedSendCounterUntouchedWhenTheSecondAttemptSucceeds) {
  rcv_.SetFault({{"kind", "status"}, {"status", 503}, {"count", 1}});
  auto cfg = Source(rcv_.Url("/ferrow"));
  cfg.app_id = "metrics-app";
  auto o = Make(cfg);
  o->FillData(Line(QvEvent(1), 0));
  o->FillData(Line(QvEvent(2), 400));
  ASSERT_TRUE(o->Send(token_).ok());
  EXPECT_EQ(failed_attempts_.load(), 0);
  EXPECT_EQ(utils::prometheus::SendDataFailedCount("metrics-app"), 0);
  EXPECT_EQ(utils::prometheus::SendDataCount("metrics-app"), 2);

  // Accepted at the third attempt: counted once.
  rcv_.SetFault({{"kind", "status"}, {"status", 503}, {"count", 2}});
  o->FillData(Line(QvEvent(3), 800));
  ASSERT_TRUE(o->Send(token_).ok());
  EXPECT_EQ(utils::prometheus::SendDataFailedCount("metrics-app"), 1);
  EXPECT_EQ(utils::prometheus::SendDataCount("metrics-app"), 3);
  EXPECT_EQ(rcv_.Stats()["faults_injected"]["status"], 3);
}

TEST_F(Delivery, SkipErrorDropsABatchAnsweredWithANonZeroCode) {
  auto cfg = Source(rcv_.Url("/ferrow"));
  cfg.skip_error = true;
  auto o = Make(cfg);
  rcv_.SetFault({{"kind", "code"}, {"code", 3}, {"count", 1}});
  o->FillData(Line(QvEvent(1), 0, "/f/a.log", 100));
  ASSERT_TRUE(o->Send(token_).ok());
  EXPECT_EQ(rcv_.Stats()["data_requests"], 1);  // not retried
  EXPECT_EQ(rcv_.Stats()["records_accepted"], 0);
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(Alerts()[0], "Runner[app1] return code is 3, appid:app1");
  // Counted as delivered: its range is there for the offsets.
  EXPECT_EQ(o->TakeRecords().size(), 1u);

  // An answer without "code" after that is a success of its own: it must not
  // inherit the earlier code 3 (which would drop the batch and alert again).
  rcv_.SetFault({{"kind", "answer"}, {"status", 200}, {"body", R"({"msg":"fine"})"}, {"count", 1}});
  o->FillData(Line(QvEvent(2), 100));
  ASSERT_TRUE(o->Send(token_).ok());
  EXPECT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(rcv_.Stats()["data_requests"], 2);
}

TEST_F(Delivery, CancellingDuringRetriesEndsTheSendPromptly) {
  rcv_.SetFault({{"kind", "status"}, {"status", 500}});
  http::Settings slow;  // the production retry interval of one second
  auto o = Make(Source(rcv_.Url("/ferrow")), slow);
  o->FillData(Line(QvEvent(1), 0));
  o->FillData(Line(QvEvent(2), 400));
  std::thread stopper([&] {
    // Let a few attempts fail first.
    ferrow::testing::WaitFor([&] { return rcv_.Stats()["data_requests"].get<int>() >= 2; }, 30s, 20ms);
    token_.Cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto st = o->Send(token_);
  std::chrono::steady_clock::time_point cancelled_at = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "ferrow is shutting down, no more retries");
  EXPECT_TRUE(st.error().Is(ErrorKind::kCancelled));
  EXPECT_LT(cancelled_at - t0, 30s);
  EXPECT_EQ(o->BufferLines(), 0);
  EXPECT_EQ(o->Records().size(), 2u);  // kept for the next delivered batch
  EXPECT_EQ(rcv_.Stats()["records_accepted"], 0);
}

TEST_F(Delivery, CancellationWakesTheRetryWaitAtOnce) {
  rcv_.SetFault({{"kind", "status"}, {"status", 500}});
  http::Settings s;
  s.retry_interval = 1h;  // only the token can end this wait
  auto o = Make(Source(rcv_.Url("/ferrow")), s);
  o->FillData(Line(QvEvent(1), 0));
  std::thread stopper([&] {
    ferrow::testing::WaitFor([&] { return rcv_.Stats()["data_requests"].get<int>() >= 1; }, 30s, 20ms);
    token_.Cancel();
  });
  auto st = o->Send(token_);
  stopper.join();
  EXPECT_FALSE(st.ok());
}

// A stop cancels the token while a request waits for its answer: an answer
// within the grace delivers the batch; a receiver that does not answer holds
// the stop no longer than the grace plus libcurl's next progress call (about
// a second): the request is aborted, its ranges stay for a later delivery.
TEST_F(Delivery, CancellationAbortsARequestInFlightAfterTheGrace) {
  struct Case {
    const char* name;
    int delay_ms;
    bool delivered;
  };
  for (const Case& c : {Case{"answered within the grace", 600, true}, Case{"never answered", 30000, false}}) {
    SCOPED_TRACE(c.name);
    sync::CancelToken token;
    rcv_.SetFault({{"kind", "delay"}, {"delay_ms", c.delay_ms}});
    auto settings = testing::FastSettings();
    settings.abort_grace = 1500ms;
    auto o = Make(Source(rcv_.Url("/ferrow")), settings);  // http_timeout: 600 s by default
    o->FillData(Line(QvEvent(1), 0));
    const int before = rcv_.Stats()["data_requests"].get<int>();
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread stopper([&] {
      ferrow::testing::WaitFor([&] { return rcv_.Stats()["data_requests"].get<int>() > before; }, 30s, 5ms);
      cancelled_at = std::chrono::steady_clock::now();
      token.Cancel();
    });
    auto st = o->Send(token);
    const auto returned_at = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_LT(returned_at - cancelled_at, settings.abort_grace + 2s);
    if (c.delivered) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), "ferrow is shutting down, no more retries");
      EXPECT_GE(returned_at - cancelled_at, settings.abort_grace);
    }
    EXPECT_EQ(o->Records().size(), 1u);  // handed back by the runner only when delivered
  }
}

TEST_F(Delivery, RequestTimeOutIsRetried) {
  // The first answer comes after the time-out; the retry is accepted.
  rcv_.SetFault({{"kind", "delay"}, {"delay_ms", 1500}, {"count", 1}});
  auto cfg = Source(rcv_.Url("/ferrow"));
  cfg.http_timeout = "300ms";
  auto o = Make(cfg);
  o->FillData(Line(QvEvent(1), 0));
  ASSERT_TRUE(o->Send(token_).ok());
  EXPECT_GE(rcv_.Stats()["data_requests"].get<int>(), 2);
}

TEST_F(Delivery, ConnectionRefusedIsRetried) {
  auto cfg = Source(rcv_.Url("/ferrow"));
  rcv_.Stop();  // nothing listens on the port any more
  const auto settings = testing::FastSettings();
  auto o = Make(cfg, settings);
  o->FillData(Line("{}", 0));
  // The output keeps retrying, a retry interval apart: stop it after ten
  // counted failures (attempts from the third on).
  bool retried = false;
  std::thread stopper([&] {
    retried = ferrow::testing::WaitFor([&] { return failed_attempts_.load() >= 10; });
    token_.Cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto st = o->Send(token_);
  const auto took = std::chrono::steady_clock::now() - t0;
  stopper.join();
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(retried) << "gave up after " << failed_attempts_.load() + 2 << " attempts";
  EXPECT_GE(took, 11 * settings.retry_interval) << "twelve attempts without waiting between them";
}

TEST_F(Delivery, OneOutputSendsManyBatchesOnItsKeptConnection) {
  auto o = Make(Source(rcv_.Url("/ferrow"), "lz4"));
  std::string want;
  for (int b = 0; b < 20; ++b) {
    for (int i = 0; i < 50; ++i) {
      const std::string ev = QvEvent(b * 50 + i);
      o->FillData(Line(ev, (b * 50 + i) * 400));
      want += ev + "\n";
    }
    ASSERT_TRUE(o->Send(token_).ok());
    EXPECT_EQ(o->TakeRecords().size(), 50u);
  }
  EXPECT_EQ(rcv_.Stats()["records_accepted"], 1000);
  EXPECT_TRUE(rcv_.ReadData("app1") == want);
}

}  // namespace
}  // namespace ferrow::output
