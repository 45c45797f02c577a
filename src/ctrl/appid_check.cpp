/*
 * Asks each source's receiver whether its app id is valid and turns the answer into a go or no-go
 * for the start. A source is first tested for the skip cases, then its check URL is fetched once
 * and the outcome is sorted into not built, no response or answered. An answer passes only with
 * status 200 and a success code in the body. Failures go through one helper, where the source's
 * ignore setting decides between a warning and a stop; debug mode lets the start go on even after
 * a stop.
 */
#include "ctrl/appid_check.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "log/log.h"
#include "modules/response.h"
#include "utils/proxy.h"

namespace ferrow::ctrl {

namespace {

// Largest reply kept; the answer is a small JSON object.
constexpr size_t kMaxReply = 1 << 20;

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Reports the whole chunk as consumed even when part of it is dropped, because libcurl aborts the
// transfer on a smaller count. With 1048570 bytes stored and 100 arriving, 6 are kept and 100 is
// returned.
size_t collect(char* data, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * nmemb;
  if (body->size() < kMaxReply) body->append(data, std::min(n, kMaxReply - body->size()));
  return n;
}

// What one GET of the check URL gave.
struct Reply {
  // Starts as NotBuilt, so the early returns in get need to set only the error text.
  enum class Kind { NotBuilt, NoResponse, Answered } kind = Kind::NotBuilt;
  std::string error;  // NotBuilt, NoResponse
  long status = 0;    // Answered
  std::string body;   // Answered
};

Reply get(const std::string& url, const AppIDCheckSettings& settings) {
  Reply reply;
  std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
  // Declared after the URL handle and so destroyed before it: the request refers to that handle
  // and must not outlive it.
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!parsed || !h) {
    reply.error = "cannot allocate an HTTP request";
    return reply;
  }
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    reply.error = fmt::format("parse \"{}\": {}", url, curl_url_strerror(uc));
    return reply;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed, so the scheme limit has to be repeated for their targets.
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &reply.body);
  // Proxies come from the environment (libcurl's default, and HTTP_PROXY).
  if (const auto proxy = utils::EnvironmentProxyFor(url); !proxy.empty()) {
    // Set only when a proxy was found: an empty string would switch proxies off altogether,
    // including libcurl's own lookup in the environment.
    curl_easy_setopt(h.get(), CURLOPT_PROXY, proxy.c_str());
  }

  const CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) {
    const std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // A malformed URL or unsupported scheme points at the configuration, so it is grouped with
    // requests that could not be built; other errors count as a missing response.
    reply.kind = (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) ? Reply::Kind::NotBuilt
                                                                                 : Reply::Kind::NoResponse;
    reply.error = fmt::format("Get \"{}\": {}", url, why);
    return reply;
  }
  reply.kind = Reply::Kind::Answered;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// A failed check: a warning that lets the start go on when the source ignores
// the verification, else an error that stops it.
template <typename... Args>
bool fail(bool ignore, fmt::format_string<Args...> format, Args&&... args) {
  if (ignore) {
    log::CWarnf(format, std::forward<Args>(args)...);
    return true;
  }
  log::CErrorf(format, std::forward<Args>(args)...);
  return false;
}

}  // namespace

bool checkAppIDs(const configurations::DataSourceConfig& source) { return checkAppIDs(source, {}); }

bool checkAppIDs(const configurations::DataSourceConfig& source, const AppIDCheckSettings& settings) {
  if (source.data_type == "sensor") {
    log::CInfof("data_type=sensor, skip app_id check");
    return true;
  }
  if (source.app_id == configurations::kDefaultAppID && source.appid_in_data) {
    log::CInfof("appid_in_data=true, skip app_id check");
    return true;
  }
  const bool ignore = source.ignore_app_id_verify;
  auto url = source.ProcessReceiverAppidCheckURL();
  if (!url) return fail(ignore, "The appIDCheckURL parsing has failed, please check the push_url: {}", url.error());

  const Reply reply = get(*url, settings);
  switch (reply.kind) {
    case Reply::Kind::NotBuilt:
      return fail(ignore, "Failed to connect to the receiver, please check the push_url: {}", reply.error);
    case Reply::Kind::NoResponse:
      return fail(ignore, "Check app_id [{}] failed to connect to the receiver, please check the push_url: {}",
                  source.app_id, reply.error);
    case Reply::Kind::Answered:
      break;
  }
  if (reply.status != 200) {
    log::CWarnf("There seems to be a connection issue between checking app_id [{}] and the receiver: {}",
                source.app_id, reply.status);
    // Any status but 200 is logged as a warning in both cases, yet the start still stops unless
    // the source ignores the verification. The body isn't decoded.
    return ignore;
  }

  modules::DecodedResponse decoded;
  if (auto d = modules::DecodeResponse(reply.body); d) {
    decoded = std::move(*d);
  } else {
    // Only logged here; the verdict is left to the checks below.
    log::Errorf("Check app_id [{}] response body decoding has failed.", source.app_id);
  }
  // An answer without a code does not say the app id is valid.
  if (decoded.present && decoded.has_code) {
    if (decoded.value.code != modules::kRespCodeSuccess) {
      return fail(ignore, "App_id validation failed, please check the relationship between push_url and app_id! {} {}",
                  source.receiver_url, source.app_id);
    }
    log::CInfof("app_id [{}] ok", source.app_id);
    return true;
  }
  return fail(ignore, "check appid received empty result!");
}

bool checkEnvironment(const configurations::FerrowConfig& config) { return checkEnvironment(config, {}); }

bool checkEnvironment(const configurations::FerrowConfig& config, const AppIDCheckSettings& settings) {
  for (const auto& source : config.datasource) {
    if (checkAppIDs(source, settings)) continue;
    // Outside debug mode the first failing source ends the loop, so later receivers aren't
    // contacted.
    if (!config.debug) return false;
    log::Infof("check appid failed, start with config debugging...");
  }
  return true;
}

}  // namespace ferrow::ctrl
