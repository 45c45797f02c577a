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

#include "sync/chan.h"

namespace ferrow::sync {

template <typename Main, typename Side>
class SideWakesMain {
 public:
  SideWakesMain(Chan<Main>& main, Chan<Side>& side) : side_(side) {
    side_.OnPush([&main] { main.Interrupt(); });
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
