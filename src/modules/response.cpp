/*
 * Writes and reads the small JSON bodies of the control endpoints. The encoders fill an ordered
 * object, so keys come out in the order they are assigned. The decoders share one path: parse,
 * accept null as an empty record, insist on an object, then check each field. They fill a local
 * record, so a failed decode hands back an error and no partial result.
 */
#include "modules/response.h"

#include <nlohmann/json.hpp>

namespace ferrow::modules {

namespace {

using ordered = nlohmann::ordered_json;

// Text that is not valid UTF-8 is replaced rather than failing the encoding.
std::string encode(const ordered& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The library reports malformed text by throwing; callers here get an Error with its message
// instead.
Result<nlohmann::json> parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
}

// A text member, or "" when absent; an error for any other kind.
Result<std::string> textMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Errorf("json: cannot read {} into a text: \"{}\"", it->type_name(), key);
  return it->get<std::string>();
}

}  // namespace

std::string Response::ToJSON() const {
  ordered j;
  j["code"] = code;
  j["ip"] = ip;
  return encode(j);
}

Result<DecodedResponse> DecodeResponse(std::string_view text) {
  auto j = parse(text);
  if (!j) return j.error();
  DecodedResponse out;
  if (j->is_null()) return out;
  if (!j->is_object()) return Errorf("json: cannot read {} into a response", j->type_name());
  out.present = true;
  if (auto it = j->find("code"); it != j->end() && !it->is_null()) {
    // True for signed and unsigned integers but not for floats, so 1 is accepted and 1.0 is
    // refused.
    if (!it->is_number_integer()) return Errorf("json: cannot read {} into the field \"code\"", it->type_name());
    // Non-negative integers are stored unsigned, and the conversion below would wrap large ones:
    // 9223372036854775808 would turn into a negative code.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return Error{"json: \"code\" out of range"};
    out.value.code = it->get<int64_t>();
    out.has_code = true;
  }
  auto ip = textMember(*j, "ip");
  if (!ip) return ip.error();
  out.value.ip = std::move(*ip);
  return out;
}

std::string SourceRequest::ToJSON() const {
  ordered j;
  j["source_ip"] = source_ip;
  return encode(j);
}

std::string StopRequest::ToJSON() const {
  ordered j;
  j["source_ip"] = source_ip;
  j["source_role"] = source_role;
  return encode(j);
}

Result<StopRequest> DecodeStopRequest(std::string_view text) {
  auto j = parse(text);
  if (!j) return j.error();
  StopRequest out;
  // Null gives the same empty record as {}; unlike DecodedResponse, this type has no flag to tell
  // them apart.
  if (j->is_null()) return out;
  if (!j->is_object()) return Errorf("json: cannot read {} into a stop request", j->type_name());
  auto ip = textMember(*j, "source_ip");
  if (!ip) return ip.error();
  auto role = textMember(*j, "source_role");
  if (!role) return role.error();
  out.source_ip = std::move(*ip);
  out.source_role = std::move(*role);
  return out;
}

}  // namespace ferrow::modules
