#include "eventbus/alert_message.h"

#include <fmt/format.h>

namespace ferrow::alert {

std::string Shorten(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t cut = max;
  // Back off over continuation bytes (10xxxxxx) to the start of the sequence
  // that the cut would split; at most three of them belong to one sequence.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return fmt::format("{}…({} bytes)", text.substr(0, cut), text.size());
}

}  // namespace ferrow::alert
