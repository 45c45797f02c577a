/*
 * Turns an event's payload into text and writes it as one line to standard output.
 */
#include "eventbus/listener/example.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace ferrow::eventbus::listener {

namespace {
std::string Render(const std::any& data) {
  if (!data.has_value()) return "<nil>";
  // The pointer form of any_cast yields null unless the held type matches exactly, so a
  // string_view or an unsigned number falls through to the type name.
  if (auto* s = std::any_cast<std::string>(&data)) return *s;
  if (auto* c = std::any_cast<const char*>(&data)) return *c;
  if (auto* i = std::any_cast<int>(&data)) return std::to_string(*i);
  if (auto* l = std::any_cast<int64_t>(&data)) return std::to_string(*l);
  if (auto* d = std::any_cast<double>(&data)) return fmt::format("{}", *d);
  if (auto* b = std::any_cast<bool>(&data)) return *b ? "true" : "false";
  return fmt::format("<{}>", data.type().name());
}
}  // namespace

void Example::Handle(const Event& event) {
  const std::string line = Render(event.Data) + "\n";
  // Text and newline go out in one call, so output from other threads cannot land between them.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void RegisterExample(Center& center) {
  center.Register([] { return std::make_unique<Example>(); }, {WithTopics({std::string(kTopicExample)})});
}

}  // namespace ferrow::eventbus::listener
