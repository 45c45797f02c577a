#pragma once

#include <string>

namespace ferrow::ctrl {

// The banner at the head of the help text and of `version`: an empty line, a
// rule of 56 "=", an empty line, six 56-column rows of art, an empty line, the
// rule again and a line break.
std::string Banner();

}  // namespace ferrow::ctrl
