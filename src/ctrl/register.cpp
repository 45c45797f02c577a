#include "ctrl/register.h"

namespace ferrow::ctrl {

void RegisterAll() {
  // Each module adds its Register...() call here as it is built.
}

}  // namespace ferrow::ctrl
