#include "ctrl/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <thread>

namespace ferrow::ctrl {
namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, s);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A console line written after the operator's pipe closed (ferrow start |
  // less, then q) must not end the service: the write just fails.
  ::signal(SIGPIPE, SIG_IGN);
}

SignalWatcher::SignalWatcher(handlerContent& content) {
  std::thread([this, &content] {
    pthread_setname_np(pthread_self(), "signals");
    const sigset_t set = terminationSet();
    for (;;) {
      int signo = 0;
      if (sigwait(&set, &signo) != 0) continue;
      int expected = 0;
      received_.compare_exchange_strong(expected, signo);
      content.signalStop("signal");
    }
  }).detach();
}

std::string SignalText(int signo) {
  const char* text = ::strsignal(signo);
  return text != nullptr ? text : "signal " + std::to_string(signo);
}

}  // namespace ferrow::ctrl
