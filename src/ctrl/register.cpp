#include "ctrl/register.h"

#include "alert/listener/listener.h"
#include "alert/output/builtins.h"
#include "configurations/records.h"
#include "ctrl/process_settings.h"
#include "eventbus/alert_message.h"
#include "input/file/input.h"
#include "input/kafka/kafka_input.h"
#include "middleware/middleware.h"
#include "monitor/status/listeners.h"
#include "offset/heapoffset/offsets_map.h"
#include "output/register.h"
#include "plugin/parser/plugin.h"
#include "runner/station.h"

namespace ferrow::ctrl {

void RegisterAll() {
  input::file::Register();             // source "file"
  input::kafka::Register();            // source "kafka", offset loader "kafka"
  // Offset loader "file"; a failure that ends an offset export loop becomes an alert.
  heapoffset::Settings offsets = OffsetSettings();
  offsets.alert = [](const std::string& text) { eventbus::PublishAlert("offsets", "offset export", text); };
  heapoffset::Register(std::move(offsets));
  output::RegisterBuiltins();          // output "http", request formats "qv" and "sensor"
  middleware::RegisterAll();           // "maxbytes", "filter", "qv", "sensor"
  monitor::status::RegisterListeners();  // "runtimeReader", "runtimeSender" -> throughput status
  alert::output::RegisterBuiltins();   // alert outputs "dev", "feishu_robot"
  alert::listener::Register();         // "alertTopic" -> alert server
  // Parser plugins of sources with `parser` settings.
  runner::RegisterParserFactory([](const configurations::DataSourceConfig& ds) {
    plugin::Settings s;
    s.alert = [app = ds.app_id](std::string text) { eventbus::PublishAlert(app, "plugin restart", std::move(text)); };
    return plugin::parser::NewPlugin(*ds.parser, s);
  });
}

}  // namespace ferrow::ctrl
