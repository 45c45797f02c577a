#pragma once
// Shared set-up of the output tests: data-source records and lines.

#include <string>
#include <string_view>

#include "configurations/records.h"
#include "core/source/input.h"
#include "offset/result.h"
#include "output/http/http_output.h"

namespace ferrow::output::testing {

inline configurations::DataSourceConfig Source(const std::string& url, std::string_view compress = "none",
                                               std::string_view data_type = "qv") {
  configurations::DataSourceConfig cfg;
  cfg.receiver_url = url;
  cfg.app_id = "app1";
  cfg.data_type = std::string(data_type);
  cfg.http_compress = std::string(compress);
  cfg.http_timeout = "30s";
  cfg.batch = 1000;
  cfg.max_batch_size = 1 << 20;
  return cfg;
}

// A file line at `offset` of the file `index`, `size` bytes long in the file.
inline source::Input Line(std::string_view content, int64_t offset, std::string_view index = "/var/log/app/a.log",
                          int64_t size = -1, bool last = true) {
  offset::Result r;
  r.Type = offset::kFileResult;
  r.Content = Bytes::Copy(content);
  r.Index = offset::MakeIndexKey(index);
  r.Offset = offset;
  r.Size = size < 0 ? static_cast<int64_t>(content.size()) + 1 : size;
  source::Input line(std::move(r));
  if (last) line.SetLast();
  return line;
}

// Fast retries for tests.
inline http::Settings FastSettings() {
  http::Settings s;
  s.retry_interval = std::chrono::milliseconds(20);
  return s;
}

}  // namespace ferrow::output::testing
