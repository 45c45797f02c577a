#pragma once
// The records that carry a line from an input to the offset tracker.
//
// Result: one line of a file (kFile) or one Kafka record (kKafka) as read: the
// raw bytes plus where they came from. Offset: the source range derived from a
// Result; senders collect one per delivered line and hand them to the tracker.
//
// The index key of a file (or the topic name) is shared by all of its lines
// through an IndexKey, so neither record allocates per line.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/bytes.h"

namespace ferrow::offset {

using IndexKey = std::shared_ptr<const std::string>;
inline IndexKey MakeIndexKey(std::string_view key) { return std::make_shared<const std::string>(key); }
inline std::string_view KeyView(const IndexKey& key) { return key ? std::string_view(*key) : std::string_view(); }

enum : uint8_t { kFileResult = 0, kKafkaResult = 1 };

struct Offset {
  int64_t Start = 0;  // file: first byte; Kafka: partition
  int64_t End = 0;    // file: one past the last byte; Kafka: record offset
  IndexKey Name;      // file index key or topic
  bool Invalid = false;  // the line was dropped, not delivered
  int32_t Temp = 0;   // Kafka: leader epoch

  std::string_view name() const { return KeyView(Name); }
  void Reset() {
    Start = 0;
    End = 0;
    Name.reset();
  }
};

struct Result {
  uint8_t Type = kFileResult;
  Bytes Content;        // the line as read (terminator included) or the record value
  IndexKey Index;       // file index key or topic
  int32_t Partition = 0;
  int64_t Offset = 0;   // file: position of the line's first byte; Kafka: record offset
  int64_t Size = 0;     // file: bytes of the file the line took; Kafka: leader epoch

  offset::Offset GetOffset() const {
    offset::Offset o;
    if (Type == kFileResult) {
      o.Start = Offset;
      o.End = Offset + Size;
      o.Name = Index;
    } else if (Type == kKafkaResult) {
      o.Name = Index;
      o.Start = Partition;
      o.End = Offset;
      o.Temp = static_cast<int32_t>(Size);
    }
    return o;
  }
};

}  // namespace ferrow::offset
