/*
 * Lets a revocation callback pause until the runner has delivered what was read. Block sends a
 * trigger and waits for the reply on the same unbuffered channel, which put sends from the
 * runner's side.
 */
#include "input/kafka/revoked_block.h"

#include "log/log.h"

namespace ferrow::input::kafka {

Option ActiveBlockOption(bool active) {
  return [active](revokedBlock& b) { b.blockPartitionsRevoked = active; };
}

Option TimeoutOption(int64_t milliseconds) {
  return [milliseconds](revokedBlock& b) { b.blockPartitionsTimeout = milliseconds; };
}

// Options run after the member defaults are set, so an omitted option keeps its default and a
// later one wins.
revokedBlock::revokedBlock(const std::vector<Option>& options, std::chrono::milliseconds stale_answer)
    : staleAnswer_(stale_answer) {
  for (const auto& o : options) o(*this);
}

void revokedBlock::put() {
  (void)ackChan_.Send(Token{}, never_, sync::Chan<Token>::Clock::now() + staleAnswer_);
}

bool revokedBlock::Block(const sync::CancelToken& token) {
  log::Infof("block isActive: {}", blockPartitionsRevoked);
  if (!blockPartitionsRevoked) return false;
  log::Infof("block start");
  // One deadline for both waits: the group's rebalance is held meanwhile.
  const auto deadline = sync::Chan<Token>::Clock::now() + std::chrono::milliseconds(blockPartitionsTimeout);
  bool answered = false;
  // Success means the listener has taken the trigger, so the receive below cannot pick up its own
  // token. With a 300 ms timeout and a trigger taken after 100 ms, 200 ms remain for the answer.
  if (ackChan_.Send(Token{}, token, deadline) == sync::ChanStatus::kOk) {
    Token t;
    answered = ackChan_.Recv(t, token, deadline) == sync::ChanStatus::kOk;
  }
  log::Infof("block finished");
  return answered;
}

}  // namespace ferrow::input::kafka
