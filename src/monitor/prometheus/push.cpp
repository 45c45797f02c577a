/*
 * Sends a snapshot of gathered metrics to a push gateway through libcurl. The chained setters
 * describe the target, and Push and Add differ only in the HTTP method they give to Send. Send
 * checks the names, gathers and renders the families, and makes one request with a new handle. The
 * job and the grouping labels travel in the URL path, in plain escaped or base64url form. Problems
 * with names are reported before a connection is made.
 */
#include "monitor/prometheus/push.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "utils/proxy.h"

namespace ferrow::monitor::prometheus {

namespace prom = utils::prometheus;

namespace {

// The returned text belongs to libcurl and must be released with curl_free; null, its failure
// result, becomes "". A length of 0 would make libcurl run strlen on the data, but Component
// handles empty values before calling this.
std::string PathEscape(std::string_view s) {
  std::unique_ptr<char, void (*)(void*)> out(curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size())),
                                             curl_free);
  return out ? std::string(out.get()) : std::string();
}

// "<name>/<value>" with the value escaped, or base64url-encoded when it holds a
// '/' or is empty.
std::string Component(std::string_view name, std::string_view value) {
  // An empty value would leave an empty path segment, so a lone padding sign stands for it: "zone"
  // gives "zone@base64/=".
  if (value.empty()) return fmt::format("{}@base64/=", name);
  if (value.find('/') != std::string_view::npos) return fmt::format("{}@base64/{}", name, Base64Url(value));
  return fmt::format("{}/{}", name, PathEscape(value));
}

// Keeps at most 4096 bytes of the answer, which serves only as error text. The full count is
// returned even when bytes are dropped, because libcurl treats a smaller one as a write error and
// ends the transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() < 4096) body->append(data, std::min(size * n, 4096 - body->size()));
  return size * n;
}

// A nonzero result makes libcurl abort the transfer, so a cancelled push need not wait for its
// timeout.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<sync::CancelToken*>(user)->Cancelled() ? 1 : 0;
}

}  // namespace

std::string Base64Url(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Three bytes form 24 bits, cut into four 6-bit indexes from the top: "a/b" becomes "YS9i". The
  // casts to uint8_t keep bytes from 0x80 up from being sign-extended into the other bits.
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                       static_cast<uint8_t>(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  const size_t rest = data.size() - i;
  // One leftover byte gives two characters and two give three, with no '=' added: "a" becomes
  // "YQ".
  if (rest) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Pusher::Pusher(std::string gateway, std::string job, Gatherer gather)
    : gateway_(std::move(gateway)), job_(std::move(job)), gather_(std::move(gather)) {
  if (gateway_.find("://") == std::string::npos) gateway_ = "http://" + gateway_;
  while (!gateway_.empty() && gateway_.back() == '/') gateway_.pop_back();
}

Pusher& Pusher::Grouping(std::string name, std::string value) {
  grouping_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Pusher& Pusher::BasicAuth(std::string username, std::string password) {
  username_ = std::move(username);
  password_ = std::move(password);
  return *this;
}

Pusher& Pusher::Timeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  return *this;
}

Pusher& Pusher::CancelOn(sync::CancelToken token) {
  cancel_ = std::move(token);
  return *this;
}

// Labels follow the job in the order Grouping was called. Job "api" with zone "a/b" gives
// "<gateway>/metrics/job/api/zone@base64/YS9i".
std::string Pusher::URL() const {
  std::string url = gateway_ + "/metrics/";
  if (job_.find('/') != std::string::npos) {
    url += "job@base64/" + Base64Url(job_);
  } else {
    url += "job/" + PathEscape(job_);
  }
  for (const auto& [name, value] : grouping_) url += "/" + Component(name, value);
  return url;
}

// On a Pushgateway, PUT replaces all metrics of the group, while POST replaces only those with the
// same names.
Status Pusher::Push() { return Send("PUT"); }
Status Pusher::Add() { return Send("POST"); }

Status Pusher::Send(const char* method) {
  if (job_.empty()) return Errorf("job name is empty");
  for (const auto& [name, value] : grouping_) {
    if (!prom::ValidLabelName(name)) return Errorf("grouping label has invalid name: {}", name);
  }
  auto families = gather_ ? gather_() : std::vector<prom::MetricFamily>{};
  // The gateway puts the grouping labels on the pushed series itself, so a family that already has
  // a label of that name is refused.
  for (const auto& f : families) {
    for (const auto& label : f.label_names) {
      for (const auto& [name, value] : grouping_) {
        if (label == name) return Errorf("pushed metric {} already contains grouping label {}", f.name, name);
      }
    }
  }
  const std::string body = prom::RenderText(families);
  const std::string url = URL();

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Errorf("cannot create http client");
  curl_slist* headers = curl_slist_append(nullptr, fmt::format("Content-Type: {}", prom::kTextContentType).c_str());
  // libcurl does not copy the header list, so the guard keeps it alive until the function returns.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers_guard(headers, curl_slist_free_all);
  std::string answer;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // CURLOPT_POSTFIELDS selects a POST with a body; this option swaps only the method word, so PUT
  // carries the same body.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  // The body is not copied either, so `body` must outlive curl_easy_perform.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Keeps libcurl from using signals for timeouts, which matters as pushes run on a separate
  // thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The progress callback is off by default; without this line the cancel token would not be
  // checked during a transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancel_);
  if (const auto proxy = utils::EnvironmentProxyFor(url); !proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  }
  if (!username_.empty() && !password_.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, username_.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password_.c_str());
  }
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return Errorf("{} {}: {}", method, url, curl_easy_strerror(rc));
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // HTTP error statuses still count as a completed transfer for libcurl, so they are checked here.
  // Redirects are not followed and end up as errors as well.
  if (code != 200 && code != 202) {
    return Errorf("unexpected status code {} while pushing to {}: {}", code, url, answer);
  }
  return OkStatus();
}

}  // namespace ferrow::monitor::prometheus
