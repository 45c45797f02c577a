#include <gtest/gtest.h>

#include "configurations/records.h"

namespace ferrow::configurations {
namespace {

// Shared groups are read on the level of the record that holds them.
TEST(RecordsTest, SharedGroupsSitOnTheContainingRecord) {
  DataSourceConfig ds;
  ds.batch = 5;
  ds.file_patterns = {"/a/*.log"};
  ds.rebalance_timeout = 7;
  const OutputConfigs& out = ds;
  EXPECT_EQ(out.batch, 5);
  EXPECT_EQ(static_cast<const FilesConfig&>(ds).file_patterns.size(), 1u);
  EXPECT_EQ(static_cast<const KafkaConfig&>(ds).rebalance_timeout, 7);
}

}  // namespace
}  // namespace ferrow::configurations
