#pragma once
// The line a plugin program prints when it serves:
//   CORE-VERSION|APP-VERSION|NETWORK|ADDRESS|PROTOCOL[|CERTIFICATE[|...]]
// e.g. "1|1|unix|/tmp/plugin123|grpc|". Five fields, six with an empty
// certificate (ferrow never asks for TLS, so a certificate is refused) and
// seven (a newer launcher's extra field, ignored) are accepted.

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace ferrow::plugin {

struct Endpoint {
  std::string network;  // "unix" or "tcp"
  std::string address;  // socket path or host:port

  // The gRPC target: unix:<path> or host:port.
  std::string Target() const { return network == "unix" ? "unix:" + address : address; }
};

Result<Endpoint> ParseHandshake(std::string_view line, uint64_t app_version);

}  // namespace ferrow::plugin
