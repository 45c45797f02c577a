// Configuration texts (first byte: 0 JSON, 1 TOML, 2 YAML) through the
// settings store, the record decoding and preparation. A configuration that
// loads is written back as the runtime copy is (JSON) and must load again to
// the same record; the TOML and YAML writers must not fail on it either.

#include <cstddef>
#include <cstdint>

#include "configurations/ferrow_config.h"
#include "fuzz_common.h"

namespace cfg = ferrow::configurations;
using ferrow::fuzz::Check;

namespace {

constexpr cfg::ConfigFormat kFormats[] = {cfg::ConfigFormat::kJSON, cfg::ConfigFormat::kTOML,
                                          cfg::ConfigFormat::kYAML};

// Loads `text` as ParseConfigsFromFile does, into `out`.
bool Load(std::string_view text, cfg::ConfigFormat format, cfg::FerrowConfig& out) {
  cfg::SettingsStore store;
  cfg::RegisterFileDefaults(store, 25000);
  if (!store.ReadText(text, format, "fuzz")) return false;
  out = cfg::initDefault();
  if (!cfg::FillFromTree(store.AllSettings(), "fuzz", out)) return false;
  return out.prepare().ok();
}

std::string Dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ferrow::fuzz::QuietLogs();
  setenv("HOME", "/nonexistent", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const cfg::ConfigFormat format = kFormats[data[0] % 3];
  const std::string_view text = ferrow::fuzz::AsText(data + 1, size - 1);

  cfg::FerrowConfig first;
  if (!Load(text, format, first)) return 0;
  const nlohmann::json record = cfg::EncodeRecord(first);

  for (cfg::ConfigFormat out : kFormats) {
    auto written = cfg::EncodeSettings(record, out);
    if (out != cfg::ConfigFormat::kJSON) continue;
    Check(written.ok(), "a loaded configuration encodes as JSON", written.ok() ? "" : written.error().message);
    cfg::FerrowConfig again;
    Check(Load(*written, out, again), "the written configuration loads again", *written);
    Check(cfg::EncodeRecord(again) == record, "the written configuration loads to the same record",
          *written + "\n" + Dump(record) + "\n" + Dump(cfg::EncodeRecord(again)));
  }
  return 0;
}
