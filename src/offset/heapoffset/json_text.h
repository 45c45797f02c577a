#pragma once
// JSON text helpers of the offset file writer.

#include <string>
#include <string_view>

namespace ferrow::heapoffset {

// Appends `text` as a JSON string (quotes included). Control characters are
// escaped; bytes that are not valid UTF-8 become U+FFFD, so the file always
// parses.
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace ferrow::heapoffset
