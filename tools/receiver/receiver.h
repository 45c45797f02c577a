#pragma once
// ferrow-receiver: a stand-in for the analytics data receiver.
//
// Routes (the paths the agent derives from push_url):
//   POST /ferrow        qv batches: the body is a JSON array, compressed as the
//                       "compress" header names ("gzip", "lz4", "snappy", "lzo";
//                       anything else: as is); app id from the "appid" header, or
//                       per record ("#app_id") when "custom_appid" is "true".
//   POST /sa            Sensors batches: form fields data_list (Base64 of the
//                       array, gzip when gzip=1) and project (the app id).
//   GET  /check_appid   ?appid=X: code 0 when X is known (any X when no app ids
//                       were given).
//   POST /data_debug    form fields source, appid, dryRun, data: errorLevel 0
//                       when data is an acceptable record.
//   GET  /stats         counters as JSON (see Stats).
//   GET  /last          ?path=/ferrow: the last data request on that path (method,
//                       path, headers, body in Base64).
//   GET|POST /fault     reads or replaces the fault injection (JSON as Fault).
// Every element of a batch must be a JSON object (reserved keys of the right
// type); accepted records are appended as JSON lines, byte for byte, to
// <data dir>/<app id>.jsonl before the answer is sent. A batch that cannot be
// decoded at all is answered with a non-zero code.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace ferrow::receiver {

// Fault injection for data requests. `share` of the requests (spread evenly:
// 0.5 is every second request) get the fault, at most `count` of them
// (-1: no limit).
struct Fault {
  std::string kind = "none";  // none | status | code | garbage | delay | close | answer
  double share = 1.0;
  int status = 500;        // kind "status": this status, body {"code":0}; kind "answer": its status
  int64_t code = 1;        // kind "code": status 200, {"code":<code>}
  int64_t delay_ms = 0;    // kind "delay": answer normally after this delay
  int64_t count = -1;
  std::string body;        // kind "answer": this body (with `status`)

  nlohmann::json ToJson() const;
  // Missing keys keep their defaults; an unknown kind is an error.
  static bool FromJson(const nlohmann::json& j, Fault& out, std::string& error);
};

struct Options {
  std::string data_dir;               // empty: count only, store nothing
  std::vector<std::string> app_ids;   // known app ids; empty: every app id is known
  Fault fault;
  bool verbose = false;
};

class Receiver {
 public:
  explicit Receiver(Options options);
  ~Receiver();
  void Install(httplib::Server& server);
  // A data request whose body has been read into `body` (POST /sa when
  // `sensor`, else POST /ferrow), answered in `res` as the route answers it.
  // The route calls it, and so does the fuzz target, without a socket.
  // `body` may be swapped with storage of an earlier request.
  void HandleData(const httplib::Request& req, std::string& body, httplib::Response& res, bool sensor);
  nlohmann::json Stats() const;

 private:
  struct AppFile;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The file an app id's records are stored in (unsafe characters replaced).
std::string AppFileName(const std::string& app_id);

}  // namespace ferrow::receiver
