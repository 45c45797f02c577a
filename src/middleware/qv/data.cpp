/*
 * Turns one JSON line into a Data record and writes a changed record back as a line. Decode hands
 * EventRules to the scanner, which calls it once per top-level member; EventRules stores views and
 * collects type errors, and its Verdict picks the error to report once the scan has passed. Encode
 * then builds the new line from the record, but reads "properties" again from the line itself,
 * because the record holds only its size and one captured member. It therefore needs the same line
 * that Decode last saw.
 */
#include "middleware/qv/data.h"

#include <fmt/format.h>

#include "middleware/json.h"

namespace ferrow::middleware::qv {

namespace od = simdjson::ondemand;

namespace {

// The order matters in three ways: it indexes kKeys, it is the order in which Encode writes the
// keys, and each value is a bit position in bad_ids. The text fields must stay contiguous from
// kAccountID to kFirstCheckID, because Encode loops over that range.
enum Field : int {
  kAccountID,
  kAppID,
  kDistinctID,
  kUUID,
  kType,
  kTime,
  kIP,
  kEventName,
  kEventID,
  kFirstCheckID,
  kProperties,
  kOther,
};

// Indexed by Field, so both lists must change together. A key of a new length also needs its own
// case in Classify, or it ends up as kOther.
constexpr std::string_view kKeys[] = {"#account_id", "#app_id", "#distinct_id", "#uuid",           "#type",
                                      "#time",       "#ip",     "#event_name",   "#event_id",       "#first_check_id",
                                      "properties"};

// Every member of every line is classified: by length first, so a key is
// compared with at most three of the reserved names.
Field Classify(std::string_view key) {
  // An equal length is not yet a match: "#ab" has three characters like "#ip", fails the
  // comparison here and becomes kOther.
  auto is = [&](Field f) { return key == kKeys[f] ? f : kOther; };
  switch (key.size()) {
    case 3: return is(kIP);
    case 5:
      if (key == kKeys[kUUID]) return kUUID;
      if (key == kKeys[kType]) return kType;
      return is(kTime);
    case 7: return is(kAppID);
    case 9: return is(kEventID);
    case 10: return is(kProperties);
    case 11: return key == kKeys[kAccountID] ? kAccountID : is(kEventName);
    case 12: return is(kDistinctID);
    case 15: return is(kFirstCheckID);
    default: return kOther;
  }
}

// Takes text fields only: the default branch would hand out FirstCheckID for kProperties or
// kOther, so callers sort those out first.
std::string_view& Slot(Data& d, Field f) {
  switch (f) {
    case kAccountID: return d.AccountID;
    case kAppID: return d.AppID;
    case kDistinctID: return d.DistinctID;
    case kUUID: return d.UUID;
    case kType: return d.Type;
    case kTime: return d.Time;
    case kIP: return d.IP;
    case kEventName: return d.EventName;
    case kEventID: return d.EventID;
    default: return d.FirstCheckID;
  }
}

// Lets Encode share the switch in Slot for a const record; the result is a copy of the view, so
// the record is not modified.
std::string_view SlotOf(const Data& d, Field f) { return Slot(const_cast<Data&>(d), f); }

// Decides two things in EventRules: whether a number is accepted for the field, and whether a
// refused type is reported as an invalid id or as a decoding error.
bool MayBeNumber(Field f, bool all_number) {
  if (f == kAccountID || f == kDistinctID || f == kEventID) return true;
  return all_number && (f == kUUID || f == kIP || f == kFirstCheckID);
}

// The member of "properties" that routes the event to an app id.
template <typename V>
bool CaptureAttr(V& v, Data& out) {
  // The kind is set before the value is read, and a repeated attribute overwrites the earlier one.
  // Booleans, nulls, arrays and objects only leave kOther behind; their content stays unread here.
  switch (v.Type()) {
    case JsonType::string:
      out.AttrKind = Data::Attr::kString;
      return v.String(out.AttrText);
    case JsonType::number:
      out.AttrKind = Data::Attr::kNumber;
      return v.Double(out.AttrNumber);
    default:
      out.AttrKind = Data::Attr::kOther;
      return true;
  }
}

// The type rules of an event's members, for ObjectScanner. Rule errors are
// collected; Verdict picks the one to report.
struct EventRules {
  // Holds references to the caller's record and tree state, so one instance serves a single Decode
  // call.
  EventRules(Data& o, bool numbers, std::string_view attr, simdjson::dom::object& tree, bool& from_tree)
      : out(o), all_number(numbers), attribute(attr), props_tree(tree), props_from_tree(from_tree) {}

