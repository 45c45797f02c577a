#pragma once
// The "dev" alert output: one warning line "alert msg: <text>" per alert.

#include "alert/alert.h"

namespace ferrow::alert::output::dev {

class Dev : public Output {
 public:
  void Consume(const Message& msg) override;
};

// Registers "dev".
void Register();

}  // namespace ferrow::alert::output::dev
