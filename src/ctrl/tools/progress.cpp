/*
 * Prints how far each configured source has got; for file sources it reads state on disk and does
 * not contact the service. processListUploaded loads the configuration, takes a positive number in
 * the port file as the sign that the service runs, then hands file sources to fileProgress and
 * kafka ones to kafkaProgress. fileProgress reads the offset file whole, has decode turn it into
 * Tracked records, then answers for one file or sorts and lists them all. A file source that fails
 * is logged and the loop goes on.
 */
#include "ctrl/tools/progress.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ctrl/ctrl.h"
#include "ctrl/tools/kafka_progress.h"
#include "ctrl/tools/tools.h"
#include "log/log.h"
#include "offset/heapoffset/wrapper.h"
#include "offset/offset_file.h"
#include "utils/files/file_io.h"
#include "utils/number_file.h"

namespace ferrow::ctrl::tools {
namespace {

using json = nlohmann::json;

// What the listing needs of one tracked file.
struct Tracked {
  std::string name;  // member name (the path as written)
  std::string fname;
  int64_t latest = 0;
  int64_t delivered = 0;  // sum of End - Start over all ranges
  int64_t lastUpdated = heapoffset::MarshalableAtomicTime::kZero;
};

// Decodes the offset file's object: every member must be a complete record.
Result<std::vector<Tracked>> decode(std::string_view content) {
  const std::string_view object = offset::SplitOffsetFile(content).object;
  // With exceptions turned off, bad syntax yields a discarded value, so it can be returned as an
  // error like the other failures.
  json root = json::parse(object.begin(), object.end(), nullptr, false);
  if (root.is_discarded()) return Errorf("the offset file's first line is not JSON");
  if (!root.is_object()) return Errorf("json: cannot unmarshal {} into a map of tracked files", root.type_name());
  std::vector<Tracked> out;
  out.reserve(root.size());
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (it.value().is_null()) continue;
    auto w = heapoffset::Wrapper::Decode(it.value());
    if (!w) return w.error();
    Tracked t;
    t.name = it.key();
    t.fname = (*w)->GetFname();
    const json& v = it.value();
    if (auto l = v.find("Latest"); l != v.end() && l->is_number_integer()) t.latest = l->get<int64_t>();
    if (auto o = v.find("Offsets"); o != v.end() && o->is_array()) {
      // Ranges 0 to 100 and 150 to 200 add 100 + 50, so 150 bytes count as delivered; the gap
      // between them does not.
      for (const auto& r : *o) t.delivered += r.value("End", int64_t{0}) - r.value("Start", int64_t{0});
    }
    t.lastUpdated = (*w)->LastUpdated.UnixNano();
    out.push_back(std::move(t));
  }
  return out;
}

// "%.1f" as the listing has always rendered it, infinity included (a file
// that shrank to nothing after bytes of it were delivered).
std::string percent(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  return fmt::format("{:.1f}", v);
}

void print(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

void fileProgress(const std::string& offsetFile, const std::string& checkfile, std::FILE* out) {
  Result<std::vector<Tracked>> tracked = Errorf("not read");
  // A second read when the first does not decode: it may have met a file
  // that was being replaced.
  for (int attempt = 0; attempt < 2; ++attempt) {
    utils::files::ReadStage failed = utils::files::ReadStage::kNone;
    // Only a decode failure leads to the second pass. A failed read returns at once, and a missing
    // file is an ordinary state, logged as information.
    auto content = utils::files::ReadFile(offsetFile, nullptr, &failed);
    if (!content) {
      if (content.error().Is(ErrorKind::kNotFound)) {
        log::Infof("This PipeLine currently has no consumption.");
        return;
      }
      if (failed == utils::files::ReadStage::kOpen) log::Errorf("open output file fail: {}", content.error());
      log::Errorf("read output file fail: {}", content.error());
      return;
    }
    tracked = decode(*content);
    if (tracked) break;
  }
  if (!tracked) {
    log::Errorf("unmarshal offset fail: {}", tracked.error());
    return;
  }

  if (!checkfile.empty()) {
    for (const auto& t : *tracked) {
      // The match is on the member name exactly as the offset file has it, while the answer prints
      // the record's own fname.
      if (t.name == checkfile) {
        print(out, fmt::format("{}\toffset[{}]\n", t.fname, t.latest));
        return;
      }
    }
    print(out, fmt::format("file {} not load or not exist", checkfile));
    return;
  }

  // Records with equal times keep decode's order, which is that of the member names, because the
  // JSON object stores its keys sorted.
  std::stable_sort(tracked->begin(), tracked->end(),
                   [](const Tracked& a, const Tracked& b) { return a.lastUpdated < b.lastUpdated; });
  std::string text;
  for (const auto& t : *tracked) {
    // Nothing delivered is settled before stat, so such a file is listed as 0% even if it is gone
    // from disk, and 0/0 cannot arise. With bytes delivered, a file that stat cannot reach is left
    // out.
    if (t.delivered == 0) {
      text += fmt::format("{}\t0%\n", t.fname);
      continue;
    }
    struct stat st {};
    if (::stat(t.fname.c_str(), &st) != 0) continue;
    // 150 bytes delivered of a file that is now 600 bytes long give 25.0.
    const double share = static_cast<double>(t.delivered) / static_cast<double>(st.st_size) * 100;
    text += fmt::format("{}\t{}%\n", t.fname, percent(share));
  }
  print(out, text);
}

int processListUploaded(const std::string& checkfile) {
  prepareCfgs();
  auto& p = Process();
  const std::string portFile = (std::filesystem::path(RuntimeDirOf(p.execPath)) / "transporter.port").string();
  // Stays -1 when the port file cannot be read, so that case also reaches the check below and ends
  // with status 1.
  int64_t port = -1;
  if (auto n = utils::ReadNumberFromFile(portFile); n) {
    port = *n;
  } else {
    log::Errorf("read transporter port number from {} fail: {}", portFile, n.error());
  }
  if (port <= 0) {
    log::Errorf("invalid transporter port {}", port);
    std::fprintf(stderr, "invalid transporter port %lld: is the service running?\n", static_cast<long long>(port));
    return 1;
  }
  if (!p.config) return 1;  // the load failure is in the log
  const std::string base = metaBase(*p.config, p.execPath);
  for (const auto& ds : p.config->datasource) {
    if (ds.type == "file") {
      auto dir = metaDirOf(ds, base);
      if (!dir) {
        log::Errorf("{}", dir.error());
        continue;
      }
      fileProgress((std::filesystem::path(*dir) / "offset.json").string(), checkfile, stdout);
    } else if (ds.type == "kafka") {
      kafkaProgress(ds, stdout);
    }
  }
  return 0;
}

}  // namespace ferrow::ctrl::tools
