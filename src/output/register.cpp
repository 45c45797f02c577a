/*
 * Runs the built-in registrations in turn, passing the settings on to the http output alone.
 */
#include "output/register.h"

#include "output/http/qv/qv.h"
#include "output/http/sensor/sensor.h"

namespace ferrow::output {

void RegisterBuiltins(const http::Settings& settings) {
  http::Register(settings);
  http::qv::Register();
  http::sensor::Register();
}

}  // namespace ferrow::output
