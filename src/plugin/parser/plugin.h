#pragma once
// parser::Plugin: the plugin::Plugin of a data source's `parser` settings,
// a program serving /proto.Parser/Parse over the launcher protocol.
//
// Run calls Parse with a deadline (Settings::parse_timeout); the station's
// token and Stop end a call in flight. A program that died is started again
// by the next Run (alert and error log with its error output); the call that
// failed is the station's to retry.
// Run is called from one thread; Stop may come from any thread, any time.
// The request and the answer (one bytes field each) are written and read with
// protobuf's coded streams rather than the generated classes, so a batch is
// copied once into the request and the answer once out of the received data,
// into buffers that are reused rather than freshly mapped.

#include <memory>
#include <mutex>
#include <string>

#include "configurations/records.h"
#include "plugin/plugin.h"
#include "plugin/settings.h"

namespace grpc {
class ClientContext;
}

namespace ferrow::plugin {
class Client;
}

namespace ferrow::plugin::parser {

class BufferPool;

class Plugin : public plugin::Plugin {
 public:
  Plugin(configurations::ParserConfig cfg, Settings settings);
  ~Plugin() override;

  std::string_view GetBatchSeparator() const override { return batch_sep_; }
  std::string_view GetIndexSeparator() const override { return index_sep_; }
  std::string_view GetSeparator() const override { return sep_; }
  Result<Bytes> Run(std::string_view batch, const sync::CancelToken& token) override;
  // Errors: "hand_shake can't be empty" (nothing launched), the launcher's.
  Status Start() override;
  void Stop() override;

  // The running program's pid (0 when none), for tests and logs.
  int Pid() const;

 private:
  Result<std::shared_ptr<Client>> Launch();


  configurations::ParserConfig cfg_;
  Settings settings_;
  std::string sep_, index_sep_, batch_sep_;
  std::shared_ptr<BufferPool> requests_;  // shared with the slices gRPC holds
  std::shared_ptr<BufferPool> answers_;   // shared with the lines cut from answers

  mutable std::mutex mu_;
  std::shared_ptr<Client> cli_;
  grpc::ClientContext* call_ = nullptr;  // the call in flight
  bool stopped_ = false;
};

// A parser::Plugin for `cfg` (not started).
std::unique_ptr<plugin::Plugin> NewPlugin(const configurations::ParserConfig& cfg, const Settings& settings);

}  // namespace ferrow::plugin::parser
