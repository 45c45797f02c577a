/*
 * Carries events from publishing threads through one bounded queue to a single dispatch thread,
 * which gathers them into batches and hands each to the listeners filed under its topic.
 * Registration fills two containers that the dispatch thread later reads without a lock, so it has
 * to be over before Start. Alerts pass the rate limit before they reach the queue, while summaries
 * and the count of dropped alerts are delivered by the dispatch thread itself. Stop signals and
 * closes first and joins last, so that waiting threads can leave.
 */
#include "eventbus/eventbus.h"

#include <pthread.h>

#include <fmt/format.h>

#include "eventbus/alert_message.h"
#include "log/log.h"
#include "sync/gather.h"

namespace ferrow::eventbus {

Event NewEvent(std::string_view topic, std::any data) {
  Event e;
  e.Topic = std::string(topic);
  e.Data = std::move(data);
  return e;
}

// Options add up, since each one appends. A topic named twice files the subscriber twice, and
// Deliver then hands it such an event twice.
SubscriberOption WithTopics(std::vector<std::string> topics) {
  return [topics = std::move(topics)](Subscriber& s) {
    s.topics.insert(s.topics.end(), topics.begin(), topics.end());
  };
}

Center::Center(size_t capacity, AlertLimitSettings limit, std::chrono::nanoseconds gather)
    : events_(capacity), limit_(limit), gather_(gather) {}

Center::~Center() { Stop(); }

void Center::Register(const ListenerFactory& factory, const std::vector<SubscriberOption>& options) {
  auto sub = std::make_shared<Subscriber>();
  sub->listener = factory();
  // A factory that returns null registers nothing, and the options are not run.
  if (!sub->listener) return;
  for (const auto& opt : options) opt(*sub);
  for (const auto& topic : sub->topics) topic2subscribers_[topic].push_back(sub);
  // Moved last, because the loop above still copies the pointer. A subscriber without topics is
  // kept here too and gets Init, Start and the batch calls.
  subscribers_.push_back(std::move(sub));
}

bool Center::Started() const {
  std::lock_guard lock(mu_);
  return started_ && !stopped_;
}

void Center::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  for (const auto& sub : subscribers_) {
    sub->listener->Init();
    // The lambda holds its own shared pointer, so the listener outlives its thread's use of it.
    threads_.emplace_back([sub] {
      pthread_setname_np(pthread_self(), "bus-listener");
      sub->listener->Start();
    });
  }
  // Started after the loop, so each listener's Init has returned before an event can reach it.
  threads_.emplace_back([this] {
    pthread_setname_np(pthread_self(), "bus-dispatch");
    Dispatch();
  });
}

void Center::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Taken out under the lock and joined outside it, so a task that calls Started while it winds
    // down does not deadlock. A second Stop returns at once, even if the first is still joining.
    threads.swap(threads_);
  }
  stop_.Cancel();
  events_.Close();  // publishers waiting for room give up
  // Has to come before the joins: the dispatch thread may be waiting on a listener's full queue,
  // and closing that listener ends the wait.
  for (const auto& sub : subscribers_) sub->listener->Close();
  for (auto& t : threads) t.join();
}

bool Center::Publish(Event event) { return events_.Send(std::move(event), stop_) == sync::ChanStatus::kOk; }

bool Center::Publish(Event event, const sync::CancelToken& token) {
  // Waits on the caller's token; Stop ends the wait by closing the queue.
  const bool alert = event.Topic == kTopicAlert;
  // The topic was compared beforehand because the event is moved away here.
  if (events_.Send(std::move(event), token) != sync::ChanStatus::kOk) return false;
  if (alert) events_.Interrupt();  // not held back by the gathering
  return true;
}

bool Center::AdmitAlert(std::string_view source, std::string_view kind) {
  // With the default limit of 10, the eleventh alert of a pair in one window is kHoldFirst and the
  // twelfth kHold. Just the first needs an interrupt, since the dispatch thread may be waiting
  // with a deadline taken before that summary existed.
  switch (limit_.Admit(source, kind, AlertRateLimit::Clock::now())) {
    case AlertRateLimit::Verdict::kSend:
      return true;
    case AlertRateLimit::Verdict::kHoldFirst:
      events_.Interrupt();  // the dispatch task learns when the summary falls due
      return false;
    case AlertRateLimit::Verdict::kHold:
      break;
  }
  return false;
}

