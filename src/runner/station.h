#pragma once
// Station: the stage between a runner's reader and its middleware task.
//
// Without a parser plugin every line is marked complete (SetLast) and passed
// on unchanged, a batch of lines per hand-over. With a parser (a data source
// with `parser` settings) the station packs queued lines into one text,
// exchanges it with the parser and turns the answer back into lines; the
// exchange itself is behind plugin::Plugin, built by the factory registered
// with RegisterParserFactory (the plugin host, linked by ctrl).
//
// Queues: In() has capacity `capacity`, Out() 2 x `capacity`. One station task
// (Run) owns everything else. With a parser it packs the next batch while
// two more threads of the station work on the previous ones: the exchange
// calls the parser, one batch at a time, and the unpacking turns answers into
// lines and passes them on; every stage keeps the order in which batches were
// packed, so lines leave in the order they arrived.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/input.h"
#include "offset/result.h"
#include "plugin/plugin.h"
#include "runner/split_ledger.h"
#include "utils/bytes.h"
#include "sync/cancel_token.h"
#include "sync/chan.h"
#include "utils/result.h"

namespace ferrow::configurations {
struct DataSourceConfig;
}  // namespace ferrow::configurations

namespace ferrow::runner {

// Builds the (unstarted) parser plugin of a data source with `parser`
// settings; the station starts it.
using ParserFactory = std::function<std::unique_ptr<plugin::Plugin>(const configurations::DataSourceConfig&)>;

// Installs the parser host used by stations of sources with `parser` settings.
// Start-up only (main or test set-up).
void RegisterParserFactory(ParserFactory factory);

struct StationSettings {
  std::chrono::nanoseconds tick = std::chrono::milliseconds(100);
  std::chrono::nanoseconds retry_interval = std::chrono::seconds(1);
  size_t hand_over = 512;  // lines moved per queue hand-over
  // Packed batches that may wait for the exchange while it works on one; 0
  // exchanges and unpacks in the station task itself (one batch at a time,
  // no packing meanwhile).
  size_t packed_ahead = 1;
  // Publishes an alert text (default: the event bus).
  std::function<void(std::string)> alert;
  // Receives the ranges of lines the station drops without passing them on
  // (a line that cannot be packed, an answer with the wrong number of entries).
  std::function<void(std::span<const offset::Offset>)> dropped;
  // Told about every line split into several before its pieces go on.
  SplitLedger* ledger = nullptr;
};

class Station {
 public:
  // Builds the queues and, with `parser` settings, starts the parser.
  // Error: "plugin [parser] start failed: <why>" (also logged on the console).
  static Result<std::unique_ptr<Station>> NewStation(const configurations::DataSourceConfig& cfg,
                                                     StationSettings settings = {});
  ~Station();

  sync::Chan<source::Input>& In() { return in_; }
  sync::Chan<source::Input>& Out() { return out_; }
  bool HasParser() const { return parser_ != nullptr; }

  // The station task: runs until the token fires (queued lines are dropped,
  // the parser is stopped).
  void Run(const sync::CancelToken& token);
  // Stops the parser, if any (safe from another thread, more than once).
  void StopParser();

  // --- The parser exchange (public for tests of the packing rules).
  bool isNeedSend() const;
  // Exchanges the packed batch in the calling thread.
  void Send(const sync::CancelToken& token);
  // Appends a line to the packed batch; false when it was dropped.
  bool Add(source::Input line);
  std::string_view Packed() const { return dataChain_; }
  size_t Length() const { return queued_.size(); }

 private:
  Station(const configurations::DataSourceConfig& cfg, StationSettings settings);
  void RunPassThrough(const sync::CancelToken& token);
  void RunWithParser(const sync::CancelToken& token);
  struct Batch {
    std::vector<source::Input> lines;
    std::string text;
    Bytes answer;
  };
  // Hands the packed batch to the exchange (buffers of an unpacked batch
  // come back for the next one).
  bool HandOver(sync::Chan<Batch>& packed, const sync::CancelToken& token);
  // The parser's answer for `text`, retried for ever unless skip_parser_error
  // is set; nothing when the token ended it.
  std::optional<Bytes> Call(std::string_view text, const sync::CancelToken& token);
  // Passes on the lines made from `answer` for `lines` (left moved-from).
  void Unpack(std::vector<source::Input>& lines, const Bytes& answer, const sync::CancelToken& token);
  void Clear();
  void Alert(std::string text);

  StationSettings settings_;
  int64_t batch_;
  int64_t maxBatchSize_;
  std::chrono::nanoseconds interval_;
  bool skipParserError_;
  sync::Chan<source::Input> in_;
  sync::Chan<source::Input> out_;
  std::unique_ptr<plugin::Plugin> parser_;
  std::mutex parserMu_;
  bool parserStopped_ = false;

  std::vector<source::Input> queued_;  // lines of the batch being packed, in order
  std::mutex spareMu_;
  std::vector<Batch> spare_;  // unpacked batches, emptied, for their buffers

  // The unpacking's own (reused between batches).
  std::vector<std::pair<size_t, size_t>> entries_;  // answer entries (position, length)
  std::vector<std::pair<size_t, size_t>> subs_;     // lines of one entry
  std::vector<source::Input> unpacked_;             // lines made from the answer
  std::string dataChain_;
  std::string lastIndex_;   // index text of the last line packed
  std::string lowerIndex_;  // the same, lower-cased, with the index separator
  bool indexKnown_ = false;
  std::chrono::steady_clock::time_point lastSendTime_;
};

}  // namespace ferrow::runner
