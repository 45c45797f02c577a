/*
 * Decodes one JSON line into a Data record and writes a record back as JSON. Decode uses the tree
 * parser; DecodeWalk takes over when a number does not fit that parser, and keeps such numbers as
 * text. Both go through the members, gather type errors and let Verdict pick the one to report.
 * Encode writes the "#" fields from the record but takes the properties from the original line, so
 * it needs the content of this codec's latest Decode. The record's texts are views, some into
 * parser buffers, so they must be used before the codec decodes again.
 */
#include "middleware/data.h"

#include <cstdlib>

#include <fmt/format.h>

#include "middleware/json.h"

namespace ferrow::middleware {

namespace od = simdjson::ondemand;

namespace {

// The values serve as indexes into kKeys and as bit numbers in the masks below. The fields from
// kAccountID to kFirstCheckID must stay one unbroken run, since Classify and Encode loop over it.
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

constexpr std::string_view kKeys[] = {"#account_id", "#app_id", "#distinct_id", "#uuid",           "#type",
                                      "#time",       "#ip",     "#event_name",   "#event_id",       "#first_check_id",
                                      "properties"};

Field Classify(std::string_view key) {
  if (key.empty()) return kOther;
  // A key without '#' can only be "properties", so other plain keys are settled by one comparison.
  // The match is exact, including case.
  if (key[0] != '#') return key == kKeys[kProperties] ? kProperties : kOther;
  for (int f = kAccountID; f <= kFirstCheckID; ++f) {
    if (key == kKeys[f]) return static_cast<Field>(f);
  }
  return kOther;
}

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
    // Stands for kFirstCheckID, so callers must sort out kProperties and kOther beforehand.
    default: return d.FirstCheckID;
  }
}

// The cast lets one switch serve both kinds of access; the view is only read here.
std::string_view SlotOf(const Data& d, Field f) { return Slot(const_cast<Data&>(d), f); }

// Tells which fields accept a number in place of a string. Account, distinct and event ids always
// do; uuid, ip and first check id do only with all_number; the app id, type, time and event name
// never do.
bool MayBeNumber(Field f, bool all_number) {
  if (f == kAccountID || f == kDistinctID || f == kEventID) return true;
  return all_number && (f == kUUID || f == kIP || f == kFirstCheckID);
}

// Reads the routing attribute's value; false when the line is not valid JSON.
bool CaptureAttr(od::value v, Data& out) {
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t == od::json_type::string) {
    out.AttrKind = Data::Attr::kString;
    // get returns an error code that is true on failure, hence the negation to report success.
    return !v.get_string().get(out.AttrText);
  }
  if (t == od::json_type::number) {
    std::string_view raw;
    if (json::RawScalar(v).get(raw) || !json::IsNumberText(raw)) return false;
    out.AttrKind = Data::Attr::kNumber;
    // strtod reads every valid JSON number (huge ones become +-inf).
    std::string text(raw);
    out.AttrNumber = std::strtod(text.c_str(), nullptr);
    return true;
  }
  // The value itself is not kept, but it must still be walked: the on-demand parser checks only
  // what it reads, and broken JSON inside would go unnoticed.
  out.AttrKind = Data::Attr::kOther;
  return !json::Walk(v, 2);
}

namespace dom = simdjson::dom;
using json::DomTypeName;
using json::IsDomNumber;

}  // namespace

