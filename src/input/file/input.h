#pragma once
// file::Input: the file source (type "file").
//
// A traversal thread lists the files matching `file_patterns` every traverse
// interval (processPath: glob, ignore patterns, archive suffixes, ordering)
// and opens each listed file once (statLogPath). Open files stay open: the
// same thread serves their readers in turns (never a thread per file),
// woken by a directory watcher (dir_watcher.h) whenever a followed file is
// written, so appended lines are read within moments, not at the next pass.
//
// A file is its inode plus the fingerprint of its first bytes
// (utils/files/fingerprint.h). A path whose file has another identity than
// the record its key names (a replaced file, a reused inode, a truncated
// file) is new content and is read from 0 under a fresh record; a file
// whose first bytes repeat a record of another path (a copytruncate copy, a
// file renamed while the agent was down) continues where that record was
// read. A followed file that is renamed or deleted is read to its end
// through its descriptor until it has been quiet for `drain_wait`, while the
// new file at its old path is read at once; its record moves with it.
// A completely read and delivered file may be removed (removal.h).
//
// Index keys: the real path ("fname", default) or "<device>_<inode>" ("inode",
// index_key.h) name the records in the latest map and the tracker; the key
// object each reader gets from the tracker (Bind) names its lines, so late
// ranges of old content never count for new content at the same key.
//
// Threads: "file-traverse" (passes, watching, all readers) and, with removal
// enabled, "file-remove". Close stops both and closes every open file.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "configurations/records.h"
#include "input/file/dir_watcher.h"
#include "input/file/index_key.h"
#include "input/file/reader_context.h"
#include "input/file/removal.h"
#include "input/file/reporting.h"
#include "input/file/settings.h"
#include "input/source.h"
#include "offset/meta.h"
#include "sync/cancel_token.h"
#include "utils/files/files.h"

namespace ferrow::input::file {

class ActiveInputReader;


inline constexpr int32_t StatusRunning = 4;

// Registers "file" in the source registry: sources built with `settings`,
// reporting to `reporting` (unset callbacks: the process-wide event bus).
void Register(Settings settings = {}, Reporting reporting = {});

// 32-bit FNV-1 of the key's bytes.
uint32_t Fnv1_32(std::string_view key);

class Input final : public input::Source {
 public:
  // Fails without meta, and for an `encoding` iconv does not know (the error names it).
  static Result<std::shared_ptr<Input>> New(std::shared_ptr<offset::Meta> meta,
                                            const configurations::DataSourceConfig& config,
                                            const Settings& settings = {}, Reporting reporting = {});
  ~Input() override;

  // --- input::Source
  bool Active() const override { return status_.load() == StatusRunning; }
  Status Close() override;
  std::any Meta() const override { return meta_; }
  std::string Name() const override;
  input::Queues ReadLine() override { return {context_->lines, context_->errors}; }
  Result<int64_t> SenderIndex(std::string_view key) override;
  std::string GetSource() const override;
  Status Start(const sync::CancelToken& token) override;
  std::string Type() const override { return "file"; }

  // One pass: lists the files, opens new ones and reads every open file as
  // far as it goes now. Returns false when the token fired during the pass.
  // (Start runs passes on the traversal thread; tools and tests may run one
  // directly, but not both.)
  bool statLogPath(const sync::CancelToken& token);
  // Reads every open file as far as it goes now; false when the token fired.
  bool serve(const sync::CancelToken& token);
  // Files open now (renamed or deleted ones still being read included).
  // Safe to ask from any thread while the traversal thread runs.
  size_t openFiles() const { return openFiles_.load(std::memory_order_relaxed); }
  // Files closed while idle and only remembered (see Settings::max_open_files).
  size_t dormantFiles() const { return dormantFiles_.load(std::memory_order_relaxed); }
  // The listing of one pass, in read order (every pattern listed).
  std::vector<utils::files::Job> processPath();

 private:
  Input(std::shared_ptr<offset::Meta> meta, const configurations::DataSourceConfig& config, const Settings& settings,
        Reporting reporting, bufio::Encoding encoding);

