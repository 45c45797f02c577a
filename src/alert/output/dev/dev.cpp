/*
 * Writes alerts to the process log at warning level; Register supplies a factory that ignores the
 * output settings.
 */
#include "alert/output/dev/dev.h"

#include "log/log.h"

namespace ferrow::alert::output::dev {

void Dev::Consume(const Message& msg) { log::Warnf("alert msg: {}\n", msg.Msg); }

void Register() {
  alert::Register("dev", [](const OutCfg&) -> Result<std::unique_ptr<Output>> { return std::unique_ptr<Output>(std::make_unique<Dev>()); });
}

}  // namespace ferrow::alert::output::dev
