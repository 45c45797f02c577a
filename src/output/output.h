#pragma once
// output::Output: the batch and delivery side of one sender task.
//
// A runner's sender task owns one Output and is its only user (no locking
// inside). The task adds lines with FillData, asks BufferLines/BufferSize/
// CompleteLine/LastSendTime whether to flush, calls Send, and after a
// delivered batch takes the batch's source ranges with TakeRecords (Records +
// FlushRecords in one step). A failed Send (compression failure or shutdown)
// empties the batch but keeps its ranges: they go out with the next delivered
// batch of the same output.
//
// Outputs are built by type through the registry; the only type is "http"
// (output/http/http_output.h), registered by http::Register().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/input.h"
#include "offset/result.h"
#include "sync/cancel_token.h"
#include "utils/result.h"

namespace ferrow::configurations {
struct DataSourceConfig;
}

namespace ferrow::output {

using Clock = std::chrono::steady_clock;

// (lines in the batch, lines sent since the last UpdateSend, last send time).
struct OutputStatus {
  int64_t size = 0;
  int64_t sent = 0;
  Clock::time_point last_send;
};

class Output {
 public:
  virtual ~Output() = default;

  // True until ChangeOutputStatus has been called.
  virtual bool Active() const = 0;
  virtual void ChangeOutputStatus() = 0;
  // Lines in the current batch.
  virtual int64_t BufferLines() const = 0;
  // Sum of the byte lengths of the batched lines (brackets and commas not counted).
  virtual int64_t BufferSize() const = 0;
  // Waits (checking every few ms) until the batch holds no line and no range,
  // or the token fires. Always returns OK.
  virtual ::ferrow::Status Close(const sync::CancelToken& token) = 0;
  // Whether the last line added was marked last (false only inside a split line).
  virtual bool CompleteLine() const = 0;
  // Appends the line's content to the batch body and records its source range
  // (Result::GetOffset of the line's origin).
  virtual void FillData(const source::Input& line) = 0;
  // Replaces the range list by a new empty one (capacity: the old length).
  virtual void FlushRecords() = 0;
  virtual int64_t GetSize() const = 0;
  virtual ::ferrow::Status Init(const configurations::DataSourceConfig& cfg) = 0;
  virtual Clock::time_point LastSendTime() const = 0;
  // "sender" followed by the send thread number.
  virtual const std::string& Name() const = 0;
  // The ranges of the lines batched since the last FlushRecords, in batch order.
  virtual const std::vector<offset::Offset>& Records() const = 0;
  // Records() moved out, then FlushRecords(): the caller owns the returned list.
  virtual std::vector<offset::Offset> TakeRecords() = 0;
  // Delivers the batch: retries until the receiver accepts it or the token
  // fires. Errors: compression failure, or "ferrow is shutting down, no more
  // retries" (kCancelled). An error of kind kRefusedAppId counts as delivered.
  // On every exit the batch body is emptied (ranges are kept).
  virtual ::ferrow::Status Send(const sync::CancelToken& token) = 0;
  // Lines taken out of batches by Send since the last UpdateSend.
  virtual int64_t SendLines() const = 0;
  virtual OutputStatus Status() const = 0;
  virtual void UpdateSend(int64_t sent) = 0;
  virtual void UpdateSendTime(Clock::time_point t) = 0;
};

using OutputPtr = std::unique_ptr<Output>;

// Builds an output from a data-source record and a sender name.
using Builder = std::function<Result<OutputPtr>(const configurations::DataSourceConfig&, std::string_view name)>;

// Registry by output type. Filled from main / test set-up before any runner
// starts; RegisterOutput replaces an existing entry (tests register variants).
void RegisterOutput(std::string type, Builder builder);
bool HasOutput(std::string_view type);

// Builds the output registered under "http"; "output type undefined" when none is.
Result<OutputPtr> NewOutput(const configurations::DataSourceConfig& cfg, std::string_view name);

}  // namespace ferrow::output