Status EventCodec::Decode(const Bytes& content, bool all_number, Data& out) {
  out.Reset();
  // Turns true only when the tree path finds a properties object. After DecodeWalk it stays false,
  // which makes Encode rebuild the properties member by member.
  props_from_tree_ = false;
  json::ShrinkAfterLargeLine(dom_, content.size());
  json::ShrinkAfterLargeLine(decode_, content.size());
  json::ShrinkAfterLargeLine(encode_, content.size());
  const auto view = json::Padded(content, scratch_);

  // The tree parser checks the whole line at full speed. Numbers it cannot
  // hold (past 64 bits or double range) are still JSON: such lines take the
  // slower walk that keeps every number as text.
  dom::element root;
  // The false tells the parser not to copy its input, which relies on Padded having provided the
  // extra bytes the parser may read past the end.
  const auto err = dom_.parse(view.data(), view.length(), false).get(root);
  if (err == simdjson::NUMBER_ERROR || err == simdjson::NUMBER_OUT_OF_RANGE) return DecodeWalk(view, all_number, out);
  if (err) return Error{"", ErrorKind::kNotJson};
  if (root.type() != dom::element_type::OBJECT) {
    return Errorf("cannot decode event: {} is not an object", DomTypeName(root.type()));
  }

  std::string decode_error;
  unsigned bad_ids = 0;  // bit per Field holding a value of a refused type
  unsigned raw_ids = 0;  // bit per Field holding a number: its text is read below
  for (auto member : dom::object(root)) {
    const Field f = Classify(member.key);
    if (f == kOther) continue;
    const auto t = member.value.type();
    if (f == kProperties) {
      if (t == dom::element_type::OBJECT) {
        const dom::object props(member.value);
        out.HasProperties = true;
        out.PropertiesSize = props.size();
        props_tree_ = props;
        props_from_tree_ = true;
        // Clears what an earlier "properties" object in the same line may have set; the last
        // object counts, while a null one leaves the earlier in place.
        out.AttrKind = Data::Attr::kNone;
        if (!attribute_.empty()) {
          // There is no break after a match, so the last of several equal keys wins.
          for (auto p : props) {
            if (p.key != attribute_) continue;
            const auto pt = p.value.type();
            if (pt == dom::element_type::STRING) {
              out.AttrKind = Data::Attr::kString;
              // The type was checked just before, so no error is expected; the empty body merely
              // uses up the result.
              if (p.value.get_string().get(out.AttrText)) {}
            } else if (IsDomNumber(pt)) {
              out.AttrKind = Data::Attr::kNumber;
              if (p.value.get_double().get(out.AttrNumber)) {}
            } else {
              out.AttrKind = Data::Attr::kOther;
            }
          }
        }
      } else if (t != dom::element_type::NULL_VALUE && decode_error.empty()) {
        decode_error = fmt::format("cannot decode field {}: {} is not an object", member.key, DomTypeName(t));
      }
      continue;
    }
    const unsigned bit = 1u << f;
    if (t == dom::element_type::STRING) {
      if (member.value.get_string().get(Slot(out, f))) {}
      // A string after a number for the same key cancels the number. For
      // {"#account_id":1,"#account_id":"a"} the result is "a"; with the bit left set, the second
      // pass would put 1 back.
      raw_ids &= ~bit;
    } else if (t == dom::element_type::NULL_VALUE) {
      // leaves the field as it is
    } else if (IsDomNumber(t) && MayBeNumber(f, all_number)) {
      // The tree holds the parsed value and not its spelling, so the field is only marked here and
      // filled in the second pass.
      raw_ids |= bit;
    } else if (MayBeNumber(f, all_number)) {
      // Booleans, objects and arrays end up here for fields that may be numbers. For the other
      // fields a number is an error as well and goes to the branch below.
      bad_ids |= bit;
    } else if (decode_error.empty()) {
      decode_error = fmt::format("cannot decode field {}: {} is not a string", member.key, DomTypeName(t));
    }
  }
  // Decided before the second pass, so a refused line does not pay for it.
  if (Status s = Verdict(std::move(decode_error), bad_ids); !s) return s;
  if (raw_ids) {
    // Ids given as numbers keep their text as written (1.50 stays 1.50).
    od::document doc;
    od::object obj;
    if (decode_.iterate(view).get(doc) || doc.get_object().get(obj)) return Errorf("cannot decode event");
    for (auto field : obj) {
      std::string_view key;
      od::value v;
      if (field.unescaped_key().get(key) || field.value().get(v)) return Errorf("cannot decode event");
      const Field f = Classify(key);
      od::json_type t;
      // Repeated keys turn up again here. Strings and nulls are passed over and later numbers
      // overwrite earlier ones, so the last number wins.
      if (f == kOther || f == kProperties || !(raw_ids & (1u << f)) || v.type().get(t) ||
          t != od::json_type::number) {
        continue;
      }
      if (json::RawScalar(v).get(Slot(out, f))) return Errorf("cannot decode event");
    }
  }
  return {};
}

