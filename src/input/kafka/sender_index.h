#pragma once
// The process-wide partition -> sender table of Kafka sources. Keys (a
// partition number as text) are numbered in the order they are first seen and
// keep their number for the life of the process; a source sends a key's
// records through sender (number mod its own send_thread_num), so records of
// one partition stay in order on one sender and partitions are spread evenly.

#include <cstdint>
#include <string_view>

#include "utils/result.h"

namespace ferrow::input::kafka {

// Errors: "kafka indexing key can not be empty". Logs "partitions is too
// many" (warning) for keys beyond the 100000th.
Result<int64_t> SenderIndex(std::string_view key, int64_t senders);

// Forgets every key (tests).
void ResetSenderIndex();

}  // namespace ferrow::input::kafka