  Data& out;
  bool all_number;
  std::string_view attribute;
  simdjson::dom::object& props_tree;
  bool& props_from_tree;
  std::string decode_error;  // the first type error of a member that is not an id
  unsigned bad_ids = 0;      // bit per Field: an id holding a value of a refused type

  // Returns false only when reading a value fails, which the scanner reports as a line that is not
  // JSON. A wrong type is noted and the scan goes on, so broken JSON further along the line takes
  // precedence over a type error.
  template <typename V>
  bool Member(std::string_view key, V& v) {
    const Field f = Classify(key);
    if (f == kOther) return true;
    const JsonType t = v.Type();
    if (f == kProperties) return Properties(key, t, v);
    switch (t) {
      case JsonType::string: return v.String(Slot(out, f));
      // With a repeated key, a null after a string keeps the string, while a later string replaces
      // it.
      case JsonType::null: return true;  // leaves the field as it is
      case JsonType::number:
        if (MayBeNumber(f, all_number)) return v.NumberText(Slot(out, f));
        [[fallthrough]];
      default:
        // With all_number false, a number in "#uuid" takes the else branch and gives a decoding
        // error; with it true, a boolean there sets bit 3 (kUUID) in bad_ids.
        if (MayBeNumber(f, all_number)) {
          bad_ids |= 1u << f;
        } else if (decode_error.empty()) {
          decode_error = fmt::format("cannot decode field {}: {} is not a string", key, json::TypeName(t));
        }
        return true;
    }
  }

  // Records the size and the routing attribute. Each further "properties" object starts these
  // afresh, so the last object counts, the same one Encode picks.
  template <typename V>
  bool Properties(std::string_view key, JsonType t, V& v) {
    if (t == JsonType::object) {
      out.HasProperties = true;
      out.AttrKind = Data::Attr::kNone;
      props_from_tree = v.Tree(props_tree);
      // Without a routing attribute only the count is needed, so the members need not be looked at
      // one by one.
      if (attribute.empty()) return v.Size(out.PropertiesSize);
      out.PropertiesSize = 0;
      return v.Members([&](std::string_view member, V& value) {
        ++out.PropertiesSize;
        return member != attribute || CaptureAttr(value, out);
      });
    }
    // A null is no error and leaves an earlier "properties" object in force.
    if (t != JsonType::null && decode_error.empty()) {
      decode_error = fmt::format("cannot decode field {}: {} is not an object", key, json::TypeName(t));
    }
    return true;
  }

