/*
 * Keeps a locked map from type name to constructor and builds sources through it. NewInputInstance
 * loads the offset meta first and passes it to NewInput, which looks up the constructor and calls
 * it.
 */
#include "input/source.h"

#include <map>
#include <mutex>

#include "log/log.h"

namespace ferrow::input {

namespace {
// A function-local static is built on first use, so registration does not depend on the
// initialisation order of other files.
std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, Constructor, std::less<>>& Registry() {
  static std::map<std::string, Constructor, std::less<>> r;
  return r;
}
}  // namespace

void RegisterSource(const std::string& type, Constructor ctor) {
  std::lock_guard lock(RegistryMu());
  // Registering a type again replaces its constructor.
  Registry()[type] = std::move(ctor);
}

Constructor LookupSource(const std::string& type) {
  std::lock_guard lock(RegistryMu());
  auto it = Registry().find(type);
  // Returns a copy, so the constructor later runs without the registry lock held.
  return it == Registry().end() ? Constructor() : it->second;
}

Result<SourcePtr> NewInputInstance(const configurations::DataSourceConfig& config, const std::string& source_type,
                                   const std::string& index_type, const std::string& meta_base_dir) {
  auto meta = offset::LoadOffset(config, index_type, meta_base_dir);
  if (!meta) {
    log::Warnf("NewInputInstance failed: failed to load meta");
    return Error{"load offset meta is empty"};
  }
  return NewInput(config, std::move(meta), source_type);
}

Result<SourcePtr> NewInput(const configurations::DataSourceConfig& config, std::shared_ptr<offset::Meta> meta,
                           const std::string& source_type) {
  auto ctor = LookupSource(source_type);
  // An unknown type yields an empty std::function, and calling that would throw.
  if (!ctor) return Errorf("reader type unsupported: {}", source_type);
  return ctor(std::move(meta), config);
}

}  // namespace ferrow::input
