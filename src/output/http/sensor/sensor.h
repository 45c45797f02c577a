#pragma once
// The "sensor" request format: a urlencoded form with the Base64 batch body
// in "data_list", "gzip"=1 when the body is gzip, and "project".

#include <string>
#include <string_view>

#include "output/http/api_out.h"

namespace ferrow::output::http::sensor {

APIOutPtr New(const configurations::DataSourceConfig& cfg);
// Enters New under "sensor" (if free).
void Register();

// Appends `text` form-encoded: letters, digits and -_.~ as they are, a space
// as "+", every other byte as "%XX" (upper-case hex).
void AppendFormEscaped(std::string& out, std::string_view text);

}  // namespace ferrow::output::http::sensor
