#include "eventbus/eventbus.h"

#include <pthread.h>

#include "log/log.h"

namespace ferrow::eventbus {

Event NewEvent(std::string_view topic, std::any data) {
  Event e;
  e.Topic = std::string(topic);
  e.Data = std::move(data);
  return e;
}

SubscriberOption WithTopics(std::vector<std::string> topics) {
  return [topics = std::move(topics)](Subscriber& s) {
    s.topics.insert(s.topics.end(), topics.begin(), topics.end());
  };
}

Center::Center(size_t capacity) : events_(capacity) {}

Center::~Center() { Stop(); }

void Center::Register(const ListenerFactory& factory, const std::vector<SubscriberOption>& options) {
  auto sub = std::make_shared<Subscriber>();
  sub->listener = factory();
  if (!sub->listener) return;
  for (const auto& opt : options) opt(*sub);
  for (const auto& topic : sub->topics) topic2subscribers_[topic].push_back(sub);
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
    threads_.emplace_back([sub] {
      pthread_setname_np(pthread_self(), "bus-listener");
      sub->listener->Start();
    });
  }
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
    threads.swap(threads_);
  }
  stop_.Cancel();
  events_.Close();  // publishers waiting for room give up
  for (const auto& sub : subscribers_) sub->listener->Close();
  for (auto& t : threads) t.join();
}

bool Center::Publish(Event event) { return events_.Send(std::move(event), stop_) == sync::ChanStatus::kOk; }

bool Center::Publish(Event event, const sync::CancelToken& token) {
  // Waits on the caller's token; Stop ends the wait by closing the queue.
  return events_.Send(std::move(event), token) == sync::ChanStatus::kOk;
}

void Center::Dispatch() {
  Event event;
  while (events_.Recv(event, stop_) == sync::ChanStatus::kOk) {
    auto it = topic2subscribers_.find(event.Topic);
    if (it == topic2subscribers_.end()) {
      log::Errorf("topic is not found: {}", event.Topic);
      continue;
    }
    for (const auto& sub : it->second) sub->listener->Publish(event);
  }
}

void QueueListener::Start() {
  Event event;
  while (events_.Recv(event, done_) == sync::ChanStatus::kOk) Handle(event);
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
