#pragma once
// The Kafka half of `progress`: per partition of a Kafka source's topic, the
// group's committed offset, the high watermark, the lag, and the member that
// holds the partition, as an aligned table on `out`.

#include <chrono>
#include <cstdio>

#include "configurations/records.h"

namespace ferrow::ctrl::tools {

struct KafkaProgressSettings {
  // Connecting and reading the topic's metadata and watermarks.
  std::chrono::milliseconds connect_timeout{10000};
  // The committed offsets (the admin request's own time limit).
  std::chrono::milliseconds offsets_timeout{15000};
  // The group's description (member client ids and hosts). Some clusters
  // never answer it, and the handle that asked may then never be destroyed,
  // so it runs on its own handle and thread and is abandoned after this.
  std::chrono::milliseconds describe_timeout{5000};
};

void kafkaProgress(const configurations::DataSourceConfig& ds, std::FILE* out,
                   const KafkaProgressSettings& settings = {});

}  // namespace ferrow::ctrl::tools
