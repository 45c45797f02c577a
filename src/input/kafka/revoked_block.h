#pragma once
// The revocation hand-off between a Kafka input and its runner.
//
// When the group takes partitions away, the input's revocation callback puts a
// token on the hand-off queue (the trigger) and waits until the runner's
// listener answers on the same queue (InActive, once everything read was
// delivered) or the timeout passes; then delivered positions are committed and
// the partitions move. The queue is a rendezvous: the trigger is taken by the
// listener, the answer by the callback.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "sync/cancel_token.h"
#include "sync/chan.h"

namespace ferrow::input::kafka {

struct Token {};

class BlockPartitionsRevoked {
 public:
  virtual ~BlockPartitionsRevoked() = default;
  virtual void Active() = 0;
  virtual void InActive() = 0;
  virtual sync::Chan<Token>& GetTriggerChan() = 0;
};

class revokedBlock;
using Option = std::function<void(revokedBlock&)>;
Option ActiveBlockOption(bool active);
Option TimeoutOption(int64_t milliseconds);

class revokedBlock final : public BlockPartitionsRevoked {
 public:
  // `stale_answer`: how long an answer waits for the callback that asked for
  // it; after a timed-out hand-off nobody does, and the answer is dropped.
  explicit revokedBlock(const std::vector<Option>& options,
                        std::chrono::milliseconds stale_answer = std::chrono::seconds(1));

  void Active() override { put(); }
  void InActive() override { put(); }
  sync::Chan<Token>& GetTriggerChan() override { return ackChan_; }

  // The revocation callback's part: trigger, then wait for the answer, each
  // bounded by the timeout and by `token`. Returns whether the runner answered.
  bool Block(const sync::CancelToken& token);

  bool blockPartitionsRevoked = false;
  int64_t blockPartitionsTimeout = 300;

 private:
  void put();

  std::chrono::milliseconds staleAnswer_;
  sync::Chan<Token> ackChan_{0};
  sync::CancelToken never_;
};

}  // namespace ferrow::input::kafka
