#pragma once
// The receiver's answer to a batch: a JSON object whose "code", when given
// and not null, is an integer; 0 means the batch was taken.

#include <cstdint>
#include <string>

#include <simdjson.h>

#include "utils/result.h"

namespace ferrow::output::http {

// Reads the answer in `body` into `code` (left as it is when the answer has no
// "code"). `body` gets simdjson's padding as spare capacity; `parser` is
// reused from answer to answer.
Status DecodeReply(simdjson::dom::parser& parser, std::string& body, int64_t& code);

}  // namespace ferrow::output::http
