#pragma once
// application/x-www-form-urlencoded bodies and Base64, as the receiver reads
// them.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ferrow::receiver {

// Percent-decodes one form component ("+" is a space). nullopt on a bad escape.
std::optional<std::string> FormUnescape(std::string_view text);

// Splits "a=1&b=2" into fields (the last of repeated names wins). nullopt on a
// bad escape.
std::optional<std::map<std::string, std::string, std::less<>>> ParseForm(std::string_view body);

// Standard Base64 with "=" padding. nullopt when the text is not Base64.
std::optional<std::string> Base64Decode(std::string_view text);
std::string Base64Encode(std::string_view bytes);

}  // namespace ferrow::receiver
