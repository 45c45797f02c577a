#pragma once
// A client of the Prometheus push gateway protocol.
//
//   Pusher p("http://gw:9091", "ferrow", [&] { return registry.Gather(); });
//   p.Grouping("host", "a1").BasicAuth("u", "pw");
//   p.Add();   // POST <gw>/metrics/job/ferrow/host/a1: replaces the pushed names in the group
//   p.Push();  // PUT: replaces the whole group
//
// The body is the text exposition format. A job name or label value holding a
// '/' (or an empty label value) is sent base64url-encoded ("<name>@base64/<v>").
// Basic authentication is used only when both user name and password are set.
// A push fails on a transport error, on an answer other than 200 or 202, and,
// without sending, when a pushed series already carries a grouping label.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sync/cancel_token.h"
#include "utils/prometheus/registry.h"
#include "utils/result.h"

namespace ferrow::monitor::prometheus {

class Pusher {
 public:
  using Gatherer = std::function<std::vector<utils::prometheus::MetricFamily>()>;

  Pusher(std::string gateway, std::string job, Gatherer gather);

  Pusher& Grouping(std::string name, std::string value);
  Pusher& BasicAuth(std::string username, std::string password);
  Pusher& Timeout(std::chrono::milliseconds timeout);
  // A transfer in progress is abandoned when `token` fires.
  Pusher& CancelOn(sync::CancelToken token);

  Status Push();  // PUT
  Status Add();   // POST

  // Full address of the group: <gateway>/metrics/job/<job>[/<label>/<value>...].
  std::string URL() const;

 private:
  Status Send(const char* method);

  std::string gateway_;
  std::string job_;
  Gatherer gather_;
  std::vector<std::pair<std::string, std::string>> grouping_;
  std::string username_;
  std::string password_;
  std::chrono::milliseconds timeout_{30000};
  sync::CancelToken cancel_;
};

// base64url without padding, as the push gateway reads encoded path parts.
std::string Base64Url(std::string_view data);

}  // namespace ferrow::monitor::prometheus
