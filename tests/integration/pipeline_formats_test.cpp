// Request formats and compressions through a whole runner: real files read by
// the file source, a ferrow-receiver process decoding what arrives, and the
// offset file the runner leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "form.h"
#include "receiver_process.h"
#include "rig.h"
#include "utils/compress/compressor.h"

namespace ferrow::integration {
namespace {

// application/x-www-form-urlencoded escaping of one value: letters, digits
// and - _ . ~ stay, a space becomes "+", every other byte %XX (upper case).
std::string FormEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The batch body of file lines: each line's bytes as read, its "\n" included.
std::string JoinArray(const std::vector<std::string>& lines) {
  std::string out = "[";
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "," : "") + lines[i] + "\n";
  return out + "]";
}

std::string Header(const nlohmann::json& last, const std::string& name) {
  const auto& h = last.value("headers", nlohmann::json::object());
  return h.contains(name) ? h[name].get<std::string>() : std::string("<absent>");
}

std::string RawBody(const nlohmann::json& last) {
  return receiver::Base64Decode(last.value("body_base64", std::string())).value_or("<not base64>");
}

// zlib's decoder, independent of the receiver's.
std::string ZlibGunzip(const std::string& gz) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(gz.size() * 20 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<zlib: " + std::to_string(rc) + ">";
}

std::string QvEvent(int user, int seq) {
  return nlohmann::json{{"#account_id", "user" + std::to_string(user)},
                        {"#type", "track"},
                        {"#time", "2024-01-01 00:00:00.000"},
                        {"#event_name", "view"},
                        {"properties", {{"seq", seq}, {"page", "/home/section/" + std::to_string(seq % 17)}}}}
      .dump();
}

class PipelineFormats : public RunnerRig {};

// Every codec: the receiver decodes each body by the "compress" header and
// holds every line exactly once; the offset file ends at the file sizes.
TEST_F(PipelineFormats, EveryCompressionIsDecodedByTheReceiverAndEachLineHeldOnce) {
  struct Case {
    const char* http_compress;
    const char* decoded_as;  // the codec the receiver saw
    int level = 0;           // http_compress_level; 0: not set
  };
  const Case cases[] = {
      {"none", "none"}, {"gzip", "gzip"}, {"gzip", "gzip", 1}, {"gzip", "gzip", 9}, {"lz4", "lz4"},
      {"snappy", "snappy"}, {"lzo", "lzo"},
      {"GZIP", "none"},  // names are compared exactly: anything else goes out as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.http_compress) + " level " + std::to_string(c.level));
    NewCase();
    ReceiverProcess rcv(LogDir().parent_path());
    ASSERT_TRUE(rcv.ok());
    const std::string a = "a.log", b = "b.log";
    std::vector<std::string> la, lb;
    const int n = 400;
    for (int i = 0; i < n; ++i) (i % 3 ? la : lb).push_back(QvEvent(i % 13, i));
    nlohmann::json extra = {{"batch", 50}, {"http_compress", c.http_compress}};
    if (c.level != 0) extra["http_compress_level"] = c.level;
    auto ds = Source(rcv.url(), extra);
    const int64_t size_a = WriteLines(a, la);
    const int64_t size_b = WriteLines(b, lb);
    Start(ds);
    ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") == n; })) << rcv.Stats().dump();

    const auto stats = rcv.Stats();
    EXPECT_EQ(stats["by_codec"][c.decoded_as]["requests"], stats["data_requests"]) << stats.dump();
    EXPECT_EQ(stats["batches_refused"], 0);
    EXPECT_EQ(stats["records_rejected"], 0);

    // The last request: its header names the codec as configured, and its
    // body decodes to an array of as many lines as "QV-Integration-Count" says.
    const auto last = rcv.Last("/ferrow");
    EXPECT_EQ(Header(last, "compress"), c.http_compress);
    std::string array;
    ASSERT_TRUE(utils::compress::Decompress(utils::compress::CodecFromName(c.decoded_as), RawBody(last), array).ok());
    const auto j = nlohmann::json::parse(array, nullptr, false);
    ASSERT_TRUE(j.is_array()) << array.substr(0, 200);
    EXPECT_EQ(std::to_string(j.size()), Header(last, "QV-Integration-Count"));
    if (std::string_view(c.decoded_as) == "gzip") {
      // The configured level made this body (both gzip writers are
      // deterministic), and zlib reads it as well as the receiver did.
      std::string again;
      ASSERT_TRUE(utils::compress::NewGzipCompressor(c.level ? c.level : utils::compress::kDefaultGzipLevel)
                      ->Compress(array, again)
                      .ok());
      EXPECT_TRUE(again == RawBody(last));
      EXPECT_EQ(ZlibGunzip(RawBody(last)), array);
    }

    std::multiset<int> seqs;
    const auto records = rcv.Records("app1");
    for (const auto& r : records) seqs.insert(nlohmann::json::parse(r)["properties"]["seq"].get<int>());
    EXPECT_EQ(records.size(), static_cast<size_t>(n));
    EXPECT_EQ(std::set<int>(seqs.begin(), seqs.end()).size(), static_cast<size_t>(n));
    // Lines without a hook go out byte for byte.
    std::set<std::string> written(la.begin(), la.end());
    written.insert(lb.begin(), lb.end());
    for (const auto& r : records) EXPECT_TRUE(written.count(r)) << r;

    EXPECT_TRUE(WaitCommitted(a, size_a));
    EXPECT_TRUE(WaitCommitted(b, size_b));
    const auto offsets = StopAndReadOffsets();
    EXPECT_EQ(offsets.at(Path(a)), size_a);
    EXPECT_EQ(offsets.at(Path(b)), size_b);
  }
}


// The Sensors form through the runner: one batch of ten lines of one user,
// the body byte for byte, the records as the receiver decoded them.
TEST_F(PipelineFormats, SensorsFormBodyByteForByteAndRecordsDecoded) {
  struct Case {
    const char* name;
    const char* http_compress;
    bool appid_in_data;
    const char* project_field;  // value of the form's "project"
    const char* stored_under;   // app id the receiver filed the records under
  };
  const Case cases[] = {
      {"plain", "none", false, "p1", "p1"},
      {"gzip", "gzip", false, "p1", "p1"},
      {"app id in the data", "none", true, "", "ferrow_default_appid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewCase();
    ReceiverProcess rcv(LogDir().parent_path());
    ASSERT_TRUE(rcv.ok());
    std::vector<std::string> lines;
    for (int i = 0; i < 10; ++i) {
      // Characters that Base64 turns into "+" and "/", an exact number text
      // and HTML characters: all must arrive as written.
      lines.push_back("{\"distinct_id\":\"u1\",\"event\":\"buy\",\"properties\":{\"seq\":" + std::to_string(i) +
                      ",\"price\":1.50,\"note\":\"<a&b> ~~~?~?>>>\"}}");
    }
    const int64_t size = WriteLines("s.log", lines);
    auto ds = Source(rcv.url(), {{"app_id", "p1"},
                                 {"data_type", "sensor"},
                                 {"batch", 10},
                                 {"interval_seconds", 60},
                                 {"http_compress", c.http_compress},
                                 {"appid_in_data", c.appid_in_data}});
    Start(ds);
    ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") == 10; })) << rcv.Stats().dump();
    EXPECT_EQ(rcv.Stat("data_requests"), 1);

    const auto last = rcv.Last("/sa");
    EXPECT_EQ(Header(last, "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(Header(last, "project"), c.appid_in_data ? "ferrow_default_appid" : "p1");
    EXPECT_EQ(Header(last, "QV-Integration-Count"), "10");
    const std::string body = RawBody(last);
    const std::string array = JoinArray(lines);
    if (std::string_view(c.http_compress) == "gzip") {
      // The gzip stream itself is the library's; decode it and check the frame around it.
      const std::string head = "data_list=", tail = std::string("&gzip=1&project=") + c.project_field;
      ASSERT_EQ(body.compare(0, head.size(), head), 0) << body;
      ASSERT_GT(body.size(), head.size() + tail.size());
      ASSERT_EQ(body.substr(body.size() - tail.size()), tail) << body;
      const std::string escaped = body.substr(head.size(), body.size() - head.size() - tail.size());
      auto unescaped = receiver::FormUnescape(escaped);
      ASSERT_TRUE(unescaped);
      EXPECT_EQ(FormEscape(*unescaped), escaped);
      auto gz = receiver::Base64Decode(*unescaped);
      ASSERT_TRUE(gz);
      std::string plain;
      ASSERT_TRUE(utils::compress::Decompress(utils::compress::Codec::kGzip, *gz, plain).ok());
      EXPECT_EQ(plain, array);
    } else {
      EXPECT_EQ(body, "data_list=" + FormEscape(receiver::Base64Encode(array)) + "&project=" + c.project_field);
    }

    EXPECT_EQ(rcv.Records(c.stored_under), lines);  // the sensor middleware never changes a line
    EXPECT_TRUE(WaitCommitted("s.log", size));
    EXPECT_EQ(StopAndReadOffsets().at(Path("s.log")), size);
  }
}

// Sensors ids through the runner: numbers and the OriginalId fallback are
// accepted unchanged; ids of the wrong type, arrays and plain text are
// rejected, alerted and still committed.
TEST_F(PipelineFormats, SensorsLinesAreCheckedAndRejectedOnesCommitted) {
  ReceiverProcess rcv(dir());
  ASSERT_TRUE(rcv.ok());
  const std::vector<std::string> good = {
      R"({"distinct_id":42,"event":"a"})",
      R"({"OriginalId":"o7","event":"b"})",
      R"({"distinct_id":"","OriginalId":"o7","event":"c"})",
      R"({"event":"no ids at all"})",
      R"({"distinct_id":null,"OriginalId":12.50,"event":"d"})",
  };
  const std::vector<std::string> bad = {
      R"({"distinct_id":{"x":1},"event":"e"})",
      R"({"distinct_id":"u","OriginalId":[1],"event":"f"})",
      R"([{"distinct_id":"u"}])",
      "plain text line",
  };
  std::vector<std::string> all;
  for (size_t i = 0; i < std::max(good.size(), bad.size()); ++i) {
    if (i < good.size()) all.push_back(good[i]);
    if (i < bad.size()) all.push_back(bad[i]);
  }
  const int64_t size = WriteLines("s.log", all);
  Start(Source(rcv.url(), {{"app_id", "p1"}, {"data_type", "sensor"}, {"interval_seconds", 1}}));
  ASSERT_TRUE(WaitFor([&] { return rcv.Stat("records_accepted") == static_cast<int64_t>(good.size()); }))
      << rcv.Stats().dump();
  for (const auto& b : bad) {
    EXPECT_TRUE(WaitFor([&] { return AlertSeen("数据格式解析失败，原始数据[" + b); }, std::chrono::seconds(10))) << b;
  }
  EXPECT_TRUE(WaitCommitted("s.log", size));
  EXPECT_EQ(StopAndReadOffsets().at(Path("s.log")), size);
  auto stored = rcv.Records("p1");
  std::sort(stored.begin(), stored.end());
  auto want = good;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stored, want);
  EXPECT_EQ(rcv.Stat("records_rejected"), 0);
}

}  // namespace
}  // namespace ferrow::integration
