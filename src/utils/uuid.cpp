#include "utils/uuid.h"

#include <uuid/uuid.h>

namespace ferrow::utils {

std::string GenerateUUID() {
  // libuuid always produces a time-based value (falling back to a random node
  // and clock sequence when it cannot reach its daemon), so there is no
  // failure to report here.
  uuid_t id;
  uuid_generate_time(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace ferrow::utils
