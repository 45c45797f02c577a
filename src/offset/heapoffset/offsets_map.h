#pragma once
// heapoffset::OffsetsMap: the offset tracker (offset::Wrapper) of a file source.
//
// Holds one heapoffset::Wrapper per tracked file, keyed by the file's index
// key; creates it when the first delivered range of the file arrives, tells
// restarted readers which ranges to skip, notices deleted and quiet files,
// and persists everything to the runner's offset file (offset/offset_file.h)
// every export period and once more, after its files went quiet, when the
// loop is cancelled. Where a file lives now is FileLocator's business
// (file_identify_type "inode": records follow renamed files).
//
// Threads: EventBus runs in the runner's "offset-export" task and counts as a
// running exporter (offset/exporters.h) until its final export. It starts one
// "offset-check" thread per map that runs the merge tick and the closed-file
// check until the map is destroyed. Senders call UpdateOffsetRecords from any
// thread.
//
// Registered as the offset loader "file" by Register().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include "configurations/records.h"
#include "offset/heapoffset/file_locator.h"
#include "offset/heapoffset/journal.h"
#include "offset/meta.h"
#include "offset/wrapper.h"
#include "sync/cancel_token.h"

namespace ferrow::heapoffset {

class Wrapper;

// Defaults are the production values; tests use milliseconds.
struct Settings {
  std::chrono::milliseconds export_period{3000};  // EventBus export ticker
  std::chrono::milliseconds check_period{3000};   // closed-file check
  std::chrono::milliseconds idle_after{5000};     // active -> idle after this long without a range
  std::chrono::milliseconds merge_period{100};    // merge tick (ends update processes of idle files)
  int64_t max_file_size = 100LL << 20;            // a larger offset file is refused (the old one stays)
  // Records of replaced, truncated or deleted files are kept this long (and
  // at most retired_max of them) for ranges still on their way and for
  // copies of them (copytruncate) found later.
  std::chrono::milliseconds retired_keep{10 * 60 * 1000};
  size_t retired_max = 256;
  // A record whose file has been gone this long is dropped even when ranges
  // it waits for never came (a gap that was never filled).
  std::chrono::milliseconds gone_retention{24 * 60 * 60 * 1000};
  // Receives the text of a failure that ended an EventBus loop, stopped the
  // journal or kept the offset file from being written (an alert on
  // "alertTopic"); unset: logged only.
  std::function<void(const std::string&)> alert;
  // Journal every hand-over to "offset.journal" (heapoffset/journal.h), so a
  // killed process forgets nothing that was delivered since the last export.
  bool journal = true;
  // After cancellation EventBus waits at most this long for files to go
  // quiet before the final export. The runner cancels the token only once its
  // senders returned, so nothing is on its way any more; other callers may
  // want the wait for quiet files.
  std::chrono::milliseconds final_quiet_wait{0};
  // Every this many closed-file checks walk the whole map (the others look
  // only at records that changed state and a share of the closed ones).
  int full_check_every = 20;
};

class OffsetsMap;

// Builds the map and restores it from the offset file (or from the latest map
// when the file is empty), deleting old start-up copies and writing a new one.
std::shared_ptr<OffsetsMap> LoadOffsetsFromFile(const std::string& runner_name, const std::string& offset_file_path,
                                                const std::string& meta_file_path, const std::string& indexing_type,
                                                int send_thread_num, const offset::LatestMap* latest,
                                                Settings settings = {});

class OffsetsMap final : public offset::Wrapper {
 public:
  // An empty map; LoadOffsetsFromFile restores one from the offset file.
  OffsetsMap(std::string runner_name, std::string offset_file_path, std::string meta_file_path,
             std::string indexing_type, int send_thread_num, Settings settings = {});
  ~OffsetsMap() override;

