#include "ctrl/register.h"

#include "middleware/middleware.h"

namespace ferrow::ctrl {

void RegisterAll() {
  // Each module adds its Register...() call here as it is built.
  middleware::RegisterAll();  // "maxbytes", "filter", "qv", "sensor"
}

}  // namespace ferrow::ctrl
