#pragma once
// offset::Wrapper: the offset tracker of one runner.
//
// Senders hand over the byte ranges of delivered (or deliberately dropped)
// lines; the tracker merges them per file into the end of the contiguous
// delivered prefix ("Latest") and persists them. File readers ask it which
// ranges to skip after a restart; file discovery reports sizes and forgets
// truncated files. Implementations are safe to call from any thread.
//
// The six operations, in slot order:
//   EventBus             the long-running loop (periodic export and house-keeping);
//                        returns after `token` is cancelled, once the files are quiet
//                        and the final state is written.
//   ExportOffsetsMap     persist the state now.
//   ReadInitOffset       restart skip: asked by a reader after every line while it
//                        is in its restart phase.
//   ResetOffset          forget everything recorded for one file.
//   UpdateFileSize       record a file's current size.
//   UpdateOffsetRecords  hand over a whole batch's ranges in one call; returns once
//                        they are recorded (never waits for disk I/O).
//
// Keys. `key` is the file's index key: its real path with file_identify_type
// "fname" (the default), its "<device>_<inode>" identity with "inode". With
// "inode", discovery passes the file's current real path to UpdateFileSize on
// every pass, so the tracker knows where each identity lives now (a file renamed
// by rotation keeps its progress; a new file at the old path starts at 0).

#include <cstdint>
#include <span>
#include <string_view>

#include "offset/result.h"
#include "sync/cancel_token.h"

namespace ferrow::offset {

// Answer of ReadInitOffset: the highest delivered end of the file and the
// position to continue reading from. Skip < 1, or CurrentMax below the reader's
// position, ends the reader's restart phase.
struct InitOffset {
  int64_t CurrentMax = 0;
  int64_t Skip = 0;
};

class Wrapper {
 public:
  virtual ~Wrapper() = default;

  virtual void EventBus(const sync::CancelToken& token) = 0;
  virtual void ExportOffsetsMap() = 0;
  // `position`: the reader's offset after the line it just offered.
  virtual InitOffset ReadInitOffset(int64_t position, std::string_view key) = 0;
  virtual void ResetOffset(std::string_view key) = 0;
  // `path` is optional with "fname" keys; with "inode" keys pass the current real path.
  virtual void UpdateFileSize(int64_t size, std::string_view key, std::string_view path = {}) = 0;
  // Ranges name their file through Offset::Name (the index key). The span is only
  // read during the call; the caller may reuse its vector afterwards.
  virtual void UpdateOffsetRecords(std::span<const Offset> ranges) = 0;
};

}  // namespace ferrow::offset
