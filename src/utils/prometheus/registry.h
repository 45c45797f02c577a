#pragma once
// A small Prometheus metrics registry: gauges, gauge vectors, counter vectors,
// a process collector and the text exposition format (version 0.0.4).
//
//   auto reqs = std::make_shared<CounterVec>(Opts{"ns", "", "requests", "requests served"},
//                                            std::vector<std::string>{"appid"});
//   Registry reg;
//   if (auto st = reg.Register(reqs); !st) ...;   // duplicate or invalid names fail
//   reqs->WithLabelValues({"a1"})->Add(10);       // atomic; no lock once the child exists
//   std::string text = reg.Expose();              // "# HELP ...\n# TYPE ...\nns_requests{appid=\"a1\"} 10\n"
//
// Values are atomic doubles, so updating is safe from any thread while another
// gathers. Families come out sorted by name and series by label values; a
// vector without series is left out, as the Prometheus clients do.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace ferrow::utils::prometheus {

// Content type of the text exposition format.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { kCounter, kGauge, kUntyped };
std::string_view TypeName(MetricType type);

struct Opts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
};

// namespace_subsystem_name, leaving out the empty parts.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

struct Series {
  std::vector<std::string> label_values;  // parallel to MetricFamily::label_names
  double value = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<std::string> label_names;
  std::vector<Series> series;
};

// Renders families in the text exposition format, in the order given.
std::string RenderText(const std::vector<MetricFamily>& families);
// Sorts families by name and each family's series by label values.
void SortFamilies(std::vector<MetricFamily>& families);

class Collector {
 public:
  virtual ~Collector() = default;
  // Family names this collector produces (checked for clashes on registration).
  virtual std::vector<std::string> Names() const = 0;
  // Label names of each family (same order as Names), checked on registration.
  virtual std::vector<std::string> LabelNames() const { return {}; }
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

// One atomic value: the child of a gauge vector, or a plain gauge.
class GaugeValue {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double v) { v_.fetch_add(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// A counter only grows: negative or non-finite additions are ignored.
class CounterValue {
 public:
  void Add(double v);
  void Inc() { Add(1); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Gauge : public Collector, public GaugeValue {
 public:
  explicit Gauge(Opts opts);
  const std::string& Name() const { return name_; }
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::string name_;
  std::string help_;
};

// A family of values told apart by label values. Children are created on first
// use and live until Delete or as long as the vector; their addresses never change.
template <typename Child, MetricType kType>
class Vec : public Collector {
 public:
  Vec(Opts opts, std::vector<std::string> label_names)
      : name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)),
        help_(std::move(opts.Help)),
        label_names_(std::move(label_names)) {}

  const std::string& Name() const { return name_; }
  const std::vector<std::string>& Labels() const { return label_names_; }

  // The child for these label values (one per label name, in order); nullptr
  // when the number of values does not match the label names.
  Child* WithLabelValues(const std::vector<std::string_view>& values) {
    if (values.size() != label_names_.size()) return nullptr;
    std::string key = Key(values);
    {
      std::shared_lock lock(mu_);
      auto it = children_.find(key);
      if (it != children_.end()) return it->second.child.get();
    }
    std::unique_lock lock(mu_);
    auto& entry = children_[key];
    if (!entry.child) {
      entry.values.assign(values.begin(), values.end());
      entry.child = std::make_unique<Child>();
    }
    return entry.child.get();
  }

  // The existing child for these label values, or nullptr (creates nothing).
  const Child* Find(const std::vector<std::string_view>& values) const {
    if (values.size() != label_names_.size()) return nullptr;
    std::shared_lock lock(mu_);
    auto it = children_.find(Key(values));
    return it == children_.end() ? nullptr : it->second.child.get();
  }

  size_t Size() const {
    std::shared_lock lock(mu_);
    return children_.size();
  }

  // Removes the series of these label values; false when there was none.
  // A later WithLabelValues makes a fresh one.
  bool Delete(const std::vector<std::string_view>& values) {
    if (values.size() != label_names_.size()) return false;
    std::unique_lock lock(mu_);
    return children_.erase(Key(values)) > 0;
  }

  std::vector<std::string> Names() const override { return {name_}; }
  std::vector<std::string> LabelNames() const override { return label_names_; }

  void Collect(std::vector<MetricFamily>& out) const override {
    MetricFamily f;
    f.name = name_;
    f.help = help_;
    f.type = kType;
    f.label_names = label_names_;
    std::shared_lock lock(mu_);
    f.series.reserve(children_.size());
    for (const auto& [key, entry] : children_) f.series.push_back(Series{entry.values, entry.child->Value()});
    lock.unlock();
    out.push_back(std::move(f));
  }

 private:
  struct Entry {
    std::vector<std::string> values;
    std::unique_ptr<Child> child;
  };

  static std::string Key(const std::vector<std::string_view>& values) {
    std::string key;
    for (auto v : values) {
      key.append(v);
      key.push_back('\0');
    }
    return key;
  }

  std::string name_;
  std::string help_;
  std::vector<std::string> label_names_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> children_;
};

using GaugeVec = Vec<GaugeValue, MetricType::kGauge>;
using CounterVec = Vec<CounterValue, MetricType::kCounter>;

class Registry {
 public:
  // Adds a collector. Fails for an invalid metric or label name, or a name
  // another registered collector already produces.
  Status Register(std::shared_ptr<Collector> collector);
  // Every registered family, sorted; families without series are left out.
  std::vector<MetricFamily> Gather() const;
  // Gather rendered in the text exposition format.
  std::string Expose() const { return RenderText(Gather()); }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::string> names_;
};

// Gathers several registries into one sorted list (a name found in more than
// one keeps its first occurrence).
std::vector<MetricFamily> GatherAll(const std::vector<const Registry*>& registries);

}  // namespace ferrow::utils::prometheus
