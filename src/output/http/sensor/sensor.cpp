/*
 * Builds requests in the "sensor" format: Register enters a factory, New turns a data-source
 * record into a request object with fixed headers, and GetBody wraps each batch body into a form.
 * The Base64 text and the form live in buffers the object reuses, so a returned body must be used
 * before the next GetBody call.
 */
#include "output/http/sensor/sensor.h"

#include <openssl/evp.h>

#include "configurations/records.h"

namespace ferrow::output::http::sensor {
namespace {

class OutReq final : public APIOut {
 public:
  OutReq(std::string project, bool gzip, std::vector<Header> headers)
      : project_(std::move(project)), gzip_(gzip), headers_(std::move(headers)) {}

  // data_list=<escaped base64>[&gzip=1]&project=<escaped project>: the form's
  // fields in name order.
  std::string_view GetBody(std::string_view body) override {
    // Base64 turns every 3 bytes, or a shorter rest, into 4 characters, and EVP_EncodeBlock adds a
    // NUL: 5 bytes need 4 * 2 + 1 = 9. The returned count (8) leaves the NUL out, so the resize
    // below drops it.
    b64_.resize(4 * ((body.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64_.data()),
                                  reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
    b64_.resize(n < 0 ? 0 : static_cast<size_t>(n));
    form_.clear();
    form_.reserve(b64_.size() + b64_.size() / 8 + project_.size() * 3 + 32);
    form_ += "data_list=";
    AppendFormEscaped(form_, b64_);
    if (gzip_) form_ += "&gzip=1";
    form_ += "&project=";
    AppendFormEscaped(form_, project_);
    return form_;
  }
  const std::vector<Header>& GetHeader() const override { return headers_; }

 private:
  std::string project_;
  bool gzip_;
  std::vector<Header> headers_;
  std::string b64_;
  std::string form_;
};

}  // namespace

// Base64's +, / and = become %2B, %2F and %3D here; a bare + would be read back as a space.
void AppendFormEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

APIOutPtr New(const configurations::DataSourceConfig& cfg) {
  std::vector<Header> h;
  h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  h.emplace_back("project", cfg.app_id);
  // With appid_in_data set, the form's project stays empty while the header still carries app_id.
  return std::make_unique<OutReq>(cfg.appid_in_data ? std::string() : cfg.app_id, cfg.http_compress == "gzip",
                                  std::move(h));
}

void Register() {
  RegisterAPIOut("sensor", [](const configurations::DataSourceConfig& cfg) { return New(cfg); });
}

}  // namespace ferrow::output::http::sensor
