#pragma once
// http::Output: the "http" output. Batches lines into one reused buffer as a
// JSON array, compresses it by `http_compress` into a second reused buffer,
// and POSTs it through one keep-alive libcurl handle until the receiver
// accepts it (status 200 and a JSON object whose "code" is 0) or the token
// fires. The request's shape comes from the APIOut of `data_type`.
//
// An uncompressed batch whose request format sends it unchanged ("qv") is
// not copied into the buffer: its lines stay in the chunks they were read
// (or rewritten) into, which the batch holds until it is sent, and libcurl
// reads the array from them straight into its upload buffer.
//
//   output::RegisterBuiltins();                    // "http", "qv", "sensor"
//   auto out = output::NewOutput(ds, "sender0");   // ds: a prepared data source
//
// Timing and the hooks to metrics and alerts are Settings, so tests can run
// with short retry intervals and observe the counters.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "output/output.h"

namespace ferrow::output::http {

struct Settings {
  std::chrono::nanoseconds retry_interval = std::chrono::seconds(1);
  std::chrono::nanoseconds close_poll = std::chrono::milliseconds(5);
  // A request in flight when the token is cancelled gets this long to be
  // answered; then it is aborted (within about a second more) and the batch
  // counts as not delivered.
  std::chrono::nanoseconds abort_grace = std::chrono::seconds(3);
  // Request time-out: `http_timeout`, at least min_timeout; fallback_timeout
  // when the text cannot be read.
  std::chrono::nanoseconds min_timeout = std::chrono::milliseconds(200);
  std::chrono::nanoseconds fallback_timeout = std::chrono::seconds(600);
  // Besides the pipeline metrics (send_data_count, send_data_failed_count),
  // which are always counted:
  // called with the app id and the line count of each accepted batch.
  std::function<void(std::string_view app_id, int64_t lines)> on_delivered;
  // Called once per attempt from the third attempt of a batch on.
  std::function<void(std::string_view app_id)> on_failed_attempt;
  // Publishes an alert text; empty: the alert goes to the event bus.
  std::function<void(std::string text)> alert;
};

// Builds the output. Errors: "invalid config: url is empty",
// "APIOut fn [<data_type>] not found".
Result<OutputPtr> NewOutput(const configurations::DataSourceConfig& cfg, std::string_view name,
                            const Settings& settings = {});

// Registers NewOutput (with `settings`) under "http", replacing an earlier one.
void Register(const Settings& settings = {});

// The request time-out for an `http_timeout` text (logs and falls back when
// the text is not a duration).
std::chrono::nanoseconds RequestTimeout(std::string_view http_timeout, const Settings& settings = {});

}  // namespace ferrow::output::http
