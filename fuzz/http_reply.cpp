// The receiver's answers as the agent reads them: the answer to a batch
// (first byte even) and the replies of the control endpoints and of the app
// id check (first byte odd). A reply that decodes must encode and decode again to the same value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "modules/response.h"
#include "output/http/reply.h"

using ferrow::fuzz::Check;

namespace {

simdjson::dom::parser g_parser;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ferrow::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = ferrow::fuzz::AsText(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    // Through a buffer that is reused, as the sender's answer buffer is.
    static std::string body;
    body.assign(text);
    int64_t code = 0;
    (void)ferrow::output::http::DecodeReply(g_parser, body, code);
    return 0;
  }
  auto reply = ferrow::modules::DecodeResponse(text);
  if (!reply || !reply->present) return 0;
  const std::string again = reply->value.ToJSON();
  auto reread = ferrow::modules::DecodeResponse(again);
  Check(reread.ok() && reread->present && reread->value == reply->value, "a reply encodes and decodes again", again);

  return 0;
}
