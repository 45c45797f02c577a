#include "ctrl/register.h"

#include "alert/listener/listener.h"
#include "alert/output/builtins.h"
#include "eventbus/alert_message.h"
#include "input/file/input.h"
#include "middleware/middleware.h"
#include "monitor/status/listeners.h"
#include "offset/heapoffset/offsets_map.h"
#include "output/register.h"

namespace ferrow::ctrl {

void RegisterAll() {
  file::Register();                    // source "file"
  heapoffset::Register();              // offset loader "file"
  output::RegisterBuiltins();          // output "http", request formats "qv" and "sensor"
  middleware::RegisterAll();           // "maxbytes", "filter", "qv", "sensor"
  monitor::status::RegisterListeners();  // "runtimeReader", "runtimeSender" -> throughput status
  alert::output::RegisterBuiltins();   // alert outputs "dev", "feishu_robot"
  alert::listener::Register();         // "alertTopic" -> alert server
  // A failure that ends an offset export loop becomes an alert.
  heapoffset::SetAlertHandler([](const std::string& text) { eventbus::PublishAlert(text); });
}

}  // namespace ferrow::ctrl
