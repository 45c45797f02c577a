#pragma once
// Settings of the plugin host. The defaults are the launcher protocol's
// values; tests shorten the waits.

#include <chrono>
#include <functional>
#include <string>

namespace ferrow::plugin {

struct Settings {
  // From the launch to the handshake line.
  std::chrono::nanoseconds start_timeout = std::chrono::seconds(60);
  // From the handshake line to a serving health check.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  // Bound of one Parse call: a hung program must not stall its source unseen.
  std::chrono::nanoseconds parse_timeout = std::chrono::seconds(60);
  // After the shutdown request, before the program is killed.
  std::chrono::nanoseconds stop_wait = std::chrono::seconds(2);
  int min_port = 10000;
  int max_port = 25000;
  // Parent of the programs' private directories; empty: $TMPDIR when a unix
  // socket path below it fits, else /tmp.
  std::string temp_root;
  // Publishes an alert (a program that died and is started again).
  std::function<void(std::string)> alert;
};

}  // namespace ferrow::plugin
