#pragma once
// "maxbytes": a placeholder step of every chain; it accepts every line unchanged.

#include "middleware/middleware.h"

namespace ferrow::middleware::maxbytes {

class MaxBytes final : public Middleware {
 public:
  Status Handle(source::Input&) override { return {}; }
};

// Registers the "maxbytes" maker.
void Register();

}  // namespace ferrow::middleware::maxbytes
