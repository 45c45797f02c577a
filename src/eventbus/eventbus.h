#pragma once
// The in-process event bus: pipeline code publishes small status and alert
// events by topic; listeners registered for a topic receive them on tasks of
// their own.
//
//   eventbus::PublishAlert("app1", "send error", "text");   // alerts: eventbus/alert_message.h
//
// One process-wide Center (DefaultCenter). Listeners are registered before
// Start (from main or test set-up) and the registry is read-only afterwards.
// Publish puts the event on a queue of 1024 events and waits while that queue
// is full; one dispatch task hands every event to the topic's listeners in
// registration order (each listener has a queue of its own, and a full one
// holds the dispatch up). An event whose topic nobody registered is logged
// and dropped.
//
// Status events come with every batch a sender sends: the dispatch task is not
// woken for each. After a quiet spell the first event is dispatched at once;
// while events keep coming, the task gathers them for `gather` (100 ms by
// default, or until the queue is full) and hands them over together, and a
// listener's task wakes once per such batch. Alerts end the gathering at once.
//
// Alerts never wait (they are raised on the data path, and a slow webhook must
// not slow reading): PublishAlert first applies the rate limit per (source,
// kind) (alert_rate_limit.h), then queues the alert if there is room, else
// drops and counts it. The dispatch task publishes the limit's summaries when
// they fall due and, once the queue has emptied, one alert with the number of
// alerts dropped. Only an alert off the data path may wait for room
// (PublishAlertWaiting).
//
// Each topic fixes its payload type: "runtimeReader" runtime::InputStatus,
// "runtimeSender" runtime::OutputStatus, "alertTopic" alert::Message. Listeners
// check the type of Data themselves (std::any_cast).

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "eventbus/alert_rate_limit.h"
#include "sync/cancel_token.h"
#include "sync/chan.h"

namespace ferrow::eventbus {

inline constexpr std::string_view kTopicRuntimeReader = "runtimeReader";
inline constexpr std::string_view kTopicRuntimeSender = "runtimeSender";
inline constexpr std::string_view kTopicAlert = "alertTopic";
inline constexpr std::string_view kTopicExample = "example";

inline constexpr size_t kEventQueueCapacity = 1024;
inline constexpr std::chrono::milliseconds kDefaultGather{100};

struct Event {
  std::string Topic;
  std::chrono::system_clock::time_point PublishTime{};  // not filled by NewEvent
  std::any Data;
};

Event NewEvent(std::string_view topic, std::any data);

// A listener receives the events of its topics. Publish is called by the
// dispatch task; it may wait while the listener cannot take the event.
// BeginBatch/EndBatch bracket the Publish calls for one batch of events: a
// listener with a queue can wake its task once for all of them.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Close() = 0;
  virtual void Init() = 0;
  virtual void Publish(Event event) = 0;
  virtual void Start() = 0;
  virtual void BeginBatch() {}
  virtual void EndBatch() {}
};

using ListenerPtr = std::unique_ptr<Listener>;
using ListenerFactory = std::function<ListenerPtr()>;

struct Subscriber {
  ListenerPtr listener;
  std::vector<std::string> topics;
};

using SubscriberOption = std::function<void(Subscriber&)>;

// Appends `topics` to the subscriber's topics.
SubscriberOption WithTopics(std::vector<std::string> topics);

class Center {
 public:
  explicit Center(size_t capacity = kEventQueueCapacity, AlertLimitSettings limit = {},
                  std::chrono::nanoseconds gather = kDefaultGather);
  ~Center();  // stops the tasks
  Center(const Center&) = delete;
  Center& operator=(const Center&) = delete;

  // Makes the listener with `factory`, applies the options in order and files
  // the subscriber under each of its topics. Only before Start.
  void Register(const ListenerFactory& factory, const std::vector<SubscriberOption>& options = {});

  // Calls Init of every listener on the caller's thread, starts one task per
  // listener running its Start, then the dispatch task. A second call does
  // nothing.
  void Start();

  // Ends the dispatch task (events still queued are dropped), closes every
  // listener and joins the tasks. Safe to call more than once.
  void Stop();

  // Queues the event; waits while the queue is full. Returns false (event not
  // queued) only when the center is stopped or `token` fires first.
  bool Publish(Event event);
  bool Publish(Event event, const sync::CancelToken& token);

  // Publishes alert::Message{text, source, kind} on "alertTopic" without
  // waiting. False when the rate limit held it back or the queue was full
  // (dropped and counted) or the center is stopped.
  bool PublishAlert(std::string_view source, std::string_view kind, std::string text);
  // The same, building the text only for an alert that goes out.
  template <typename MakeText>
  bool PublishAlertWith(std::string_view source, std::string_view kind, MakeText&& make_text) {
    if (!AdmitAlert(source, kind)) return false;
    return QueueAlert(source, kind, std::forward<MakeText>(make_text)());
  }
  // Rate-limited like PublishAlert, but waits for room on the queue until
  // `token` fires or the center stops.
  bool PublishAlertWaiting(std::string_view source, std::string_view kind, std::string text,
                           const sync::CancelToken& token);
  // Applies the rate limit: true when the alert may go out now.
  bool AdmitAlert(std::string_view source, std::string_view kind);
  // Queues an admitted alert without waiting; drops and counts it when full.
  bool QueueAlert(std::string_view source, std::string_view kind, std::string text);
  // Replaces the rate limit's settings (before alerts flow).
  void SetAlertLimit(AlertLimitSettings limit) { limit_.Configure(limit); }

  // Events waiting for dispatch.
  size_t Pending() const { return events_.size(); }
  bool Started() const;

 private:
  void Dispatch();
  void DeliverBatch(const std::vector<Event>& events);
  void Deliver(const Event& event);
  void DeliverAlert(std::string source, std::string kind, std::string text);

  sync::Chan<Event> events_;
  AlertRateLimit limit_;
  const std::chrono::nanoseconds gather_;
  std::atomic<uint64_t> dropped_alerts_{0};  // not yet reported
  sync::CancelToken stop_;  // the dispatch task's stop signal
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::map<std::string, std::vector<std::shared_ptr<Subscriber>>, std::less<>> topic2subscribers_;
  mutable std::mutex mu_;  // guards the start/stop state only
  bool started_ = false;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// The process-wide center and shorthands for it.
Center& DefaultCenter();
void Register(const ListenerFactory& factory, const std::vector<SubscriberOption>& options = {});
void Start();
void Stop();
bool Publish(Event event);
bool Publish(Event event, const sync::CancelToken& token);

// The listener pattern shared by all listeners: Publish queues the event for
// the task running Start, which calls Handle for each event, in order, until
// Close (events still queued then are dropped). A full queue makes Publish
// wait. Subclasses implement Handle.
class QueueListener : public Listener {
 public:
  static constexpr size_t kQueueCapacity = 256;

  QueueListener() : events_(kQueueCapacity) {}
  void Close() override { done_.Cancel(); }
  void Init() override {}
  void Publish(Event event) override { events_.Send(std::move(event), done_); }
  void Start() override;
  void BeginBatch() override { burst_.emplace(events_); }
  void EndBatch() override { burst_.reset(); }

 protected:
  virtual void Handle(const Event& event) = 0;

 private:
  sync::Chan<Event> events_;
  std::optional<sync::Chan<Event>::Burst> burst_;  // dispatch task only
  sync::CancelToken done_;
};

}  // namespace ferrow::eventbus
