#pragma once
// The atomic fields of a tracked file's record that also appear in the offset
// file: the file size (a JSON number) and the time of the last delivered
// range (an RFC 3339 JSON string). Several tasks read and write them without
// the record's lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "utils/result.h"

namespace ferrow::heapoffset {

// A signed 64-bit integer with atomic operations; JSON form: a number.
class MarshalableAtomicInt64 {
 public:
  explicit MarshalableAtomicInt64(int64_t v = 0) : v_(v) {}
  int64_t Add(int64_t d) { return v_.fetch_add(d) + d; }
  int64_t Sub(int64_t d) { return v_.fetch_sub(d) - d; }
  int64_t Inc() { return Add(1); }
  int64_t Dec() { return Sub(1); }
  bool CAS(int64_t old_value, int64_t new_value) { return v_.compare_exchange_strong(old_value, new_value); }
  bool CompareAndSwap(int64_t old_value, int64_t new_value) { return CAS(old_value, new_value); }
  int64_t Load() const { return v_.load(); }
  void Store(int64_t v) { v_.store(v); }
  int64_t Swap(int64_t v) { return v_.exchange(v); }
  std::string String() const { return std::to_string(Load()); }
  void AppendJSON(std::string& out) const;
  // A non-number leaves the value unchanged and fails.
  Status UnmarshalJSON(const nlohmann::json& j);

 private:
  std::atomic<int64_t> v_;
};

// An atomically replaced point in time (nanoseconds since the Unix epoch, UTC).
// Load() of a value never stored is the zero time (year 1). JSON form: RFC 3339
// text with up to nine fractional digits, trailing zeros dropped ("Z" for UTC).
class MarshalableAtomicTime {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  static constexpr int64_t kZero = INT64_MIN;

  bool IsZero() const { return ns_.load() == kZero; }
  int64_t UnixNano() const { return ns_.load(); }  // kZero for the zero time
  TimePoint Load() const;
  void Store(TimePoint t);
  void StoreUnixNano(int64_t ns) { ns_.store(ns); }
  void AppendJSON(std::string& out) const;
  Status UnmarshalJSON(const nlohmann::json& j);

  // Formatting and parsing of the text form (exposed for tests and tools).
  static std::string Format(int64_t unix_nano);
  static Result<int64_t> Parse(std::string_view text);

 private:
  std::atomic<int64_t> ns_{kZero};
};

}  // namespace ferrow::heapoffset
