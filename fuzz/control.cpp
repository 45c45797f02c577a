// The control endpoints' request handling, without sockets. The input is
// "<peer address>\n<Authorization header>\n<body>": the stop request from that
// peer with that body, and the credential check of the protected endpoints.
// A stop is refused exactly for peers off loopback; a stop request that
// decodes encodes and decodes again to the same value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ctrl/control_access.h"
#include "ctrl/control_handlers.h"
#include "fuzz_common.h"
#include "modules/response.h"

using ferrow::fuzz::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ferrow::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = ferrow::fuzz::AsText(data, size);
  auto next = [&rest] {
    const size_t nl = rest.find('\n');
    const std::string_view part = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return part;
  };
  const std::string_view peer = next();
  const std::string_view authorization = next();
  const std::string_view body = rest;

  ferrow::ctrl::handlerContent content;
  const ferrow::ctrl::ControlReply reply = ferrow::ctrl::handleStop(content, peer, body);
  const bool local = ferrow::ctrl::isLoopbackAddress(peer);
  Check(reply.status == (local ? 200 : 403), "a stop is refused exactly for peers off loopback", peer);
  Check(content.stopped() == local, "only an accepted stop closes the stop signal", peer);

  const std::string expected = ferrow::ctrl::expectedAuthorization("ferrow", "s3cret:pass");
  Check(ferrow::ctrl::authorizationMatches(expected, authorization) == (authorization == expected),
        "the credential matches exactly the expected header", authorization);
  Check(!ferrow::ctrl::authorizationMatches("", authorization), "an empty credential admits nothing", authorization);

  if (auto stop = ferrow::modules::DecodeStopRequest(body)) {
    const std::string again = stop->ToJSON();
    auto reread = ferrow::modules::DecodeStopRequest(again);
    Check(reread.ok() && *reread == *stop, "a stop request encodes and decodes again", again);
  }
  return 0;
}
