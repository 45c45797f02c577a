/*
 * Makes the pass-through step available under its name, ignoring both maker arguments because the
 * step has no settings.
 */
#include "middleware/maxbytes/maxbytes.h"

namespace ferrow::middleware::maxbytes {

void Register() {
  RegisterMaker("maxbytes", [](const configurations::DataSourceConfig&,
                               const SenderIndexFn&) -> Result<std::unique_ptr<Middleware>> {
    return std::unique_ptr<Middleware>(std::make_unique<MaxBytes>());
  });
}

}  // namespace ferrow::middleware::maxbytes