Status EventCodec::Verdict(std::string decode_error, unsigned bad_ids) {
  // A type error outranks the refused ids. Those follow the order of kOrder and not of the line:
  // with #account_id (bit 0) and #event_id (bit 8) both refused, the mask is 257 and the event id
  // is reported.
  if (!decode_error.empty()) return Error{std::move(decode_error)};
  static constexpr std::pair<int, std::string_view> kOrder[] = {
      {kEventID, kErrInvalidEventID}, {kAccountID, kErrInvalidAccountID}, {kDistinctID, kErrInvalidDistinctID},
      {kUUID, kErrInvalidUUID},       {kIP, kErrInvalidIP},               {kFirstCheckID, kErrInvalidFirstCheckID}};
  for (const auto& [f, text] : kOrder) {
    if (bad_ids & (1u << f)) return Error{std::string(text)};
  }
  return {};
}

Status EventCodec::DecodeWalk(simdjson::padded_string_view view, bool all_number, Data& out) {
  auto not_json = [] { return Status(Error{"", ErrorKind::kNotJson}); };
  od::document doc;
  if (decode_.iterate(view).get(doc)) return not_json();
  od::json_type root;
  if (doc.type().get(root)) return not_json();
  if (root != od::json_type::object) {
    // The whole document must prove to be JSON before the complaint about its kind, so a broken
    // array is reported as not JSON.
    if (!json::ValidateDocument(doc)) return not_json();
    return Errorf("cannot decode event: {} is not an object", json::TypeName(root));
  }

  od::object obj;
  if (doc.get_object().get(obj)) return not_json();
  // Held back until the end, because invalid JSON further on must win over a type error, just as
  // the tree path checks the whole line first.
  std::string decode_error;
  unsigned bad_ids = 0;  // bit per Field holding a value of a refused type
  for (auto field : obj) {
    std::string_view key;
    od::value v;
    if (field.unescaped_key().get(key) || field.value().get(v)) return not_json();
    const Field f = Classify(key);
    if (f == kOther) {
      // Unknown members are not kept, but skipping them unread would let malformed values through.
      if (json::Walk(v, 1)) return not_json();
      continue;
    }
    od::json_type t;
    if (v.type().get(t)) return not_json();

    if (f == kProperties) {
      if (t == od::json_type::object) {
        od::object props;
        if (v.get_object().get(props)) return not_json();
        out.HasProperties = true;
        // Count and attribute start afresh for each object, so a repeated "properties" replaces
        // the earlier one instead of adding to it.
        out.PropertiesSize = 0;
        out.AttrKind = Data::Attr::kNone;
        for (auto member : props) {
          std::string_view pkey;
          od::value pv;
          if (member.unescaped_key().get(pkey) || member.value().get(pv)) return not_json();
          ++out.PropertiesSize;
          if (!attribute_.empty() && pkey == attribute_) {
            if (!CaptureAttr(pv, out)) return not_json();
          } else if (json::Walk(pv, 2)) {
            return not_json();
          }
        }
      } else if (t == od::json_type::null) {
        // The type is judged by the first character alone; is_null checks the rest, so a word such
        // as nope is refused.
        bool n = false;
        if (v.is_null().get(n) || !n) return not_json();
      } else {
        if (json::Walk(v, 1)) return not_json();
        if (decode_error.empty()) {
          decode_error = fmt::format("cannot decode field {}: {} is not an object", key, json::TypeName(t));
        }
      }
      continue;
    }

    switch (t) {
      case od::json_type::string:
        if (v.get_string().get(Slot(out, f))) return not_json();
        break;
      case od::json_type::null: {
        bool n = false;
        if (v.is_null().get(n) || !n) return not_json();
        break;
      }
      case od::json_type::number:
        if (MayBeNumber(f, all_number)) {
          std::string_view raw;
          if (json::RawScalar(v).get(raw) || !json::IsNumberText(raw)) return not_json();
          // Kept as written, so a 30-digit id loses no digits.
          Slot(out, f) = raw;
          break;
        }
        // A number in a field that takes none is handled like any other wrong type.
        [[fallthrough]];
      default:
        if (json::Walk(v, 1)) return not_json();
        // The same condition as MayBeNumber, so a number that fell through from above cannot meet
        // it and gives the "is not a string" error.
        if (f == kAccountID || f == kDistinctID || f == kEventID ||
            (all_number && (f == kUUID || f == kIP || f == kFirstCheckID))) {
          bad_ids |= 1u << f;
        } else if (decode_error.empty()) {
          decode_error = fmt::format("cannot decode field {}: {} is not a string", key, json::TypeName(t));
        }
    }
  }
  // The loop stops at the closing brace, so text after the object has to be looked for separately.
  if (!json::AtEnd(doc)) return not_json();

  return Verdict(std::move(decode_error), bad_ids);
}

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
  // Fields go out in enum order and as strings, whatever they were in the line: the number 1.50
  // becomes "1.50". Empty ones are left out.
  for (int f = kAccountID; f <= kFirstCheckID; ++f) {
    const std::string_view v = SlotOf(d, static_cast<Field>(f));
    if (v.empty()) continue;
    key(kKeys[f]);
    json::AppendString(out, v);
  }

  const bool have_props = d.HasProperties && d.PropertiesSize > 0;
  // Without a tree the members cannot be looked up, so this starts as true and forces the slower
  // rebuild.
  bool replaces = !props_from_tree_;  // a hook sets a member the line has
  if (have_props && !replaces) {
    for (const auto& added : cd.AddedProperties) replaces |= props_tree_.at_key(added.first).error() == simdjson::SUCCESS;
  }
  if (have_props && !replaces) {
    // The line's (last) "properties" object as written, blanks removed, then
    // the members the hooks added.
    const auto view = json::Padded(content, encode_scratch_);
    // Encode has its own parser and scratch buffer, because the views in the record may point into
    // those used by Decode and would be overwritten here.
    od::document doc;
    od::object obj;
    if (encode_.iterate(view).get(doc) || doc.get_object().get(obj)) return Errorf("cannot encode event");
    std::string_view raw;
    for (auto field : obj) {
      std::string_view k;
      od::value fv;
      od::object props;
      if (field.unescaped_key().get(k) || field.value().get(fv)) return Errorf("cannot encode event");
      // A null "properties" fails get_object and is skipped, so raw keeps the earlier object; a
      // later object replaces it.
      if (k != kKeys[kProperties] || fv.get_object().get(props)) continue;
      if (props.raw_json().get(raw)) return Errorf("cannot encode event");
    }
    key(kKeys[kProperties]);
    const size_t at = out.size();
    // minify may write whole blocks past the end of its result, so the padding gives it room; the
    // resize below cuts the text back to its true length.
    out.resize(at + raw.size() + simdjson::SIMDJSON_PADDING);
    size_t len = 0;
    if (simdjson::minify(raw.data(), raw.size(), out.data() + at, len)) return Errorf("cannot encode event");
    out.resize(at + len);
    if (!cd.AddedProperties.empty()) {
      // The object has at least one member, so a comma may follow directly: {"a":1} loses its
      // brace, gains ,"b":"x" and is closed again as {"a":1,"b":"x"}.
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
      // Drops the members of an earlier object, so that only the last one is written.
      pb.clear();
      for (auto member : props) {
        std::string_view pkey;
        od::value pv;
        if (member.unescaped_key().get(pkey) || member.value().get(pv)) return Errorf("cannot encode event");
        bool replaced = false;
        // A member set by a hook is left out here and added after the loop, so the key does not
        // appear twice.
        for (const auto& added : cd.AddedProperties) replaced |= (added.first == pkey);
        if (replaced) continue;
        if (!pb.empty()) pb.push_back(',');
        json::AppendString(pb, pkey);
        pb.push_back(':');
        if (json::AppendRaw(pb, pv)) return Errorf("cannot encode event");
      }
    }
  }
  for (const auto& [ak, av] : cd.AddedProperties) {
    if (!pb.empty()) pb.push_back(',');
    json::AppendString(pb, ak);
    pb.push_back(':');
    json::AppendString(pb, av);
  }
  // With no members left the key is omitted altogether, so an empty "properties" object in the
  // line is not written back.
  if (!pb.empty()) {
    key(kKeys[kProperties]);
    out.push_back('{');
    out.append(pb);
    out.push_back('}');
  }
  out.push_back('}');
  return {};
}

// Without all_number, a uuid, ip or first check id given as a number is refused.
Status Unmarsha(EventCodec& codec, const Bytes& content, Data& out) { return codec.Decode(content, false, out); }

Status UnmarshaWithAllNumber(EventCodec& codec, const Bytes& content, Data& out) {
  return codec.Decode(content, true, out);
}

}  // namespace ferrow::middleware
