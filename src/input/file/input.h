#pragma once
// file::Input: the file source (type "file").
//
// A traversal thread lists the files matching `file_patterns` every traverse
// interval (processPath: glob, ignore patterns, archive suffixes, ordering),
// and reads them one after another, each from its recorded offset up to the
// size it had when listed (statLogPath, ActiveInputReader). A file that grew is
// read further in the next pass; one that shrank below its recorded offset is
// read again from 0 with its tracked ranges forgotten; one read completely and
// unmodified for `offset_remove` units may be deleted, and with `remove_dirs`
// its emptied directory too (a removal thread drains the queue of directories).
//
// Index keys: the real path ("fname", default) or "<device>_<inode>" ("inode");
// the latest map, the tracker and every result use the index key, so with
// "inode" a renamed file keeps its progress and a new file at an old path is
// read from 0.
//
// Threads: "file-traverse" (passes and the current reader) and, with removal
// enabled, "file-remove". Close stops both and releases the current file.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "configurations/records.h"
#include "input/file/settings.h"
#include "input/source.h"
#include "offset/meta.h"
#include "sync/cancel_token.h"
#include "sync/chan.h"
#include "utils/files/files.h"

namespace ferrow::file {

class ActiveInputReader;

inline constexpr int32_t StatusRunning = 4;

// Index key generators: (real path, file information) -> key.
using IndexGenerator = std::string (*)(const std::string& path, const struct stat& info);
std::string fnameIndexGenerator(const std::string& path, const struct stat& info);
std::string inodeIndexGenerator(const std::string& path, const struct stat& info);
// "fname" and "inode"; anything else is "fname".
IndexGenerator LookupIndexGenerator(const std::string& type);

// Registers "file" in the source registry.
void Register();

// 32-bit FNV-1 of the key's bytes.
uint32_t Fnv1_32(std::string_view key);

class Input final : public input::Source {
 public:
  static Result<std::shared_ptr<Input>> New(std::shared_ptr<offset::Meta> meta,
                                            const configurations::DataSourceConfig& config,
                                            const Settings& settings = CurrentSettings());
  ~Input() override;

  // --- input::Source
  bool Active() const override { return status_.load() == StatusRunning; }
  Status Close() override;
  std::any Meta() const override { return meta_; }
  std::string Name() const override;
  input::Queues ReadLine() override { return {msgChan_, errChan_}; }
  Result<int64_t> SenderIndex(std::string_view key) override;
  std::string GetSource() const override;
  Status Start(const sync::CancelToken& token) override;
  std::string Type() const override { return "file"; }

  // --- One pass, and its listing (public for the runner's tools and tests).
  // Returns false when the token fired during the pass.
  bool statLogPath(const sync::CancelToken& token);
  std::vector<files::Job> processPath();

  // Sends an error on the error queue, waiting until it is taken.
  void sendError(const Error& err, const sync::CancelToken& token, std::string_view who);

  const std::string& RunnerName() const { return RunnerName_; }
  const std::shared_ptr<offset::Meta>& meta() const { return meta_; }
  const configurations::DataSourceConfig& fileconf() const { return fileconf_; }
  const Settings& settings() const { return settings_; }
  std::chrono::nanoseconds removeDur() const { return removeDur_; }
  std::chrono::nanoseconds batchInterval() const;
  std::chrono::nanoseconds traverseInterval() const;
  const std::shared_ptr<input::LineChan>& lines() const { return msgChan_; }
  const std::shared_ptr<input::ErrorChan>& errors() const { return errChan_; }

 private:
  Input(std::shared_ptr<offset::Meta> meta, const configurations::DataSourceConfig& config, const Settings& settings);

  void runTraverse(sync::CancelToken token);
  void startRemoval();
  void runDeleteFiles();
  void deleteFiles(const std::string& dir);
  // The removal rule for a file read to its end.
  void removeIfExpired(const std::string& path, const std::string& key, const struct stat& info,
                       const sync::CancelToken& token);

  std::string RunnerName_;
  std::shared_ptr<offset::Meta> meta_;
  std::atomic<int32_t> status_{0};
  mutable std::mutex mu_;  // guards currentActiveReader_ and currentFile_
  std::shared_ptr<ActiveInputReader> currentActiveReader_;
  std::string currentFile_;
  std::shared_ptr<input::LineChan> msgChan_;
  std::shared_ptr<input::ErrorChan> errChan_;
  std::vector<std::string> TailFilePatterns_;
  std::vector<std::string> IgnoreTailFilePatterns_;
  sync::Chan<std::string> deleteDirs_;
  std::string Order_;
  std::string OrderBy_;
  IndexGenerator offsetKeyGenFn_;
  configurations::DataSourceConfig fileconf_;
  std::chrono::nanoseconds removeDur_{0};
  Settings settings_;

  sync::CancelToken stop_;        // Close and destruction
  sync::CancelToken passToken_;   // the runner's token joined with stop_
  std::thread traverse_;
  std::thread remover_;
  std::once_flag closeOnce_;
};

// Whether `dir` can be opened and holds at least one entry.
bool hasChild(const std::string& dir);

}  // namespace ferrow::file

// The file source is also reachable as ferrow::input::file.
namespace ferrow::input {
namespace file = ::ferrow::file;
}  // namespace ferrow::input
