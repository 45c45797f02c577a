/*
 * Keeps the last End given for each topic and Start in memory, behind a shared mutex: updates and
 * resets lock it exclusively, snapshots share it. Resetting an unknown topic changes nothing.
 */
#include "offset/kafkaoffset/kafka_offset.h"

#include <mutex>

#include "offset/meta.h"

namespace ferrow::offset::kafkaoffset {

void KafkaOffset::ResetOffset(std::string_view topic) {
  std::unique_lock lock(mu_);
  if (auto it = offsetmap_.find(topic); it != offsetmap_.end()) offsetmap_.erase(it);
}

void KafkaOffset::UpdateOffsetRecords(std::span<const Offset> ranges) {
  std::unique_lock lock(mu_);
  for (const auto& r : ranges) {
    auto it = offsetmap_.find(r.name());
    if (it == offsetmap_.end()) it = offsetmap_.emplace(std::string(r.name()), std::map<int64_t, int64_t>{}).first;
    it->second[r.Start] = r.End;
  }
}

// Returns a copy, so the caller can walk it without the lock while updates continue.
std::map<std::string, std::map<int64_t, int64_t>, std::less<>> KafkaOffset::Snapshot() const {
  std::shared_lock lock(mu_);
  return offsetmap_;
}

void Register() {
  RegisterLoader("kafka", [](Meta&, const configurations::DataSourceConfig&, const std::string&) {
    return std::make_shared<KafkaOffset>();
  });
}

}  // namespace ferrow::offset::kafkaoffset