bool Center::QueueAlert(std::string_view source, std::string_view kind, std::string text) {
  Event event = NewEvent(kTopicAlert, alert::Message{std::move(text), {}, std::string(source), std::string(kind)});
  const auto st = events_.TrySend(event);
  // A full queue shows up as kTimeout and is counted; a closed one is not. Relaxed order is enough
  // because the counter guards no other data.
  if (st == sync::ChanStatus::kTimeout) dropped_alerts_.fetch_add(1, std::memory_order_relaxed);
  if (st == sync::ChanStatus::kOk) events_.Interrupt();  // not held back by the gathering
  return st == sync::ChanStatus::kOk;
}

bool Center::PublishAlert(std::string_view source, std::string_view kind, std::string text) {
  if (!AdmitAlert(source, kind)) return false;
  return QueueAlert(source, kind, std::move(text));
}

bool Center::PublishAlertWaiting(std::string_view source, std::string_view kind, std::string text,
                                 const sync::CancelToken& token) {
  if (!AdmitAlert(source, kind)) return false;
  return Publish(NewEvent(kTopicAlert, alert::Message{std::move(text), {}, std::string(source), std::string(kind)}),
                 token);
}

void Center::Deliver(const Event& event) {
  auto it = topic2subscribers_.find(event.Topic);
  if (it == topic2subscribers_.end()) {
    log::Errorf("topic is not found: {}", event.Topic);
    return;
  }
  // Each listener gets its own copy, one after another, so one that waits delays those behind it.
  for (const auto& sub : it->second) sub->listener->Publish(event);
}

// Goes round both queue and rate limit. The dispatch thread calls this, and if it waited for room
// on the queue it alone empties, it would wait for itself.
void Center::DeliverAlert(std::string source, std::string kind, std::string text) {
  Deliver(NewEvent(kTopicAlert, alert::Message{std::move(text), {}, std::move(source), std::move(kind)}));
}

void Center::DeliverBatch(const std::vector<Event>& events) {
  for (const auto& sub : subscribers_) sub->listener->BeginBatch();
  for (const auto& event : events) Deliver(event);
  for (const auto& sub : subscribers_) sub->listener->EndBatch();
}

void Center::Dispatch() {
  constexpr size_t kMaxBatch = 256;
  std::vector<Event> batch;
  batch.reserve(kMaxBatch);
  sync::Gathering<Event> gathering(gather_);
  while (!stop_.Cancelled()) {
    batch.clear();
    // The next summary's due time is the deadline, so a quiet queue still wakes the loop; kTimeout
    // then falls through to the checks below.
    const auto st = gathering.RecvBatch(events_, batch, kMaxBatch, stop_, limit_.NextDue());
    if (st == sync::ChanStatus::kOk) {
      DeliverBatch(batch);
    } else if (st != sync::ChanStatus::kTimeout) {
      break;
    }
    // Checked after batches as well as after time-outs, since under steady traffic the receive may
    // not time out.
    if (auto due = limit_.NextDue(); due && *due <= AlertRateLimit::Clock::now()) {
      for (auto& s : limit_.TakeDue(AlertRateLimit::Clock::now())) {
        std::string text = AlertRateLimit::SummaryText(s);
        DeliverAlert(std::move(s.source), std::move(s.kind), std::move(text));
      }
    }
    if (dropped_alerts_.load(std::memory_order_relaxed) != 0 && events_.size() == 0) {
      // Reads and zeroes in one step: a drop counted after the load above is either in this number
      // or left for the next report.
      const uint64_t n = dropped_alerts_.exchange(0);
      DeliverAlert("alerts", "dropped", fmt::format("{} alerts dropped: the event queue was full", n));
    }
  }
}

void QueueListener::Start() {
  std::vector<Event> batch;
  while (events_.RecvBatch(batch, kQueueCapacity, done_) == sync::ChanStatus::kOk) {
    for (const auto& event : batch) {
      // Checked between events so that Close need not wait for the rest of a batch of up to 256; a
      // Handle already running finishes.
      if (done_.Cancelled()) return;
      Handle(event);
    }
    batch.clear();
  }
}

Center& DefaultCenter() {
  static Center center;
  return center;
}

void Register(const ListenerFactory& factory, const std::vector<SubscriberOption>& options) {
  DefaultCenter().Register(factory, options);
}
void Start() { DefaultCenter().Start(); }
void Stop() { DefaultCenter().Stop(); }
bool Publish(Event event) { return DefaultCenter().Publish(std::move(event)); }
bool Publish(Event event, const sync::CancelToken& token) { return DefaultCenter().Publish(std::move(event), token); }

}  // namespace ferrow::eventbus
