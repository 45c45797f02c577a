#pragma once
// kafkaoffset::KafkaOffset: the offset::Wrapper registered as the loader
// "kafka". A Kafka source keeps its positions in its consumer group (see
// offset::KafkaMeta), so this tracker only remembers the ranges it is given;
// it writes no file and commits nothing.

#include <map>
#include <shared_mutex>
#include <string>

#include "offset/wrapper.h"

namespace ferrow::offset::kafkaoffset {

class KafkaOffset : public Wrapper {
 public:
  void EventBus(const sync::CancelToken&) override {}
  void ExportOffsetsMap() override {}
  InitOffset ReadInitOffset(int64_t, std::string_view) override { return {}; }
  void ResetOffset(std::string_view topic) override;
  void UpdateFileSize(int64_t, std::string_view, std::string_view = {}) override {}
  void UpdateOffsetRecords(std::span<const Offset> ranges) override;

  // topic -> partition -> offset
  std::map<std::string, std::map<int64_t, int64_t>, std::less<>> Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<int64_t, int64_t>, std::less<>> offsetmap_;
};

// Registers "kafka" in the offset loader registry.
void Register();

}  // namespace ferrow::offset::kafkaoffset
