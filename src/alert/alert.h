#pragma once
// The alert server: carries alert::Message texts from the pipeline (through the
// "alertTopic" listener, listener/listener.h) to the configured output.
//
//   alert::output::RegisterBuiltins();          // "dev", "feishu_robot" (at program load)
//   alert::StartAndRun(cfg.alert);              // in the transporter, once
//   alert::Publish(alert::Message{"text", {}, {}, {}}); // normally via eventbus::PublishAlert
//
// Disabled until StartAndRun enables it (enabled, a registered receiver whose
// constructor succeeds); while disabled Publish drops messages silently. When
// enabled, Publish stamps the configured extra on the message and queues it
// without waiting: a full queue (the output is slow, say a webhook that takes
// seconds) drops the message and counts it. The delivery task hands messages
// to the output one at a time, in order, and once its queue is empty reports
// the number dropped as one more message.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "configurations/records.h"
#include "eventbus/alert_message.h"
#include "sync/cancel_token.h"
#include "sync/chan.h"
#include "utils/result.h"

namespace ferrow::alert {

using Config = configurations::AlertConfig;
using OutCfg = configurations::AlertOutConfig;

class Output {
 public:
  virtual ~Output() = default;
  virtual void Consume(const Message& msg) = 0;
};

using Constructor = std::function<Result<std::unique_ptr<Output>>(const OutCfg&)>;

// Adds (or replaces) an output by receiver name. At program load only.
void Register(const std::string& name, Constructor ctor);
// The constructor registered under `name`, or null.
const Constructor* Lookup(const std::string& name);

inline constexpr size_t kQueueCapacity = 100;

class Server {
 public:
  explicit Server(size_t capacity = kQueueCapacity);
  ~Server();  // stops the delivery task
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Configures the server from `cfg` and starts the delivery task (see above).
  // Only the first call has an effect.
  void StartAndRun(const Config& cfg);
  // Queues a message for the delivery task without waiting. False when it was
  // dropped: disabled, stopped, or the queue was full (counted).
  bool Publish(Message msg);
  bool Enabled() const { return enabled_.load(std::memory_order_acquire); }
  // Ends the delivery task; later messages are dropped.
  void Stop();

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<bool> configured_{false};
  std::unique_ptr<Output> output_;
  std::string extra_;
  sync::Chan<Message> c_;
  std::atomic<uint64_t> dropped_{0};  // not yet reported
  sync::CancelToken stop_;
  std::thread task_;
};

// The process-wide server (made at program load) and shorthands for it.
Server& DefaultServer();
void StartAndRun(const Config& cfg);
bool Publish(Message msg);

}  // namespace ferrow::alert
