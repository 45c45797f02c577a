#pragma once
// The pipeline counters of the transporter, namespace "ferrow2", kept in a
// registry of their own (PipelineRegistry) and served by the control
// endpoints' GET /metrics together with the process metrics.
//
// The update functions are cheap enough for every batch: an atomic add on a
// value that exists from program load; per app id the child is looked up once
// per thread and then cached, so no lock is taken on the way.
//
//   AddSendDataCount(app_id, records)   after the HTTP output delivered a batch
//   AddSendDataFailedDataTime(app_id)   at the start of every attempt after the second for one batch
//   SetSendDataDelay(took)              how long the runner's last send of a batch took
//   SetParsMessageTime(start)           from wrapping a read result into a line until the
//                                       station queue accepted it
//   AddInvalidUtf8Count(app_id)         a line that was not valid UTF-8 went on repaired
//
// Exposed series: ferrow2_cpu_usage, ferrow2_mem_usage (never set),
// ferrow2_send_data_count{appid}, ferrow2_send_data_failed_count{appid},
// ferrow2_invalid_utf8_lines_total{appid}, ferrow2_send_data_delay (ns), ferrow2_read_bytes, ferrow2_write_bytes (never
// set), ferrow2_parser_data_time_use (ns), ferrow2_disk_partitions_usage (no series).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/prometheus/registry.h"
#include "utils/result.h"

namespace ferrow::utils::prometheus {

inline constexpr std::string_view kPipelineNamespace = "ferrow2";

// Registers the pipeline collectors in PipelineRegistry. Call once per process
// (the control endpoint set-up does); a second call fails because the names are
// already registered. Counting works before the call; only serving needs it.
Status InitPrometheusMetrics();

void AddSendDataCount(std::string_view appid, int64_t count);
void AddSendDataFailedDataTime(std::string_view appid);
void SetSendDataDelay(std::chrono::nanoseconds took);
void SetParsMessageTime(std::chrono::steady_clock::time_point start);
void AddInvalidUtf8Count(std::string_view appid);

// The registry the functions above write to.
Registry& PipelineRegistry();

// Text exposition of PipelineRegistry together with the process metrics of
// DefaultRegistry: the body of the control endpoints' GET /metrics, served with
// the content type kTextContentType.
std::string PipelineExposition();

// Current values, for tests and diagnostics.
double SendDataCount(std::string_view appid);
double SendDataFailedCount(std::string_view appid);
double InvalidUtf8Count(std::string_view appid);

}  // namespace ferrow::utils::prometheus
