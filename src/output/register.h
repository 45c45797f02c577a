#pragma once
// Registers the outputs and request formats that ship with ferrow: the "http"
// output and the "qv" and "sensor" request formats. Called from main and from
// test set-up.

#include "output/http/http_output.h"

namespace ferrow::output {

void RegisterBuiltins(const http::Settings& settings = {});

}  // namespace ferrow::output
