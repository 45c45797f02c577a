/*
 * Splits a plugin's handshake line at the bars and checks the fields mostly from left to right,
 * returning at the first mismatch; what remains is the endpoint to connect to.
 */
#include "plugin/handshake.h"

#include <vector>

namespace ferrow::plugin {

Result<Endpoint> ParseHandshake(std::string_view line, uint64_t app_version) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::vector<std::string_view> f;
  while (true) {
    const size_t bar = line.find('|');
    // Empty fields are kept: "1|1|unix|/tmp/p|grpc|" gives six, the last one empty.
    f.push_back(line.substr(0, bar));
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
  if (f.size() < 5 || f.size() > 7) {
    return Errorf("unrecognized remote plugin message: {}", fmt::join(f, "|"));
  }
  if (f[0] != "1") return Errorf("incompatible core API version with plugin. Plugin version: {}, Core version: 1", f[0]);
  // Compared as text, so "01" does not match version 1.
  if (f[1] != std::to_string(app_version)) {
    return Errorf("incompatible API version with plugin. Plugin version: {}, Core version: {}", f[1], app_version);
  }
  if (f[2] != "unix" && f[2] != "tcp") return Errorf("unknown address type: {}", f[2]);
  if (f[3].empty()) return Error{"plugin gave an empty address"};
  if (f[4] != "grpc") return Errorf("unsupported plugin protocol \"{}\". Supported: [grpc]", f[4]);
  if (f.size() >= 6 && !f[5].empty()) return Error{"plugin offered a server certificate; TLS is not supported"};
  // The fields are views into the caller's line, so the endpoint takes copies.
  return Endpoint{std::string(f[2]), std::string(f[3])};
}

}  // namespace ferrow::plugin
