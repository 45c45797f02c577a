#pragma once
// Errors are values: Result<T> holds a T or an Error; Status is Result<void>.
//
//   Result<int64_t> ReadNumber(...);
//   auto r = ReadNumber(p);
//   if (!r) log::Errorf("read failed: {}", r.error());
//
// An Error is its message text plus a kind. The text is what gets logged and
// formats with "{}"; the kind is what callers act on, so no caller ever has to
// look inside the text:
//
//   if (e.Is(ErrorKind::kEndOfFile)) continue;
//   return Errorf(ErrorKind::kNotFound, "lstat {}: file does not exist", path);

#include <cerrno>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace ferrow {

enum class ErrorKind {
  kOther,          // nothing a caller acts on beyond reporting it
  kEndOfFile,      // a reader found no more data for now
  kNotFound,       // the file or path does not exist
  kCancelled,      // the work stopped because the token fired
  kRefusedAppId,   // the receiver refused the app id: the batch counts as delivered
  kNotJson,        // the line is not JSON at all
  kBodyRejected,   // the receiver answered that it could not parse the batch
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;

  const std::string& text() const { return message; }
  bool Is(ErrorKind k) const { return kind == k; }
  bool operator==(const Error&) const = default;
};

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...)};
}

template <typename... Args>
Error Errorf(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...), kind};
}

// kNotFound for ENOENT, kOther for every other errno value.
inline ErrorKind ErrnoKind(int err) { return err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

}  // namespace ferrow

template <>
struct fmt::formatter<ferrow::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const ferrow::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
