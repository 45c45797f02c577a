/*
 * Keeps one process-wide, mutex-guarded map from data type to maker; a lookup copies the maker out
 * under the lock, so the caller runs it after the lock is released.
 */
#include "output/http/api_out.h"

#include <map>
#include <mutex>

namespace ferrow::output::http {
namespace {

struct Registry {
  std::mutex mu;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, APIOutMaker, std::less<>> makers;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void RegisterAPIOut(std::string data_type, APIOutMaker maker) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.makers.try_emplace(std::move(data_type), std::move(maker));
}

APIOutMaker FindAPIOut(std::string_view data_type) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.makers.find(data_type);
  return it == r.makers.end() ? APIOutMaker() : it->second;
}

}  // namespace ferrow::output::http
