#pragma once
// The librdkafka settings of a Kafka source, assembled from its data-source
// record without touching the network (so every mapping can be checked).

#include <string>
#include <utility>
#include <vector>

#include "configurations/records.h"
#include "utils/result.h"

namespace ferrow::input::kafka {

struct ClientConfig {
  std::vector<std::string> topics;
  // librdkafka properties in the order they are set.
  std::vector<std::pair<std::string, std::string>> properties;

  // The value of a property, or nullptr.
  const std::string* Get(const std::string& key) const;
};

// Errors: "kafka topic is necessary; give [%s]", "unsupported auto reset
// offset:%s", "unsupported protocol:%s".
Result<ClientConfig> BuildClientConfig(const configurations::DataSourceConfig& cfg);

}  // namespace ferrow::input::kafka
