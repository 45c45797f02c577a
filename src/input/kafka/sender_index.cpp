/*
 * Numbers keys in order of first use and maps each number to a sender by remainder. One table
 * under a reader-writer lock serves every caller in the process.
 */
#include "input/kafka/sender_index.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "log/log.h"

namespace ferrow::input::kafka {
namespace {

constexpr int64_t kKeysWarning = 100000;

struct Table {
  struct Hash {
    using is_transparent = void;
    // Hashing a string_view lets find run without building a std::string.
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::shared_mutex mu;
  std::unordered_map<std::string, int64_t, Hash, std::equal_to<>> ordinals;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

Result<int64_t> SenderIndex(std::string_view key, int64_t senders) {
  if (key.empty()) return Error{"kafka indexing key can not be empty"};
  if (senders < 1) senders = 1;
  Table& t = table();
  {
    std::shared_lock lock(t.mu);
    if (auto it = t.ordinals.find(key); it != t.ordinals.end()) return it->second % senders;
  }
  std::unique_lock lock(t.mu);
  // Another thread may have added the key between the two locks; try_emplace then keeps its
  // number. A new key gets the count of earlier keys: the third gets 2, which with 2 senders is
  // sender 0.
  auto [it, added] = t.ordinals.try_emplace(std::string(key), static_cast<int64_t>(t.ordinals.size()));
  if (added && it->second > kKeysWarning) log::Warnf("partitions is too many");
  return it->second % senders;
}

void ResetSenderIndex() {
  std::unique_lock lock(table().mu);
  table().ordinals.clear();
}

}  // namespace ferrow::input::kafka
