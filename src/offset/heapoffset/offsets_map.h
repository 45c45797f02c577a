#pragma once
// heapoffset::OffsetsMap: the offset tracker of a file source.
//
// Holds one heapoffset::Wrapper per tracked file (keyed by the index key),
// creates it when the first delivered range of a file arrives, tells restarted
// readers which ranges to skip, notices deleted and quiet files, and writes the
// whole state to "offset.json" in the runner's meta directory:
//
//   {"<Fname>":{<wrapper JSON>},...}\n<IndexingType>\n
//
// The file is replaced atomically (written to a temporary file in the same
// directory, fsync'ed, renamed over offset.json), so a reader or a restart
// never sees a missing or half-written offset file. Before each replacement the
// previous file is kept as offset-<UTC yyyy-mm-ddThh-mm-ss.mmm>.json (one copy);
// at start the content is copied to offset.json-<nanoseconds>.old (one copy).
//
// Threads: EventBus runs in the runner's task; it starts one "offset-check"
// thread per map that runs the 100 ms merge tick and the 3 s closed-file check
// until the map is destroyed. Senders call UpdateOffsetRecords concurrently.
//
// Registered as loader "file" by Register().

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "configurations/records.h"
#include "offset/meta.h"
#include "offset/wrapper.h"
#include "sync/cancel_token.h"

namespace ferrow::heapoffset {

class Wrapper;

// Timing of the tracker; defaults are the production values, tests use milliseconds.
struct Settings {
  std::chrono::milliseconds export_period{3000};  // EventBus export ticker
  std::chrono::milliseconds check_period{3000};   // closed-file check
  std::chrono::milliseconds idle_after{5000};     // active -> idle after this long without a range
  std::chrono::milliseconds merge_period{100};    // merge tick (ends update processes of idle files)
  std::chrono::milliseconds quiet_poll{100};      // re-scan pause while EventBus waits for quiet files
  int64_t max_file_size = 100LL << 20;            // a larger offset file is refused (the old one stays)
};

// Process-wide settings used by the "file" loader (set during start-up or by tests).
void SetSettings(const Settings& settings);
Settings CurrentSettings();

// Registers "file" in the offset loader registry.
void Register();

// Number of EventBus loops running in this process; the runner's stop waits for 0.
int64_t OffsetExportersRunning();

// Receives the text of a failure that ended an EventBus loop (to be published as
// an alert on "alertTopic"); set once during start-up. Unset: logged only.
void SetAlertHandler(std::function<void(const std::string&)> handler);

class OffsetsMap final : public offset::Wrapper {
 public:
  OffsetsMap(std::string runner_name, std::string offset_file_path, std::string meta_file_path,
             std::string indexing_type, int send_thread_num, Settings settings = CurrentSettings());
  ~OffsetsMap() override;

  // --- offset::Wrapper
  void EventBus(const sync::CancelToken& token) override;
  void ExportOffsetsMap() override;
  offset::InitOffset ReadInitOffset(int64_t position, std::string_view key) override;
  void ResetOffset(std::string_view key) override;
  void UpdateFileSize(int64_t size, std::string_view key, std::string_view path = {}) override;
  void UpdateOffsetRecords(std::span<const offset::Offset> ranges) override;

  // --- Internal operations, public for the loader, tools and tests.
  std::shared_ptr<heapoffset::Wrapper> addFileOffset(std::string_view key);
  void loadOffsets(std::string_view content);
  void loadOffsetsWithMeta(const offset::LatestMap* latest, std::string_view indexing_type);
  void checkClosedFiles(bool force);
  void mergeTick();
  // The offset file's bytes for the current state.
  std::string EncodeOffsetFile();

  std::shared_ptr<heapoffset::Wrapper> Get(std::string_view key) const;
  size_t Size() const;
  std::vector<std::string> Keys() const;
  const std::string& IndexingType() const { return IndexingType_; }
  const std::string& OffsetFilePath() const { return OffsetFilePath_; }
  int limit() const { return limit_; }

 private:
  using Map = std::unordered_map<std::string, std::shared_ptr<heapoffset::Wrapper>, offset::StringHash, std::equal_to<>>;

  std::shared_ptr<heapoffset::Wrapper> lookup(std::string_view key) const;
  std::string pathOfKey(std::string_view key) const;
  void handOver(std::string_view key, const offset::Offset* first, size_t n);
  void startChecker();
  void checkerLoop(std::stop_token stop);
  bool anyActive() const;
  bool fileMissing(std::string_view key, heapoffset::Wrapper& w);
  bool inodeMode() const { return IndexingType_ == "inode"; }

  mutable std::shared_mutex mu_;  // guards OffsetsMap_ and paths_
  Map OffsetsMap_;
  // "inode" keys: identity -> current path of files not tracked yet.
  std::unordered_map<std::string, std::string, offset::StringHash, std::equal_to<>> paths_;

  std::string RunnerName_;
  std::string OffsetFilePath_;
  std::string metaFilePath_;
  int limit_ = 100;
  std::string IndexingType_;
  Settings settings_;

  std::mutex exportMu_;  // one export at a time
  std::mutex checkerMu_;
  std::jthread checker_;
};

// The "file" loader: LoadOffsetsFromFile with the data source's settings.
std::shared_ptr<offset::Wrapper> ReadOffsetsFromFile(offset::Meta& meta, const configurations::DataSourceConfig& config,
                                                     const std::string& index_type);

// Builds the map and restores it from the offset file (or from the latest map
// when the file is empty), deleting old start-up copies and writing a new one.
std::shared_ptr<OffsetsMap> LoadOffsetsFromFile(const std::string& runner_name, const std::string& offset_file_path,
                                                const std::string& meta_file_path, const std::string& indexing_type,
                                                int send_thread_num, const offset::LatestMap* latest,
                                                Settings settings = CurrentSettings());

}  // namespace ferrow::heapoffset
