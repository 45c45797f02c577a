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
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include <string>

#include "offset/result.h"
#include "sync/cancel_token.h"
#include "utils/files/fingerprint.h"

namespace ferrow::offset {

// What the tracker holds for the file a key names now (Identify).
struct RecordInfo {
  bool found = false;
  std::string inode;                      // "<device>_<inode>" as recorded ("" unknown)
  utils::files::Fingerprint fingerprint;  // unknown for records of older offset files
  int64_t latest = 0;                     // end of the delivered prefix
};

// A record whose content a file repeats (FindCopy): reading continues at
// `position` (the delivered prefix or, when a reader of this run got further,
// its read position).
struct CopyMatch {
  bool found = false;
  int64_t position = 0;
  std::string fname;  // the path the record was last seen at
  std::shared_ptr<const void> origin;  // the record itself, for ContinueCopy
};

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

  // --- File lifecycle (file readers). A tracker without records of files
  // answers as if it knew nothing; Bind then only makes the key object.

  // The record `key` names now.
  virtual RecordInfo Identify(std::string_view /*key*/) { return {}; }
  // The record, other than the one of `key`, whose fingerprint the file
  // `inode` starts with: a copy, or the same file renamed. `prefix_hash`
  // gives the fingerprint hash of the file's first `len` bytes (none when the
  // file is shorter). Fingerprints of fewer than kCopyMatchBytes never match.
  using PrefixHash = std::function<std::optional<uint64_t>(int64_t len)>;
  virtual CopyMatch FindCopy(const PrefixHash& /*prefix_hash*/, std::string_view /*key*/,
                             std::string_view /*inode*/) {
    return {};
  }
  // A reader starts on the file at `path` (index key `key`). With `fresh` the
  // file is new content: the record `key` named so far is retired (kept for
  // ranges still on their way and for copies, no longer written) and a new
  // one starts. Otherwise the record of `key` is used (made when missing).
  // The returned key object names the reader's lines: their ranges reach this
  // record whatever `key` names later.
  virtual IndexKey Bind(std::string_view key, std::string_view /*path*/, std::string_view /*inode*/,
                        const utils::files::Fingerprint& /*fp*/, int64_t /*size*/, bool /*fresh*/) {
    return MakeIndexKey(key);
  }
  // How far the bound reader got; `fp` (optional) a longer fingerprint of its file.
  virtual void SetReadPosition(const IndexKey& /*bound*/, int64_t /*position*/,
                               const utils::files::Fingerprint* /*fp*/ = nullptr) {}
  // The bound file was renamed: its record now lives under `new_key` at
  // `new_path`. With an empty `new_path` it was deleted: its record is no
  // longer written (ranges on their way still reach it).
  virtual void Moved(const IndexKey& /*bound*/, std::string_view /*new_key*/, std::string_view /*new_path*/) {}
  // The bound file repeats `copy`'s record up to copy.position: that part
  // counts as delivered once the original's ranges are, whenever they arrive.
  virtual void ContinueCopy(const IndexKey& /*bound*/, const CopyMatch& /*copy*/) {}
  // The bound file was truncated: its record is retired as by a fresh Bind.
  virtual void Retire(const IndexKey& /*bound*/) {}
  // End of the delivered prefix of the file `key` names (0 when untracked).
  virtual int64_t Committed(std::string_view /*key*/) { return 0; }
};

// Fingerprints shorter than this do not identify a copy.
inline constexpr int64_t kCopyMatchBytes = 256;

}  // namespace ferrow::offset
