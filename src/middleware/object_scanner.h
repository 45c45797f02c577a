#pragma once
// ObjectScanner: reads the top-level members of a JSON object line and hands
// each one to a rule set, whichever of simdjson's two parsers reads the line.
//
// The tree parser checks a whole line at full speed but cannot hold numbers
// past 64 bits or the double range. Such lines are still JSON: they are read
// by the on-demand walk, which keeps every number as its text and checks
// validity as it goes (every value the rules leave unread is walked). The
// rules are written once, against the value interface both parsers offer, so
// a line gets the same verdict from either.
//
// Rules: a type with
//   template <typename V> bool Member(std::string_view key, V& value);
// called once per top-level member in line order; false means reading the
// value failed (the line is not JSON). The values (TreeValue, WalkValue) offer:
//   Type()              the JSON type
//   String(text)        the unescaped text of a string
//   NumberText(text)    the exact text of a number as written (1.50 stays
//                       1.50). Top-level members only: the tree parser keeps
//                       no number text, so `text` is filled in before Scan
//                       returns, by a second pass over the line.
//   Double(number)      a number's value (past the double range: +-inf)
//   Size(count)         the member count of an object
//   Members(f)          f(std::string_view key, V& member) -> bool per member
//   Tree(object)        the tree parser's object (false in the walk)
// Texts point into the line or a parser's buffer: valid until the next Scan.
//
// Scan's verdict: OK; an error of kind kNotJson with an empty text; or
// "cannot decode event: <type> is not an object" for other JSON values.
// One scanner per thread.

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "middleware/json.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace ferrow::middleware {

using JsonType = simdjson::ondemand::json_type;

// A top-level number whose text the tree pass could not give: filled in later.
struct PendingNumber {
  size_t member;  // position of the member in the line's object
  std::string_view* text;
};

class TreeValue {
 public:
  TreeValue(simdjson::dom::element e, std::vector<PendingNumber>* pending, size_t member)
      : e_(e), pending_(pending), member_(member) {}

  JsonType Type() const {
    using simdjson::dom::element_type;
    switch (e_.type()) {
      case element_type::ARRAY: return JsonType::array;
      case element_type::OBJECT: return JsonType::object;
      case element_type::STRING: return JsonType::string;
      case element_type::BOOL: return JsonType::boolean;
      case element_type::NULL_VALUE: return JsonType::null;
      default: return JsonType::number;
    }
  }
  bool String(std::string_view& text) {
    // A later member of the same name wins over an earlier number.
    if (pending_ && !pending_->empty()) {
      std::erase_if(*pending_, [&](const PendingNumber& p) { return p.text == &text; });
    }
    return !e_.get_string().get(text);
  }
  bool NumberText(std::string_view& text) {
    if (!pending_) return false;  // nested: not offered
    pending_->push_back({member_, &text});
    return true;
  }
  bool Double(double& number) { return !e_.get_double().get(number); }
  bool Size(size_t& count) {
    simdjson::dom::object o;
    if (e_.get_object().get(o)) return false;
    count = o.size();
    return true;
  }
  template <typename F>
  bool Members(F&& f) {
    simdjson::dom::object o;
    if (e_.get_object().get(o)) return false;
    for (auto m : o) {
      TreeValue v(m.value, nullptr, 0);
      if (!f(m.key, v)) return false;
    }
    return true;
  }
  bool Tree(simdjson::dom::object& object) { return !e_.get_object().get(object); }

 private:
  simdjson::dom::element e_;
  std::vector<PendingNumber>* pending_;  // null below the top level
  size_t member_;
};

class WalkValue {
 public:
  WalkValue(simdjson::ondemand::value v, JsonType type, int depth) : v_(v), type_(type), depth_(depth) {}

