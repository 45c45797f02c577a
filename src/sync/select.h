#pragma once
// Merged wait on two channels, without polling.
//
// A task that takes batches from a busy channel (`main`) and now and then an
// item from a second one (`side`, such as a source's error queue) blocks on
// `main` alone: every push to `side`, and its Close, interrupts that wait
// (the receive ends with kTimeout and no items), so the task sees side's items
// at once. A wake that finds the task busy ends its next wait, so none is
// lost. `main` keeps its batch receive and direct hand-over.
//
//   sync::SideWakesMain link(results, errors);
//   for (;;) {
//     st = results.RecvBatch(batch, n, token);       // kTimeout: woken by `errors`
//     while (errors.TryRecv(e) == ChanStatus::kOk) ...;
//   }
//
// The link lasts as long as the SideWakesMain object; both channels must
// outlive it.
//
// A task that hands what it took on itself also blocks sending, on queues
// that may stay full for long (a receiver that is down): given those queues
// (`sends`), the link ends their waits for room too (Send/SendBatch end with
// kTimeout, see Chan::InterruptSend), so side's items are taken while the task
// is held up.

#include <vector>

#include "sync/chan.h"

namespace ferrow::sync {

template <typename Main, typename Side, typename Out = Main>
class SideWakesMain {
 public:
  SideWakesMain(Chan<Main>& main, Chan<Side>& side, std::vector<Chan<Out>*> sends = {}) : side_(side) {
    side_.OnPush([&main, sends = std::move(sends)] {
      main.Interrupt();
      for (Chan<Out>* out : sends) out->InterruptSend();
    });
    // Items that came before the link.
    if (side_.size() > 0 || side_.closed()) main.Interrupt();
  }
  ~SideWakesMain() { side_.OnPush({}); }
  SideWakesMain(const SideWakesMain&) = delete;
  SideWakesMain& operator=(const SideWakesMain&) = delete;

 private:
  Chan<Side>& side_;
};

}  // namespace ferrow::sync
