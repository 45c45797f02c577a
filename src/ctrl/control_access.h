#pragma once
// Who may use the control endpoints: the loopback rule of POST /stop and the
// HTTP Basic credential in front of /metrics and the diagnostics.

#include <string>
#include <string_view>

namespace ferrow::ctrl {

// True for a numeric peer address on this machine's loopback: 127.0.0.0/8,
// ::1 and IPv4-mapped 127.x (::ffff:127.0.0.1). Anything else, names and
// unparsable texts included, is false.
bool isLoopbackAddress(std::string_view address);

// "Basic " + Base64(user ":" password); "" when both are empty (such a
// credential admits no request).
std::string expectedAuthorization(std::string_view user, std::string_view password);

// Compares an Authorization header with the expected value in constant time
// (for equal lengths). An empty expected value matches nothing.
bool authorizationMatches(std::string_view expected, std::string_view given);

}  // namespace ferrow::ctrl
