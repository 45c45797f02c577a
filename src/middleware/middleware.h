#pragma once
// middleware::Middleware: one step of a runner's line chain (checks, rewrites,
// sender choice), and the chain builder.
//
// A data source's chain is chosen by its data_type from a fixed pipe table:
//   "qv"     -> "maxbytes", "qv", "filter"
//   "sensor" -> "maxbytes", "sensor", "filter"
// Makers are registered by name with RegisterMaker; RegisterAll() registers
// the four built-in ones (call it once from main or test set-up).
//
//   auto chain = middleware::Wrapper(cfg, [&](std::string_view key) { return input.SenderIndex(key); });
//   if (!chain) fail(chain.error());
//   Status s = (*chain)->Handle(line);   // !s: the line is rejected, s.error() says why
//
// Handle may replace the line's content (a padded Bytes of its own) and sets
// its sender index. A rejected line is left for the caller to log, alert and
// report as consumed; the chain itself publishes nothing. The chain keeps
// private copies of the settings it needs: `cfg` need not outlive it.
//
// One chain per runner, called from one task only (no locking inside); a chain
// keeps reusable parse buffers, so do not share one chain between threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/input.h"
#include "utils/result.h"

namespace ferrow::configurations {
struct DataSourceConfig;
}

namespace ferrow::middleware {

class Middleware {
 public:
  virtual ~Middleware() = default;
  // No error: the line goes on. An error rejects it; the text is the reason.
  virtual Status Handle(source::Input& line) = 0;
};

// The send thread that must carry data with `key` (the input's SenderIndex):
// files hash the key (an empty key gets a random sender), Kafka maps a
// partition. An error rejects the line.
using SenderIndexFn = std::function<Result<int64_t>(std::string_view key)>;

using Maker = std::function<Result<std::unique_ptr<Middleware>>(const configurations::DataSourceConfig& cfg,
                                                                const SenderIndexFn& sender_index)>;

// Registry of makers by name. Filled before any chain is built; later reads
// take no lock on the hot path (chains are built once per runner).
void RegisterMaker(std::string_view name, Maker maker);
// Registers "maxbytes", "filter", "qv" and "sensor".
void RegisterAll();

// The middleware names for a data type, in order; empty when the type is unknown.
std::vector<std::string> PipeFor(std::string_view data_type);

// The chain: runs the middlewares in order and returns the first error; later
// middlewares do not see a rejected line.
class MiddleWrapper final : public Middleware {
 public:
  explicit MiddleWrapper(std::vector<std::unique_ptr<Middleware>> mids) : mids_(std::move(mids)) {}
  Status Handle(source::Input& line) override {
    for (auto& m : mids_) {
      Status s = m->Handle(line);
      if (!s) return s;
    }
    return {};
  }
  size_t size() const { return mids_.size(); }

 private:
  std::vector<std::unique_ptr<Middleware>> mids_;
};

// Builds the chain of a data source. Errors: "dataType [<type>] not found",
// "'<name>' middleware not found", "'<name>' middleware init failed: <why>".
Result<std::unique_ptr<MiddleWrapper>> Wrapper(const configurations::DataSourceConfig& cfg,
                                               SenderIndexFn sender_index);

}  // namespace ferrow::middleware