  JsonType Type() const { return type_; }
  bool String(std::string_view& text) {
    read_ = true;
    return !v_.get_string().get(text);
  }
  bool NumberText(std::string_view& text) {
    read_ = true;
    std::string_view raw;
    if (json::RawScalar(v_).get(raw) || !json::IsNumberText(raw)) return false;
    text = raw;
    return true;
  }
  bool Double(double& number) {
    std::string_view raw;
    if (!NumberText(raw)) return false;
    // strtod reads every valid JSON number (huge ones become +-inf).
    const std::string text(raw);
    number = std::strtod(text.c_str(), nullptr);
    return true;
  }
  bool Size(size_t& count) {
    count = 0;
    return Members([&](std::string_view, WalkValue&) {
      ++count;
      return true;
    });
  }
  template <typename F>
  bool Members(F&& f) {
    read_ = true;
    simdjson::ondemand::object o;
    if (v_.get_object().get(o)) return false;
    for (auto field : o) {
      std::string_view key;
      simdjson::ondemand::value mv;
      JsonType t;
      if (field.unescaped_key().get(key) || field.value().get(mv) || mv.type().get(t)) return false;
      WalkValue m(mv, t, depth_ + 1);
      if (!f(key, m) || !m.Finish()) return false;
    }
    return true;
  }
  bool Tree(simdjson::dom::object&) { return false; }

  // Checks the value when the rules did not read it.
  bool Finish() { return read_ || !json::Walk(v_, depth_); }

 private:
  simdjson::ondemand::value v_;
  JsonType type_;
  int depth_;
  bool read_ = false;
};

class ObjectScanner {
 public:
  template <typename Rules>
  Status Scan(const Bytes& content, Rules& rules) {
    json::ShrinkAfterLargeLine(tree_, content.size());
    json::ShrinkAfterLargeLine(walk_, content.size());
    const auto view = json::Padded(content, scratch_);
    simdjson::dom::element root;
    const auto err = tree_.parse(view.data(), view.length(), false).get(root);
    if (err == simdjson::NUMBER_ERROR || err == simdjson::NUMBER_OUT_OF_RANGE) return ScanWalk(view, rules);
    if (err) return NotJson();
    if (root.type() != simdjson::dom::element_type::OBJECT) {
      return NotAnObject(TreeValue(root, nullptr, 0).Type());
    }
    pending_.clear();
    size_t member = 0;
    for (auto m : simdjson::dom::object(root)) {
      TreeValue v(m.value, &pending_, member++);
      if (!rules.Member(m.key, v)) return NotJson();
    }
    return pending_.empty() ? OkStatus() : FillNumbers(view);
  }

 private:
  template <typename Rules>
  Status ScanWalk(simdjson::padded_string_view view, Rules& rules) {
    simdjson::ondemand::document doc;
    JsonType root;
    if (walk_.iterate(view).get(doc) || doc.type().get(root)) return NotJson();
    if (root != JsonType::object) {
      if (!json::ValidateDocument(doc)) return NotJson();
      return NotAnObject(root);
    }
    simdjson::ondemand::object obj;
    if (doc.get_object().get(obj)) return NotJson();
    for (auto field : obj) {
      std::string_view key;
      simdjson::ondemand::value v;
      JsonType t;
      if (field.unescaped_key().get(key) || field.value().get(v) || v.type().get(t)) return NotJson();
      WalkValue wv(v, t, 1);
      if (!rules.Member(key, wv) || !wv.Finish()) return NotJson();
    }
    if (!json::AtEnd(doc)) return NotJson();
    return OkStatus();
  }

  // The texts of the numbers the tree pass deferred, from the line itself.
  Status FillNumbers(simdjson::padded_string_view view) {
    simdjson::ondemand::document doc;
    simdjson::ondemand::object obj;
    if (walk_.iterate(view).get(doc) || doc.get_object().get(obj)) return Errorf("cannot decode event");
    size_t member = 0;
    auto next = pending_.begin();
    for (auto field : obj) {
      if (next == pending_.end()) break;
      simdjson::ondemand::value v;
      if (field.value().get(v)) return Errorf("cannot decode event");
      for (; next != pending_.end() && next->member == member; ++next) {
        if (json::RawScalar(v).get(*next->text)) return Errorf("cannot decode event");
      }
      ++member;
    }
    return OkStatus();
  }

  static Status NotJson() { return Error{"", ErrorKind::kNotJson}; }
  static Status NotAnObject(JsonType t) { return Errorf("cannot decode event: {} is not an object", json::TypeName(t)); }

  simdjson::dom::parser tree_;
  simdjson::ondemand::parser walk_;
  Bytes scratch_;
  std::vector<PendingNumber> pending_;
};

}  // namespace ferrow::middleware