  struct Followed;
  void runTraverse(sync::CancelToken token);
  // The listing of the patterns `list` marks; `reused` matches counted for
  // the others (their last listing).
  std::vector<utils::files::Job> listPatterns(const std::vector<bool>& list, size_t reused);
  // Which patterns this pass lists: those whose directory may have changed.
  std::vector<bool> chooseListings();
  // Events not looked at yet (a pass run directly): applied now.
  void drainEvents(const sync::CancelToken& token);
  // Looks at one listed (or reappeared) path: opens it when no reader has its file.
  void examine(const std::string& path, const struct stat& info, const sync::CancelToken& token);
  void openPath(const std::string& path, const sync::CancelToken& token);
  // Whether a new file of `size` bytes must wait before it is opened (see Settling).
  bool unsettled(const std::string& path, int64_t size);
  // Opens settling files whose wait is over.
  void openSettled(const sync::CancelToken& token);
  // Drops latest-map entries of files gone longer than gone_retention.
  void pruneGone();
  // Whether a followed file still is at its path; if not it is drained from now on.
  void checkPlace(Followed& f, const sync::CancelToken& token, bool open_successor = true);
  // After a read found nothing new: truncation and a longer fingerprint.
  void checkTruncation(Followed& f, bool content);
  void applyEvents(bool everything, const sync::CancelToken& token);
  void closeDrained(bool all);
  // Beyond max_open_files: closes the files idle longest (dormant_).
  void suspendIdle();
  // `path` holds a dormant file: whether it is unchanged (nothing to do).
  // Otherwise the dormant entry is let go and the file is opened as any other.
  bool dormantUnchanged(const std::string& path, const struct stat& info, const sync::CancelToken& token);
  // The dormant file of `path` is no longer there. Renamed within its
  // directory: its record and read position move to the new name (as for a
  // followed file); otherwise its record is let go as for a removed file.
  void leaveDormant(const std::string& path, const sync::CancelToken& token);
  void forget(Followed& f);
  std::chrono::steady_clock::time_point nextDrainDeadline() const;
  std::chrono::nanoseconds traverseInterval() const;
  // Sends an error on the error queue, waiting until the runner takes it.
  void sendError(const Error& err, const sync::CancelToken& token);

  std::string runnerName_;
  std::shared_ptr<offset::Meta> meta_;
  configurations::DataSourceConfig fileconf_;
  Settings settings_;
  std::shared_ptr<const ReaderContext> context_;
  std::atomic<int32_t> status_{0};
  mutable std::mutex mu_;  // guards currentFile_ and passToken_
  std::string currentFile_;
  std::vector<std::string> tailFilePatterns_;
  std::vector<std::string> ignoreTailFilePatterns_;
  std::string order_;
  std::string orderBy_;
  IndexGenerator offsetKeyGenFn_;
  Remover remover_;

  // Open files (used by one thread: the traversal thread, or a caller of statLogPath).
  std::vector<std::unique_ptr<Followed>> followers_;
  std::atomic<size_t> openFiles_{0};  // followers_.size(), for other threads
  std::atomic<size_t> dormantFiles_{0};  // dormant_.size(), for other threads
  std::unordered_map<std::string, Followed*> byPath_;  // files still at their path
  std::map<std::pair<dev_t, ino_t>, Followed*> byInode_;
  // New files too short to tell whether they copy a tracked one: size and
  // since when it has not changed.
  struct Settling {
    int64_t size = 0;
    std::chrono::steady_clock::time_point since;
  };
  std::unordered_map<std::string, Settling> settling_;
  // Closed files read to their end (suspendIdle), by path: what they were
  // when closed. A pass that finds one unchanged does nothing else.
  struct Dormant {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    uint64_t listed = 0;  // the pass that last listed it
  };
  std::unordered_map<std::string, Dormant> dormant_;
  uint64_t passes_ = 0;  // dormant entries not listed by the last pass are forgotten
  size_t maxOpen_ = 0;
  std::unordered_set<std::string> vacated_;
  // Latest-map keys whose file is gone, since when (pruned after gone_retention).
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> goneSince_;
  std::chrono::steady_clock::time_point nextPrune_{};  // paths a followed file left: a successor is opened at once
  std::unique_ptr<DirWatcher> watcher_;
  std::vector<DirWatcher::Event> events_;
  // What the last listing of each pattern (in configured order) saw of its
  // directory. A pattern with wild cards in its last element only lists one
  // directory; while that directory stays as it was (see
  // Settings::full_listing_every) its files are the ones known already and
  // the pass does not list it again.
  struct PatternState {
    bool eligible = false;  // one directory, wild cards in the last element only
    bool listed = false;    // a listing saw the directory
    bool watched = false;   // inotify watched the directory when that listing began
    std::string dir;        // the directory as the pattern names it
    std::string real;       // its real path then
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    uint64_t lost = 0;   // lostEvents_ then
    uint64_t pass = 0;   // passes_ then
    size_t matches = 0;  // files listed
  };
  std::vector<PatternState> patterns_;
  // Real directories where something happened that only a listing sees
  // (names came or went, an unknown file was written, a listed file was not
  // taken up): their patterns are listed by the next pass.
  std::unordered_set<std::string> dirtyDirs_;
  uint64_t lostEvents_ = 0;  // waits that lost events (or polled)

  sync::CancelToken stop_;       // Close and destruction
  sync::CancelToken passToken_;  // the runner's token joined with stop_
  std::thread traverse_;
};

}  // namespace ferrow::input::file
