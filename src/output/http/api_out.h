#pragma once
// http::APIOut: how a batch body and the request headers are presented to the
// receiver for one data type ("qv": the body as it is with descriptive
// headers; "sensor": a urlencoded form). One object per output, used by that
// output's sender task only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace ferrow::configurations {
struct DataSourceConfig;
}

namespace ferrow::output::http {

using Header = std::pair<std::string, std::string>;

class APIOut {
 public:
  virtual ~APIOut() = default;
  // The request body for a batch body (compressed or not). The view stays
  // valid until the next call.
  virtual std::string_view GetBody(std::string_view body) = 0;
  // True when GetBody returns every body unchanged: the output may then send
  // a batch without building its body first.
  virtual bool BodyUnchanged() const { return false; }
  // The headers of every request, names exactly as sent. The output adds
  // "QV-Integration-Count" per request.
  virtual const std::vector<Header>& GetHeader() const = 0;
};

using APIOutPtr = std::unique_ptr<APIOut>;
using APIOutMaker = std::function<APIOutPtr(const configurations::DataSourceConfig&)>;

// Enters a maker under a data type, only if that key is still free.
void RegisterAPIOut(std::string data_type, APIOutMaker maker);
// The maker for a data type, or an empty function.
APIOutMaker FindAPIOut(std::string_view data_type);

}  // namespace ferrow::output::http
