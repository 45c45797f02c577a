#pragma once
// file::Input: the file source (type "file").
//
// A traversal thread lists the files matching `file_patterns` every traverse
// interval (processPath: glob, ignore patterns, archive suffixes, ordering),
// and reads them one after another, each from its recorded offset up to the
// size it had when listed (statLogPath, with one ActiveInputReader at a
// time). A file that grew is read further in the next pass; one that shrank
// below its recorded offset is read again from 0 with its tracked ranges
// forgotten; one read completely may be removed (removal.h).
//
// Index keys: the real path ("fname", default) or "<device>_<inode>" ("inode",
// index_key.h); the latest map, the tracker and every result use the index
// key, so with "inode" a renamed file keeps its progress and a new file at an
// old path is read from 0.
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

  // One pass: lists the files and reads each as far as it was listed.
  // Returns false when the token fired during the pass. (Start runs passes
  // on the traversal thread; tools and tests may run one directly.)
  bool statLogPath(const sync::CancelToken& token);
  // The listing of one pass, in read order.
  std::vector<utils::files::Job> processPath();

 private:
  Input(std::shared_ptr<offset::Meta> meta, const configurations::DataSourceConfig& config, const Settings& settings,
        Reporting reporting);

  void runTraverse(sync::CancelToken token);
  std::chrono::nanoseconds traverseInterval() const;
  // Sends an error on the error queue, waiting until the runner takes it.
  void sendError(const Error& err, const sync::CancelToken& token);

  std::string runnerName_;
  std::shared_ptr<offset::Meta> meta_;
  configurations::DataSourceConfig fileconf_;
  Settings settings_;
  std::shared_ptr<const ReaderContext> context_;
  std::atomic<int32_t> status_{0};
  mutable std::mutex mu_;  // guards currentActiveReader_, currentFile_ and passToken_
  std::shared_ptr<ActiveInputReader> currentActiveReader_;
  std::string currentFile_;
  std::vector<std::string> tailFilePatterns_;
  std::vector<std::string> ignoreTailFilePatterns_;
  std::string order_;
  std::string orderBy_;
  IndexGenerator offsetKeyGenFn_;
  Remover remover_;

  sync::CancelToken stop_;       // Close and destruction
  sync::CancelToken passToken_;  // the runner's token joined with stop_
  std::thread traverse_;
};

}  // namespace ferrow::input::file
