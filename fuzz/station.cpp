// The station's answer splitting with the parser's separators. The first
// byte picks how many lines are queued (1-8) and the separators; the rest is
// the parser's answer. An answer with one entry per queued line goes on as
// lines, each entry cut at the batch separator and its last piece marked
// last, so that the pieces give back the answer; any other answer goes on as
// nothing and every queued line's range is reported dropped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "configurations/records.h"
#include "fuzz_common.h"
#include "plugin/plugin.h"
#include "runner/station.h"

using ferrow::fuzz::Check;
namespace runner = ferrow::runner;

namespace {

struct Exchange {
  std::string separator, index_separator, batch_separator, answer;
};
Exchange g_exchange;

class ScriptedParser final : public ferrow::plugin::Plugin {
 public:
  std::string_view GetBatchSeparator() const override { return g_exchange.batch_separator; }
  std::string_view GetIndexSeparator() const override { return g_exchange.index_separator; }
  std::string_view GetSeparator() const override { return g_exchange.separator; }
  ferrow::Result<std::string> Run(std::string_view, const ferrow::sync::CancelToken&) override {
    return g_exchange.answer;
  }
  ferrow::Status Start() override { return ferrow::OkStatus(); }
  void Stop() override {}
};

// Entries of `text` between occurrences of `sep` (one entry when `sep` is empty).
std::vector<std::string_view> Cut(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  if (sep.empty()) return {text};
  size_t from = 0;
  for (size_t at; (at = text.find(sep, from)) != std::string_view::npos; from = at + sep.size()) {
    parts.push_back(text.substr(from, at - from));
  }
  parts.push_back(text.substr(from));
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ferrow::fuzz::QuietLogs();
  runner::RegisterParserFactory(
      [](const ferrow::configurations::DataSourceConfig&) { return std::make_unique<ScriptedParser>(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kSeparators[] = {"::", "\x01", ":", "|qv|"};
  static const char* const kBatchSeparators[] = {"\x01", "\n", "::", ""};
  const size_t lines = 1 + (data[0] & 7);
  g_exchange.separator = kSeparators[(data[0] >> 3) & 3];
  g_exchange.batch_separator = kBatchSeparators[(data[0] >> 5) & 3];
  g_exchange.index_separator = "|qv|";
  g_exchange.answer.assign(ferrow::fuzz::AsText(data + 1, size - 1));

  ferrow::configurations::DataSourceConfig cfg;
  cfg.parser = ferrow::configurations::ParserConfig{};
  cfg.capacity = 100000;
  cfg.batch = 1000;
  cfg.max_batch_size = 1 << 20;
  size_t dropped = 0;
  runner::StationSettings settings;
  settings.dropped = [&dropped](std::span<const ferrow::offset::Offset> ranges) { dropped += ranges.size(); };
  settings.alert = [](std::string) {};
  auto station = runner::Station::NewStation(cfg, settings);
  Check(station.ok(), "the station starts with a parser");

  const auto key = ferrow::offset::MakeIndexKey("/var/log/app/a.log");
  for (size_t i = 0; i < lines; ++i) {
    ferrow::offset::Result r;
    r.Content = ferrow::Bytes::Copy("{\"n\":" + std::to_string(i) + "}\n");
    r.Index = key;
    r.Offset = static_cast<int64_t>(i) * 100;
    r.Size = 10;
    Check((*station)->Add(ferrow::source::Input(std::move(r))), "a line is packed");
  }
  ferrow::sync::CancelToken token;
  (*station)->Send(token);
  std::vector<ferrow::source::Input> out;
  for (ferrow::source::Input line; (*station)->Out().TryRecv(line) == ferrow::sync::ChanStatus::kOk;) {
    out.push_back(std::move(line));
  }

  const auto entries = Cut(g_exchange.answer, g_exchange.separator);
  if (entries.size() != lines) {
    Check(out.empty() && dropped == lines, "an answer with the wrong number of entries drops every line",
          g_exchange.answer);
    return 0;
  }
  Check(dropped == 0, "an answer with one entry per line drops nothing", g_exchange.answer);
  std::string rebuilt;
  size_t entry = 0;
  bool entry_open = false;
  for (const auto& line : out) {
    if (!entry_open && entry > 0) rebuilt += g_exchange.separator;
    if (entry_open) rebuilt += g_exchange.batch_separator;
    rebuilt += line.content();
    Check(line.OriginData().Offset == static_cast<int64_t>(entry) * 100, "a piece keeps its line's origin",
          g_exchange.answer);
    entry_open = !line.Last();
    if (line.Last()) ++entry;
  }
  Check(!entry_open && entry == lines, "every line's last piece is marked last", g_exchange.answer);
  Check(rebuilt == g_exchange.answer, "the pieces give back the answer", g_exchange.answer + "\n" + rebuilt);
  return 0;
}
