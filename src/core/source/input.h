#pragma once
// source::Input: a line travelling through a runner (reader -> station ->
// middlewares -> sender batch).
//
// A value type: moving a line between tasks moves a few pointers, and a clone
// shares the content bytes and the origin record (reference counts, no copy).
// The origin Result is read-only once the reader has made the line.

#include <cstdint>
#include <limits>
#include <string_view>

#include "offset/result.h"
#include "utils/bytes.h"

namespace ferrow::source {

inline constexpr int64_t kNoSender = std::numeric_limits<int64_t>::max();

class Input {
 public:
  Input() = default;
  // A line made by the reader: content = the result's bytes, no sender yet.
  // The content is the origin's bytes until FillContent replaces it: no
  // second reference to the read block per line (each one is an atomic
  // count shared by the threads a block's lines pass through).
  explicit Input(offset::Result origin) : origin_(std::move(origin)) {}

  // Same content and origin; out index 0 and not last.
  Input Clone() const {
    Input c;
    c.content_ = content_;
    c.replaced_ = replaced_;
    c.origin_ = origin_;
    c.out_idx_ = 0;
    c.last_ = false;
    return c;
  }

  void FillContent(Bytes content) {
    content_ = std::move(content);
    replaced_ = true;
  }
  const Bytes& GetContent() const { return replaced_ ? content_ : origin_.Content; }
  std::string_view content() const { return GetContent().view(); }
  int64_t Size() const { return static_cast<int64_t>(GetContent().size()); }

  int64_t GetOutIndex() const { return out_idx_; }
  void SetOutIndex(int64_t idx) { out_idx_ = idx; }
  bool Last() const { return last_; }
  void SetLast() { last_ = true; }

  const offset::Result& OriginData() const { return origin_; }

  // Kafka: the topic; files: the last element of the index key read as a path.
  std::string_view GetParserIndex() const {
    const std::string_view index = offset::KeyView(origin_.Index);
    if (origin_.Type == offset::kKafkaResult) return index;
    return PathBase(index);
  }

  // The last element of a path: trailing '/' dropped, then everything up to the
  // last '/'; "" gives "." and a path made only of '/' gives "/".
  static std::string_view PathBase(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
  }

 private:
  Bytes content_;  // when replaced_
  offset::Result origin_;
  int64_t out_idx_ = kNoSender;
  bool last_ = false;
  bool replaced_ = false;
};

}  // namespace ferrow::source
