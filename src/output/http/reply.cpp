/*
 * Reads the "code" out of a receiver's JSON answer and reports malformed answers as errors.
 */
#include "output/http/reply.h"

namespace ferrow::output::http {

Status DecodeReply(simdjson::dom::parser& parser, std::string& body, int64_t& code) {
  // Parsing with `false` makes simdjson read the text in place, so its padding must be allocated
  // beforehand. Reserving may move the text, so it comes before data().
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::element doc;
  if (auto err = parser.parse(body.data(), body.size(), false).get(doc); err) {
    return Error{simdjson::error_message(err)};
  }
  simdjson::dom::object obj;
  if (doc.get(obj) != simdjson::SUCCESS) return Error{"the answer is not a JSON object"};
  simdjson::dom::element value;
  if (obj.at_key("code").get(value) == simdjson::SUCCESS && !value.is_null()) {
    int64_t v = 0;
    if (value.get(v) != simdjson::SUCCESS) return Error{"\"code\" is not an integer"};
    code = v;
  }
  return OkStatus();
}

}  // namespace ferrow::output::http
