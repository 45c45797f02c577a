// ferrow-receiver's data requests, without sockets. The first byte picks the
// route (bit 0: /sa), the app id in the records (bit 1: "custom_appid") and
// the "compress" header (bits 2-4); the rest is the body. Records are stored:
// every stored line must be one JSON value, as the receiver validated it.
// Form and Base64 helpers are exercised on the body too.

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "form.h"
#include "fuzz_common.h"
#include "receiver.h"

using ferrow::fuzz::Check;

namespace {

std::string g_dir;

// Checks and removes every stored file.
void CheckStored() {
  DIR* dir = opendir(g_dir.c_str());
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = g_dir + "/" + name;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) Check(ferrow::fuzz::JsonGrammar::Accepts(line), "a stored record is one JSON value", line);
    unlink(path.c_str());
  }
  closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ferrow::fuzz::QuietLogs();
  char tmpl[] = "/tmp/ferrow-fuzz-receiver-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  g_dir = tmpl;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kCodecs[] = {"", "gzip", "lz4", "snappy", "lzo", "none", "zstd", "GZIP"};
  const uint8_t opts = data[0];
  const bool sensor = (opts & 1) != 0;
  std::string body(ferrow::fuzz::AsText(data + 1, size - 1));

  {
    ferrow::receiver::Options options;
    options.data_dir = g_dir;
    ferrow::receiver::Receiver receiver(options);
    httplib::Request req;
    req.method = "POST";
    req.path = sensor ? "/sa" : "/ferrow";
    req.headers.emplace("compress", kCodecs[(opts >> 2) & 7]);
    if (opts & 2) {
      req.headers.emplace("custom_appid", "true");
    } else {
      req.headers.emplace("appid", "fuzzapp");
    }
    httplib::Response res;
    std::string request_body = body;
    receiver.HandleData(req, request_body, res, sensor);
    Check(res.status == 200, "a data request is answered with 200", res.body);
    Check(nlohmann::json::accept(res.body), "the answer is JSON", res.body);
  }
  CheckStored();

  (void)ferrow::receiver::ParseForm(body);
  const std::string encoded = ferrow::receiver::Base64Encode(body);
  auto decoded = ferrow::receiver::Base64Decode(encoded);
  Check(decoded && *decoded == body, "Base64 decodes what it encoded", encoded);
  (void)ferrow::receiver::Base64Decode(body);
  return 0;
}
