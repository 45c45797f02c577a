/*
 * Makes the outputs available to Lookup; call it before StartAndRun.
 */
#include "alert/output/builtins.h"

#include "alert/output/dev/dev.h"
#include "alert/output/feishu/robot.h"

namespace ferrow::alert::output {

void RegisterBuiltins() {
  dev::Register();
  feishu::Register();
}

}  // namespace ferrow::alert::output
