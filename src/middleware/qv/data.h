#pragma once
// qv::Data: a qv event, decoded from one JSON line without copying.
//
// Text fields are views into the line or into the codec's parse buffers; they
// stay valid until the codec decodes the next line. Keys are matched exactly.
// The whole line is checked to be JSON while it is decoded (one pass).
// An id ("#account_id", "#distinct_id", "#event_id", and with all_number also
// "#uuid", "#ip", "#first_check_id") may be a number: its text is taken as
// written (1.50 stays 1.50). Other reserved keys must hold a string or null,
// "properties" an object or null; other top-level keys are ignored (and are
// not written back by Encode).
//
// ContentData is one event being processed: the hooks (HookFn) rewrite it and
// set DataChanged; only then is the line re-encoded. EventCodec owns the
// reusable parsers and buffers (one per middleware instance, one thread).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "middleware/object_scanner.h"
#include "offset/result.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace ferrow::middleware::qv {

inline constexpr std::string_view kErrInvalidEventID = "invalid event id";
inline constexpr std::string_view kErrInvalidAccountID = "invalid account id";
inline constexpr std::string_view kErrInvalidDistinctID = "invalid distinct id";
inline constexpr std::string_view kErrInvalidUUID = "invalid UUID";
inline constexpr std::string_view kErrInvalidIP = "invalid IP";
inline constexpr std::string_view kErrInvalidFirstCheckID = "invalid first check id";

struct Data {
  std::string_view AccountID;
  std::string_view AppID;
  std::string_view DistinctID;
  std::string_view UUID;
  std::string_view Type;
  std::string_view Time;
  std::string_view IP;
  std::string_view EventName;
  std::string_view EventID;
  std::string_view FirstCheckID;
  // "properties": present as an object, and how many members it has.
  bool HasProperties = false;
  size_t PropertiesSize = 0;
  // The member of "properties" named by the codec's routing attribute.
  enum class Attr { kNone, kString, kNumber, kOther };
  Attr AttrKind = Attr::kNone;
  std::string_view AttrText;  // kString: its content
  double AttrNumber = 0;      // kNumber: its value

  // Field by field: assigning a fresh Data compiles to a block clear that
  // costs more than the whole rest of a short event's bookkeeping.
  void Reset() {
    AccountID = AppID = DistinctID = UUID = Type = Time = IP = EventName = EventID = FirstCheckID = {};
    HasProperties = false;
    PropertiesSize = 0;
    AttrKind = Attr::kNone;
    AttrText = {};
    AttrNumber = 0;
  }
};

struct ContentData;
using HookFn = std::function<void(ContentData&)>;

struct ContentData {
  Data Content;
  bool DataChanged = false;
  // Properties set by hooks, as text values; they replace members of the same name.
  std::vector<std::pair<std::string_view, std::string_view>> AddedProperties;
  // Storage for a text a hook made (a new UUID).
  std::string Owned;
  const offset::Result* Result = nullptr;

  void Reset() {
    Content.Reset();
    DataChanged = false;
    AddedProperties.clear();
    Result = nullptr;
  }
};

class EventCodec {
 public:
  // Checks that `content` is JSON: when it is not, the error is of kind
  // kNotJson with an empty text (the caller words the message).
  // Then decodes it into `out`; a decoding error has its own text.
  // all_number: "#uuid", "#ip" and "#first_check_id" may hold numbers too.
  Status Decode(const Bytes& content, bool all_number, Data& out);

  // Writes the event as compact JSON: reserved keys in their fixed order,
  // empty ones left out, properties with their members' exact text plus the
  // added ones. The line must be the one last decoded.
  Status Encode(const ContentData& cd, const Bytes& content, std::string& out);

  // The member of "properties" to capture into Data::Attr* (app id routing).
  void set_attribute(std::string attribute) { attribute_ = std::move(attribute); }

 private:
  ObjectScanner scanner_;
  simdjson::ondemand::parser encode_;
  Bytes encode_scratch_;
  std::string attribute_;
  std::string props_;
  // The line's "properties" in the tree parser (when the tree decoded the line).
  simdjson::dom::object props_tree_;
  bool props_from_tree_ = false;
};

// Decoding entry points named after the event record.
Status Unmarsha(EventCodec& codec, const Bytes& content, Data& out);
Status UnmarshaWithAllNumber(EventCodec& codec, const Bytes& content, Data& out);

}  // namespace ferrow::middleware::qv
