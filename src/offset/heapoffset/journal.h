#pragma once
// heapoffset::Journal: the delivered ranges handed over since the last
// offset file, appended to "offset.journal" beside "offset.json".
//
// The offset file is written every export period; a process killed in
// between would forget what was delivered since. The journal keeps it: every
// hand-over appends one record with a single write() (no fsync: the page cache
// survives the process), and a restart replays the journal on top of the
// offset file. After each offset file written, the journal starts again
// (temporary file, fsync, rename), keeping the records that came after the
// state that file holds.
//
// File: a sequence of frames [u32 length][u32 crc32 of the payload][payload],
// little-endian. The first payload is the header: the offset file path and the
// index type the journal belongs to and the hash of the offset file content
// it follows (a journal that does not follow the offset file found at start
// is ignored). Later payloads are events about records (one tracked file
// each), named by a serial that is unique within one session (a 'S' frame
// starts a new one):
//   'R'  ranges delivered: runs of (serial, fname, inode, n, n x (start, length))
//   'X'  the record is no longer tracked (retired, reset, removed)
//   'M'  the record moved to another path
//   'F'  the record's fingerprint (the identity of its file's first bytes),
//        so that a record made since the offset file is not taken for
//        another content of its path after a restart
// A frame that is cut short or fails its checksum ends the replay (a torn
// tail after a crash): the frames before it count.
//
// Thread-safe: Append may be called from any thread; Mark, Prepare and Commit are
// called by the one export at a time.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace ferrow::heapoffset {

struct Range;

// "offset.journal" in the directory of the offset file.
std::string JournalPathFor(const std::string& offset_file_path);

// Builds one record (several runs) for Append; reused between hand-overs.
class JournalRecord {
 public:
  void Clear();
  bool empty() const { return runs_ == 0; }
  // A run of ranges of one record; adjacent ranges are merged as they come.
  void BeginRun(uint64_t serial, std::string_view fname, std::string_view inode);
  void AddRange(int64_t start, int64_t end);
  void EndRun();
  // The framed bytes (valid until the next Clear).
  std::string_view Framed();

  // Events other than ranges.
  static std::string Retired(uint64_t serial, std::string_view fname, std::string_view inode);
  static std::string Moved(uint64_t serial, std::string_view fname, std::string_view inode,
                           std::string_view new_fname);
  static std::string Fingerprinted(uint64_t serial, std::string_view fname, std::string_view inode,
                                   std::string_view fingerprint);

 private:
  std::string buf_;   // frame header space, then the payload
  size_t runs_ = 0;
  size_t countAt_ = 0;  // where the current run's range count goes
  std::vector<std::pair<int64_t, int64_t>> run_;
};

// A decoded event (views into the journal's bytes).
struct JournalEvent {
  enum Kind : char { kSession = 'S', kRanges = 'R', kRetired = 'X', kMoved = 'M', kFingerprint = 'F' } kind = kSession;
  uint64_t serial = 0;
  std::string_view fname;
  std::string_view inode;
  std::string_view new_fname;                     // kMoved
  std::string_view fingerprint;                   // kFingerprint: utils::files::Fingerprint::Text()
  std::vector<std::pair<int64_t, int64_t>> ranges;  // kRanges: [start, end)
};

struct JournalHeader {
  std::optional<uint64_t> base;  // hash of the offset file content; none: there was no offset file
  std::string index_type;
  std::string offset_file;
};

// What a replay found.
struct JournalReplay {
  bool present = false;      // a journal file was there
  bool usable = false;       // its header matched
  std::string why;           // why it was not usable
  size_t frames = 0;         // event frames applied
  size_t torn_bytes = 0;     // bytes after the last good frame
  std::string records;       // the good event frames, to carry over into the new journal
};

class Journal {
 public:
  // Failures (a journal that cannot be written) are reported through `alert`
  // once per failure streak; the tracker goes on without the journal until a
  // later Commit succeeds.
  Journal(std::string path, std::string offset_file, std::string index_type,
          std::function<void(const std::string&)> alert);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Reads the journal at start: the header must name `offset_file` and
  // `index_type` and follow one of the offset file contents in `follows`
  // (hashes; none: no offset file): the offset file found or the one it
  // replaced (a process that died between writing the offset file and
  // starting the next journal: the journal's ranges are in the newer file or
  // came after it). Calls `apply` for every event frame in order.
  static JournalReplay Replay(const std::string& path, const std::string& offset_file, const std::string& index_type,
                              const std::vector<std::optional<uint64_t>>& follows,
                              const std::function<void(const JournalEvent&)>& apply);

  // Starts the journal of this run: a header following `base`, the replayed
  // `carried` frames, a new session. False (and alerted) on failure.
  bool Open(std::optional<uint64_t> base, std::string_view carried);

  // Appends one framed record with one write(); a failure disables the
  // journal (alert) until the next successful Commit.
  void Append(std::string_view framed);

  // The journal's end: records appended from here on may be missing from an
  // offset file whose content is taken after this call.
  int64_t Mark();
  // The restart after an export, in two steps around the offset file's write
  // (so that little happens between the two renames): Prepare writes and
  // syncs the new journal's head for the content hashed `base`; once that
  // content is the offset file, Commit adds the records appended since `mark`
  // and puts the new journal in place. An unused preparation is discarded.
  class Next {
   public:
    Next() = default;
    Next(Next&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_), err_(std::move(o.err_)) {}
    Next& operator=(Next&&) = delete;
    ~Next();

   private:
    friend class Journal;
    int fd_ = -1;
    int64_t size_ = 0;
    std::string err_;
  };
  Next Prepare(std::optional<uint64_t> base, std::string_view carried = {});
  bool Commit(Next next, int64_t mark);

  bool Healthy();
  const std::string& path() const { return path_; }

 private:
  void failLocked(const std::string& what);

  std::string path_;
  std::string offsetFile_;
  std::string indexType_;
  std::function<void(const std::string&)> alert_;

  std::mutex mu_;
  int fd_ = -1;
  int64_t end_ = 0;     // bytes in the current file
  bool failed_ = false;
};

}  // namespace ferrow::heapoffset
