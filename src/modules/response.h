#pragma once
// The JSON bodies of the control endpoints and of the receiver's app id check.
//
//   Response          {"code":<RespCode>,"ip":"<text>"}  (keys in this order)
//   LivenessResponse  = Response, ip = the host name
//   StopResponse      = Response, ip = ""
//   SourceRequest     {"source_ip":"<text>"}
//   StopRequest       {"source_ip":"<text>","source_role":"d"|"t"|""}
//
// Encoding never fails for these records; decoding reports what was wrong.

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace ferrow::modules {

// 0 means success and is the only value the control endpoints send.
using RespCode = int64_t;
inline constexpr RespCode kRespCodeSuccess = 0;

struct Response {
  RespCode code = kRespCodeSuccess;
  std::string ip;

  std::string ToJSON() const;
  bool operator==(const Response&) const = default;
};
using LivenessResponse = Response;
using StopResponse = Response;

// Reads a Response. A JSON `null` gives an empty result (nullopt in `present`);
// anything that is not an object with an integer "code" (when given) is an
// error. A missing "ip" is empty; a missing "code" leaves `has_code` false.
struct DecodedResponse {
  bool present = false;   // false for `null`
  bool has_code = false;  // the object carried "code"
  Response value;
};
Result<DecodedResponse> DecodeResponse(std::string_view text);

struct SourceRequest {
  std::string source_ip;

  std::string ToJSON() const;
  bool operator==(const SourceRequest&) const = default;
};

struct StopRequest {
  std::string source_ip;
  std::string source_role;  // the sender's role: "d", "t" or ""

  std::string ToJSON() const;
  bool operator==(const StopRequest&) const = default;
};
// Reads a StopRequest; unknown keys are ignored, missing ones stay empty.
// Errors: the text is not JSON, or not an object with text values.
Result<StopRequest> DecodeStopRequest(std::string_view text);

}  // namespace ferrow::modules