  // --- offset::Wrapper
  void EventBus(const sync::CancelToken& token) override;
  void ExportOffsetsMap() override;
  offset::InitOffset ReadInitOffset(int64_t position, std::string_view key) override;
  void ResetOffset(std::string_view key) override;
  void UpdateFileSize(int64_t size, std::string_view key, std::string_view path = {}) override;
  void UpdateOffsetRecords(std::span<const offset::Offset> ranges) override;
  offset::RecordInfo Identify(std::string_view key) override;
  offset::CopyMatch FindCopy(const PrefixHash& prefix_hash, std::string_view key, std::string_view inode) override;
  offset::IndexKey Bind(std::string_view key, std::string_view path, std::string_view inode,
                        const utils::files::Fingerprint& fp, int64_t size, bool fresh) override;
  void SetReadPosition(const offset::IndexKey& bound, int64_t position,
                       const utils::files::Fingerprint* fp = nullptr) override;
  void Moved(const offset::IndexKey& bound, std::string_view new_key, std::string_view new_path) override;
  void ContinueCopy(const offset::IndexKey& bound, const offset::CopyMatch& copy) override;
  void Retire(const offset::IndexKey& bound) override;
  int64_t Committed(std::string_view key) override;

  // The offset file's bytes for the current state: what ExportOffsetsMap
  // writes, in pieces of kExportPiece bytes.
  std::string EncodeOffsetFile();
  static constexpr size_t kExportPiece = 256 << 10;
  // The committed offset of every record keyed as ParseLatestMap reads them
  // from EncodeOffsetFile()'s text with `index_type`, without that text.
  offset::LatestMap CommittedOffsets(std::string_view index_type);
  // How many exports encoded the state: an export that finds nothing of this
  // map changed since its last write does not.
  uint64_t ExportsEncoded() const { return encodes_.load(std::memory_order_relaxed); }

 private:
  friend std::shared_ptr<OffsetsMap> LoadOffsetsFromFile(const std::string&, const std::string&, const std::string&,
                                                         const std::string&, int, const offset::LatestMap*,
                                                         Settings);
  using Map = std::unordered_map<std::string, std::shared_ptr<heapoffset::Wrapper>, offset::StringHash, std::equal_to<>>;

  // Appends the offset file's text to `buf`, handing `buf` to `flush` (and
  // clearing it) whenever it holds `piece` bytes and at the end; without
  // `flush` the whole text stays in `buf`.
  void encode(std::string& buf, size_t piece, const std::function<void(std::string_view)>& flush);

  // Restore (start-up).
  void loadOffsets(std::string_view content);
  void loadOffsetsWithMeta(const offset::LatestMap* latest, std::string_view indexing_type);

  std::shared_ptr<heapoffset::Wrapper> lookup(std::string_view key) const;
  // The record a key object was bound to (null when it was not, or is gone).
  std::shared_ptr<heapoffset::Wrapper> bound(const offset::IndexKey& key) const;
  // Takes `w` out of the map (every key naming it) into the retired records. Needs mu_.
  void retireLocked(std::shared_ptr<heapoffset::Wrapper> w);
  // The key the map holds `w` under: its identity with "inode" keys, else its name.
  std::string keyOf(heapoffset::Wrapper& w) const;
  // Removes the map's entry for `w`, if any. Needs mu_ (exclusive).
  void eraseLocked(const std::shared_ptr<heapoffset::Wrapper>& w);
  // Drops bindings whose key objects are gone (`all`: now, else once they
  // doubled) and retired records past their keep.
  void pruneLifecycle(bool all);
  std::shared_ptr<heapoffset::Wrapper> addFileOffset(std::string_view key);
  void handOver(const offset::IndexKey& name, std::string_view key, const offset::Offset* first, size_t n,
                JournalRecord* rec);

  // Journal (journal.h). Replays the journal that follows the offset file
  // content hashed `base` (none: there was none) and starts this run's one.
  void openJournal(std::optional<uint64_t> base);
  // The record's fingerprint changed: journaled (tracked records only).
  void journalFingerprint(heapoffset::Wrapper& w, const utils::files::Fingerprint& fp);
  // The record is no longer in the map: journaled as retired. Needs mu_.
  void untrackLocked(heapoffset::Wrapper& w);
  // Appends a run of `w`'s ranges to `rec` (tracked records only).
  static void journalRun(JournalRecord& rec, heapoffset::Wrapper& w, const Range* first, size_t n);

  // House-keeping (export_loop.cpp).
  void checkClosedFiles(bool force);
  void mergeTick();
  // Puts `w` in the list the merge tick visits: records whose update process
  // runs. Idle records cost the tick nothing.
  void markTicking(const std::shared_ptr<heapoffset::Wrapper>& w);
  bool fileMissing(std::string_view key, heapoffset::Wrapper& w);
  bool anyActive() const;
  void startChecker();
  void checkerLoop(std::stop_token stop);

