/*
 * Keeps one process-wide map from output type to builder, guarded by a mutex that registration and
 * lookups share.
 */
#include "output/output.h"

#include <map>
#include <mutex>

namespace ferrow::output {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Builder, std::less<>> builders;
};

// The local static is constructed on first use, so it exists before any caller can touch it.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void RegisterOutput(std::string type, Builder builder) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.builders[std::move(type)] = std::move(builder);
}

bool HasOutput(std::string_view type) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.builders.find(type) != r.builders.end();
}

Result<OutputPtr> NewOutput(const configurations::DataSourceConfig& cfg, std::string_view name) {
  // The builder is copied out so that it runs without the lock and may itself use the registry.
  Builder builder;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.builders.find("http");
    if (it == r.builders.end()) return Error{"output type undefined"};
    builder = it->second;
  }
  return builder(cfg, name);
}

}  // namespace ferrow::output
