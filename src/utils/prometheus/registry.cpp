/*
 * Checks and stores metric collectors, gathers their current values as families, and renders those
 * in the Prometheus text format. Names are checked once, at registration, and rendering then
 * writes them unescaped, while help texts and label values are escaped on the way out. Gathering
 * copies the collector list under the lock and does the slower work outside it. Families and
 * series are sorted, so equal content renders alike.
 */
#include "utils/prometheus/registry.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

namespace ferrow::utils::prometheus {

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kUntyped: break;
  }
  return "untyped";
}

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  // The empty result fails ValidMetricName, so a metric without a name is refused at registration.
  // Otherwise ("ferrow2", "", "cpu_usage") gives "ferrow2_cpu_usage".
  if (name.empty()) return {};
  std::string out;
  for (auto part : {ns, subsystem}) {
    if (part.empty()) continue;
    out.append(part);
    out.push_back('_');
  }
  out.append(name);
  return out;
}

namespace {

bool NameChar(char c, bool first, bool colon) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
  return alpha || (!first && c >= '0' && c <= '9');
}

void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        // A quote would end a label value early, but in help text, which is not quoted, it stands
        // as it is.
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out.push_back(c);
    }
  }
}

void AppendValue(std::string& out, double v) {
  // fmt would write "nan" and "inf"; the special cases give the spellings usual in the text
  // format.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!NameChar(name[i], i == 0, true)) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!NameChar(name[i], i == 0, false)) return false;
  }
  return true;
}

std::string RenderText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    if (!f.help.empty()) {
      out += "# HELP ";
      out += f.name;
      out.push_back(' ');
      AppendEscaped(out, f.help, false);
      out.push_back('\n');
    }
    out += "# TYPE ";
    out += f.name;
    out.push_back(' ');
    out += TypeName(f.type);
    out.push_back('\n');
    for (const auto& s : f.series) {
      out += f.name;
      if (!f.label_names.empty()) {
        out.push_back('{');
        for (size_t i = 0; i < f.label_names.size(); ++i) {
          if (i) out.push_back(',');
          out += f.label_names[i];
          out += "=\"";
          // Names and values are paired by position. A series with fewer values than names gets
          // empty strings for the rest, so the line stays well formed.
          if (i < s.label_values.size()) AppendEscaped(out, s.label_values[i], true);
          out.push_back('"');
        }
        out.push_back('}');
      }
      out.push_back(' ');
      AppendValue(out, s.value);
      out.push_back('\n');
    }
  }
  return out;
}

void SortFamilies(std::vector<MetricFamily>& families) {
  std::sort(families.begin(), families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (auto& f : families) {
    // Values compare as text, so "10" comes before "9"; the aim is a steady order, not a numeric
    // one.
    std::sort(f.series.begin(), f.series.end(),
              [](const Series& a, const Series& b) { return a.label_values < b.label_values; });
  }
}

void CounterValue::Add(double v) {
  // Written as a negation so that NaN is refused along with zero and negative amounts. An
  // infinity, once added, would never leave the sum.
  if (!(v > 0) || std::isinf(v)) return;
  // Relaxed order is enough because the sum alone matters; no other data is published through it.
  v_.fetch_add(v, std::memory_order_relaxed);
}

Gauge::Gauge(Opts opts) : name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)), help_(std::move(opts.Help)) {}

void Gauge::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily f;
  f.name = name_;
  f.help = help_;
  f.type = MetricType::kGauge;
  f.series.push_back(Series{{}, Value()});
  out.push_back(std::move(f));
}

Status Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return Errorf("nil collector");
  const auto names = collector->Names();
  // All checks come before names_ and collectors_ change, so a refused collector leaves the
  // registry as it was.
  for (const auto& n : names) {
    if (!ValidMetricName(n)) return Errorf("{:?} is not a valid metric name", n);
  }
  {
    std::set<std::string> seen;
    for (const auto& l : collector->LabelNames()) {
      if (!ValidLabelName(l)) return Errorf("{:?} is not a valid label name", l);
      if (!seen.insert(l).second) return Errorf("duplicate label name {:?}", l);
    }
  }
  // Held from the name check through the insertion, so two threads cannot both register the same
  // name.
  std::lock_guard lock(mu_);
  for (const auto& n : names) {
    if (std::find(names_.begin(), names_.end(), n) != names_.end()) {
      return Errorf("duplicate metrics collector registration attempted: {}", n);
    }
  }
  names_.insert(names_.end(), names.begin(), names.end());
  collectors_.push_back(std::move(collector));
  return OkStatus();
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // Copying lets Collect, which may read files, run without holding up Register, and the shared
    // pointers keep the collectors alive meanwhile.
    collectors = collectors_;
  }
  std::vector<MetricFamily> out;
  for (const auto& c : collectors) c->Collect(out);
  // A family without series would otherwise be rendered as bare HELP and TYPE lines.
  std::erase_if(out, [](const MetricFamily& f) { return f.series.empty(); });
  SortFamilies(out);
  return out;
}

std::vector<MetricFamily> GatherAll(const std::vector<const Registry*>& registries) {
  std::vector<MetricFamily> out;
  std::set<std::string> seen;
  for (const auto* r : registries) {
    if (!r) continue;
    for (auto& f : r->Gather()) {
      // The first registry to bring a name wins; a later family of that name is dropped whole, its
      // series not merged.
      if (seen.insert(f.name).second) out.push_back(std::move(f));
    }
  }
  // Each registry's list was sorted only within itself, so the joined list needs sorting again.
  SortFamilies(out);
  return out;
}

}  // namespace ferrow::utils::prometheus
