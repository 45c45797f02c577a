/*
 * Keeps a table of makers by name and builds a line chain from it. RegisterAll must have run
 * before Wrapper, which maps the data type to names, looks up each maker and calls it in pipe
 * order. The first failure ends the build and drops the steps already made.
 */
#include "middleware/middleware.h"

#include <map>
#include <mutex>

#include "configurations/records.h"
#include "log/log.h"
#include "middleware/filter/filter.h"
#include "middleware/maxbytes/maxbytes.h"
#include "middleware/qv/qv.h"
#include "middleware/sensor/sensor.h"

namespace ferrow::middleware {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Maker, std::less<>> makers;
};

// Created on first use, so registration does not depend on the order in which static objects are
// initialized.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void RegisterMaker(std::string_view name, Maker maker) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Registering a name again replaces the earlier maker, so repeating RegisterAll does no harm.
  r.makers.insert_or_assign(std::string(name), std::move(maker));
}

void RegisterAll() {
  maxbytes::Register();
  filter::Register();
  qv::Register();
  sensor::Register();
}

std::vector<std::string> PipeFor(std::string_view data_type) {
  // Order matters: "filter" comes last and tests the content the earlier steps leave behind.
  if (data_type == "qv") return {"maxbytes", "qv", "filter"};
  if (data_type == "sensor") return {"maxbytes", "sensor", "filter"};
  return {};
}

Result<std::unique_ptr<MiddleWrapper>> Wrapper(const configurations::DataSourceConfig& cfg,
                                               SenderIndexFn sender_index) {
  const auto names = PipeFor(cfg.data_type);
  if (names.empty()) return Errorf("dataType [{}] not found", cfg.data_type);
  log::Debugf("middle pipe is [{}]", cfg.data_type);

  std::vector<std::unique_ptr<Middleware>> mids;
  for (const auto& name : names) {
    Maker maker;
    {
      auto& r = registry();
      std::lock_guard lock(r.mu);
      auto it = r.makers.find(name);
      if (it == r.makers.end()) return Errorf("'{}' middleware not found", name);
      // Copied so that the lock is released before the maker runs; a maker may then use the
      // registry itself without deadlock.
      maker = it->second;
    }
    auto mid = maker(cfg, sender_index);
    if (!mid) return Errorf("'{}' middleware init failed: {}", name, mid.error());
    mids.push_back(std::move(*mid));
  }
  return std::make_unique<MiddleWrapper>(std::move(mids));
}

}  // namespace ferrow::middleware
