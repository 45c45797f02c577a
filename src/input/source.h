#pragma once
// input::Source: where a runner's lines come from.
//
// Two implementations: the file source (input/file, type "file") and the Kafka
// source (type "kafka"), chosen by the data source's `type` through the source
// registry. A runner builds its source with NewInputInstance, calls Start once,
// consumes the two queues of ReadLine, and calls Close on stop.
//
// The nine operations (the current-source operation is GetSource, since a
// member cannot share the class's name in C++):
//   Active       the source has been started
//   Close        stops reading and releases the current file
//   Meta         the source's offset record: for files a std::shared_ptr<offset::Meta>
//   Name         a readable name
//   ReadLine     the line queue and the error queue the runner consumes
//   SenderIndex  the send thread that must carry data with this key
//   GetSource    what is being read right now
//   Start        starts reading in tasks of its own and returns at once
//   Type         "file" or "kafka"

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "configurations/records.h"
#include "offset/meta.h"
#include "offset/result.h"
#include "sync/cancel_token.h"
#include "sync/chan.h"
#include "utils/result.h"

namespace ferrow::input {

using LineChan = sync::Chan<offset::Result>;
using ErrorChan = sync::Chan<Error>;

// The queues of a source, shared with the runner.
struct Queues {
  std::shared_ptr<LineChan> lines;    // results, in file order per file
  std::shared_ptr<ErrorChan> errors;  // errors of the source (a rendezvous; kEndOfFile ones are not reported)
};

class Source {
 public:
  virtual ~Source() = default;

  virtual bool Active() const = 0;
  virtual Status Close() = 0;
  virtual std::any Meta() const = 0;
  virtual std::string Name() const = 0;
  virtual Queues ReadLine() = 0;
  virtual Result<int64_t> SenderIndex(std::string_view key) = 0;
  virtual std::string GetSource() const = 0;
  virtual Status Start(const sync::CancelToken& token) = 0;
  virtual std::string Type() const = 0;
};

using SourcePtr = std::shared_ptr<Source>;

// Builds a source of one type from the runner's meta record and data source.
using Constructor =
    std::function<Result<SourcePtr>(std::shared_ptr<offset::Meta>, const configurations::DataSourceConfig&)>;

// The source registry (type -> constructor). Filled during start-up, before any
// runner exists: input::file::Register() adds "file".
void RegisterSource(const std::string& type, Constructor ctor);
Constructor LookupSource(const std::string& type);

// Loads the runner's offset meta (offset::LoadOffset) and builds the source.
// Errors: "load offset meta is empty", "reader type unsupported: <type>".
Result<SourcePtr> NewInputInstance(const configurations::DataSourceConfig& config, const std::string& source_type,
                                   const std::string& index_type, const std::string& meta_base_dir);

// Builds a source of `source_type` through the registry.
Result<SourcePtr> NewInput(const configurations::DataSourceConfig& config, std::shared_ptr<offset::Meta> meta,
                           const std::string& source_type);

}  // namespace ferrow::input
