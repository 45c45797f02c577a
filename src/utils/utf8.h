#pragma once
// UTF-8 as JSON demands it.

#include <cstddef>
#include <string_view>

namespace ferrow::utils {

// Length of the well-formed UTF-8 sequence that starts at s[i] (no overlong
// forms, no surrogates, nothing above U+10FFFF), 0 when there is none.
size_t Utf8SequenceLength(std::string_view s, size_t i);

}  // namespace ferrow::utils