  // Decoding errors come before bad ids, and bad ids follow kOrder rather than the line: if both
  // "#account_id" and "#event_id" are bad, the event id is reported.
  Status Verdict() const {
    if (!decode_error.empty()) return Error{decode_error};
    static constexpr std::pair<int, std::string_view> kOrder[] = {
        {kEventID, kErrInvalidEventID}, {kAccountID, kErrInvalidAccountID}, {kDistinctID, kErrInvalidDistinctID},
        {kUUID, kErrInvalidUUID},       {kIP, kErrInvalidIP},               {kFirstCheckID, kErrInvalidFirstCheckID}};
    for (const auto& [f, text] : kOrder) {
      if (bad_ids & (1u << f)) return Error{std::string(text)};
    }
    return {};
  }
};

}  // namespace

Status EventCodec::Decode(const Bytes& content, bool all_number, Data& out) {
  out.Reset();
  // A line without "properties" never sets this flag, so a value left from the previous line would
  // point Encode at a stale tree.
  props_from_tree_ = false;
  json::ShrinkAfterLargeLine(encode_, content.size());
  EventRules rules(out, all_number, attribute_, props_tree_, props_from_tree_);
  if (Status s = scanner_.Scan(content, rules); !s) return s;
  return rules.Verdict();
}

// Two ways to write "properties": the whole object is minified in one go when no hook replaces one
// of its members, otherwise it is rebuilt member by member. Both parse with encode_, not with the
// scanner's parsers, since the record's views may point into the scanner's buffers.
Status EventCodec::Encode(const ContentData& cd, const Bytes& content, std::string& out) {
  const Data& d = cd.Content;
  out.clear();
  out.push_back('{');
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, k);
    out.push_back(':');
  };
  for (int f = kAccountID; f <= kFirstCheckID; ++f) {
    const std::string_view v = SlotOf(d, static_cast<Field>(f));
    // Clearing a field is thus how a hook removes its key. Ids that came as numbers are written as
    // strings: 1.50 becomes "1.50".
    if (v.empty()) continue;
    key(kKeys[f]);
    json::AppendString(out, v);
  }

  const bool have_props = d.HasProperties && d.PropertiesSize > 0;
  // Starts true when the on-demand walk read the line, because there is then no tree in which to
  // look up the hooks' keys.
  bool replaces = !props_from_tree_;  // a hook sets a member the line has
  if (have_props && !replaces) {
    for (const auto& added : cd.AddedProperties) replaces |= props_tree_.at_key(added.first).error() == simdjson::SUCCESS;
  }
  if (have_props && !replaces) {
    // The line's (last) "properties" object as written, blanks removed, then
    // the members the hooks added.
    const auto view = json::Padded(content, encode_scratch_);
    od::document doc;
    od::object obj;
    if (encode_.iterate(view).get(doc) || doc.get_object().get(obj)) return Errorf("cannot encode event");
    std::string_view raw;
    // No early exit on a match: a later "properties" object must override raw, and a null one is
    // skipped.
    for (auto field : obj) {
      std::string_view k;
      od::value fv;
      od::object props;
      if (field.unescaped_key().get(k) || field.value().get(fv)) return Errorf("cannot encode event");
      if (k != kKeys[kProperties] || fv.get_object().get(props)) continue;
      if (props.raw_json().get(raw)) return Errorf("cannot encode event");
    }
    key(kKeys[kProperties]);
    const size_t at = out.size();
    // Minified text is never longer than its input, so this size plus padding suffices; the string
    // is cut to the real length afterwards.
    out.resize(at + raw.size() + simdjson::SIMDJSON_PADDING);
    size_t len = 0;
    if (simdjson::minify(raw.data(), raw.size(), out.data() + at, len)) return Errorf("cannot encode event");
    out.resize(at + len);
    if (!cd.AddedProperties.empty()) {
      // have_props guarantees at least one member, so a comma can follow directly: {"a":1} is cut
      // to {"a":1 and then grows to {"a":1,"k":"v"}.
      out.pop_back();  // the closing brace
      for (const auto& [ak, av] : cd.AddedProperties) {
        out.push_back(',');
        json::AppendString(out, ak);
        out.push_back(':');
        json::AppendString(out, av);
      }
      out.push_back('}');
    }
    out.push_back('}');
    return {};
  }

  // Members of the line's (last) "properties" object, minus those a hook set.
  std::string& pb = props_;
  pb.clear();
  if (have_props) {
    const auto view = json::Padded(content, encode_scratch_);
    od::document doc;
    od::object obj;
    if (encode_.iterate(view).get(doc) || doc.get_object().get(obj)) return Errorf("cannot encode event");
    for (auto field : obj) {
      std::string_view k;
      od::value fv;
      if (field.unescaped_key().get(k) || field.value().get(fv)) return Errorf("cannot encode event");
      if (k != kKeys[kProperties]) continue;
      od::object props;
      if (fv.get_object().get(props)) continue;  // null: keeps the earlier object
      // Drops the members of an earlier "properties" object, so that only the last one is written.
      pb.clear();
      for (auto member : props) {
        std::string_view pkey;
        od::value pv;
        if (member.unescaped_key().get(pkey) || member.value().get(pv)) return Errorf("cannot encode event");
        bool replaced = false;
        // A member that a hook also sets is left out here and written once below, with the hook's
        // value.
        for (const auto& added : cd.AddedProperties) replaced |= (added.first == pkey);
        if (replaced) continue;
        if (!pb.empty()) pb.push_back(',');
        json::AppendString(pb, pkey);
        pb.push_back(':');
        if (json::AppendRaw(pb, pv)) return Errorf("cannot encode event");
      }
    }
  }
  // Also runs when the line had no properties, in which case the added members form a new object.
  for (const auto& [ak, av] : cd.AddedProperties) {
    if (!pb.empty()) pb.push_back(',');
    json::AppendString(pb, ak);
    pb.push_back(':');
    json::AppendString(pb, av);
  }
  // With no members at all the key is left out, so an empty "properties" object in the line
  // disappears.
  if (!pb.empty()) {
    key(kKeys[kProperties]);
    out.push_back('{');
    out.append(pb);
    out.push_back('}');
  }
  out.push_back('}');
  return {};
}

Status Unmarsha(EventCodec& codec, const Bytes& content, Data& out) { return codec.Decode(content, false, out); }

Status UnmarshaWithAllNumber(EventCodec& codec, const Bytes& content, Data& out) {
  return codec.Decode(content, true, out);
}

}  // namespace ferrow::middleware::qv
