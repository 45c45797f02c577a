#pragma once
// alert::Message: the payload of the "alertTopic" event, and the publishing
// shorthands every publisher (runner, inputs, outputs, offsets) uses without
// depending on the alert server.
//
// Publishers give the text, their source (a data source's app_id, or the
// part of the process that raised it) and a short fixed kind ("rejected
// line", "send error"): the rate limit counts per (source, kind). The alert
// server sets extra from its settings.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "eventbus/eventbus.h"
#include "sync/cancel_token.h"

namespace ferrow::alert {

struct Message {
  std::string Msg;
  std::string extra;
  std::string source;
  std::string kind;

  const std::string& String() const { return Msg; }
  const std::string& Extra() const { return extra; }
};

// How much of a raw input line an alert quotes.
inline constexpr size_t kMaxQuoted = 512;

// `text` when it has at most `max` bytes; otherwise its first bytes up to
// `max`, never cutting a UTF-8 sequence, followed by "…(N bytes)" with the
// full length.
std::string Shorten(std::string_view text, size_t max = kMaxQuoted);

}  // namespace ferrow::alert

namespace ferrow::eventbus {

// Shorthands for the process-wide center; none of them waits except
// PublishAlertWaiting.
inline bool PublishAlert(std::string_view source, std::string_view kind, std::string text) {
  return DefaultCenter().PublishAlert(source, kind, std::move(text));
}
template <typename MakeText>
bool PublishAlertWith(std::string_view source, std::string_view kind, MakeText&& make_text) {
  return DefaultCenter().PublishAlertWith(source, kind, std::forward<MakeText>(make_text));
}
inline bool PublishAlertWaiting(std::string_view source, std::string_view kind, std::string text,
                                const sync::CancelToken& token) {
  return DefaultCenter().PublishAlertWaiting(source, kind, std::move(text), token);
}

}  // namespace ferrow::eventbus