  mutable std::shared_mutex mu_;  // guards offsetsMap_
  Map offsetsMap_;
  struct Binding {
    std::weak_ptr<const std::string> key;
    std::shared_ptr<heapoffset::Wrapper> record;
  };
  // Key objects handed to readers (by address) -> their record.
  std::unordered_map<const std::string*, Binding> bindings_;
  size_t bindingsKept_ = 0;  // bindings_.size() after the last walk
  struct Retired {
    std::shared_ptr<heapoffset::Wrapper> record;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Retired> retired_;  // oldest first
  // Tracked records by fingerprint, for FindCopy: a new file is compared with
  // the records whose first bytes it might repeat, not with every record.
  // Entries of records whose fingerprint changed or that are gone stay until
  // the next prune; FindCopy checks each candidate against its record.
  void indexFingerprint(const std::shared_ptr<heapoffset::Wrapper>& w, const utils::files::Fingerprint& fp);
  struct Indexed {
    std::weak_ptr<heapoffset::Wrapper> record;
    int64_t len = 0;
  };
  std::mutex fpMu_;
  std::unordered_multimap<uint64_t, Indexed> fpIndex_;  // fingerprint hash -> record
  std::map<int64_t, size_t> fpLens_;                    // fingerprint length -> entries
  size_t fpPruneAt_ = 1024;
  FileLocator locator_;

  std::string runnerName_;
  std::string offsetFilePath_;
  std::string metaFilePath_;
  int limit_ = 100;
  std::string indexingType_;
  Settings settings_;

  std::mutex exportMu_;  // one export at a time
  std::atomic<size_t> lastEncoded_{0};  // size of the last offset file text encoded
  // What the last export wrote (hash and size): an unchanged state is not written again.
  bool written_ = false;
  uint64_t writtenHash_ = 0;
  // An export failed and has not succeeded since (one alert per such streak).
  bool exportFailing_ = false;
  // Bumped by every change of what this map exports: its records' JSON form
  // (each record counts in the count it was made with) and which records it
  // holds. The last export's reading of it is writtenChanges_.
  const std::shared_ptr<std::atomic<uint64_t>> changes_ = std::make_shared<std::atomic<uint64_t>>(0);
  void noteChange() { changes_->fetch_add(1, std::memory_order_release); }
  uint64_t writtenChanges_ = 0;
  std::atomic<uint64_t> encodes_{0};
  off_t writtenSize_ = 0;
  // Records whose file is gone while they wait for ranges: since when.
  std::unordered_map<const heapoffset::Wrapper*, std::chrono::steady_clock::time_point> goneSince_;
  // Wakes EventBus's wait for quiet files after each check (and reset).
  std::mutex quietMu_;
  std::condition_variable_any quietCv_;
  std::mutex tickMu_;
  std::vector<std::shared_ptr<heapoffset::Wrapper>> ticking_;
  // Records whose update process ended since the last check (guarded by
  // tickMu_): the check closes them. With the ticking ones they are every
  // record a check must look at besides the closed ones, so a check never
  // walks the whole map (but every full_check_every-th check does, in case).
  std::vector<std::shared_ptr<heapoffset::Wrapper>> ended_;
  // Closed records (checker thread only), looked for on disk a bounded share
  // per check (a whole round takes at most about a hundred checks), so many
  // idle files cost no stat storm every few seconds. Entries of records no
  // longer closed or no longer tracked are dropped when their turn comes.
  std::vector<std::weak_ptr<heapoffset::Wrapper>> closed_;
  size_t closedCursor_ = 0;
  uint64_t checks_ = 0;
  std::mutex checkerMu_;
  std::jthread checker_;
  std::unique_ptr<Journal> journal_;  // null: no journal (setting off)
};

// The "file" loader: LoadOffsetsFromFile with the data source's values.
std::shared_ptr<offset::Wrapper> ReadOffsetsFromFile(offset::Meta& meta, const configurations::DataSourceConfig& config,
                                                     const std::string& index_type, const Settings& settings = {});

// Registers "file" in the offset loader registry: maps built with `settings`.
void Register(Settings settings = {});

}  // namespace ferrow::heapoffset
