#pragma once
// The example listener: prints the Data of every "example" event as one line
// on standard output (texts and numbers as they are, other payloads by type).

#include "eventbus/eventbus.h"

namespace ferrow::eventbus::listener {

class Example : public QueueListener {
 protected:
  void Handle(const Event& event) override;
};

// Registers the example listener for the topic "example" on `center`.
void RegisterExample(Center& center = DefaultCenter());

}  // namespace ferrow::eventbus::listener
