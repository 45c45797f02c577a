/*
 * Sends alerts as HTTP POSTs to a Feishu webhook on the calling thread, which waits until the
 * transfer ends or times out. Register supplies a factory that builds a Robot from the host name
 * and the configured hook. Consume takes the stack trace, has CardBody turn it and the message
 * into JSON, and hands the bytes to libcurl. A Robot's fields do not change between alerts:
 * Consume creates and frees its own handle and header list.
 */
#include "alert/output/feishu/robot.h"

#include <curl/curl.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "utils/process.h"
#include "utils/proxy.h"

namespace ferrow::alert::output::feishu {

namespace {

std::string WithoutTabs(std::string s) {
  // remove shifts the kept characters forward and erase cuts the leftover tail, so "a\tb" becomes
  // "ab".
  s.erase(std::remove(s.begin(), s.end(), '\t'), s.end());
  return s;
}

// Claims every byte as consumed; another count would make libcurl abort the transfer, and with no
// callback it would print the answer to stdout.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

std::string CardBody(const std::string& hostName, const std::string& extra, const std::string& msg,
                     const std::string& trace) {
  // Newlines become the JSON escape \n when the text is written as a JSON
  // string; every other character JSON cannot hold raw is escaped the same way.
  const std::string content = fmt::format("主机名:{}\n附加信息:{}\n信息:\n{}\n\n\n trace:\n{}", hostName, extra,
                                          WithoutTabs(msg), WithoutTabs(trace));
  nlohmann::ordered_json body;
  body["msg_type"] = "interactive";
  body["card"]["config"]["update_multi"] = true;
  body["card"]["config"]["wide_screen_mode"] = true;
  body["card"]["header"]["title"]["tag"] = "plain_text";
  body["card"]["header"]["title"]["content"] = "ferrow2 runtime 告警信息";
  body["card"]["elements"] = nlohmann::ordered_json::array({{{"tag", "markdown"}, {"content", content}}});
  // Texts that are not valid UTF-8 (raw lines of a rejected record) must not
  // lose the alert: invalid bytes become U+FFFD.
  return body.dump(1, '\t', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string StackTrace() {
  void* frames[64];
  // Deeper stacks are cut at 64 frames, innermost first.
  const int n = backtrace(frames, 64);
  // The strings live in the same block as the array, so one free releases everything.
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    // Without memory for the symbols, the raw addresses are printed instead.
    out += symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
    out.push_back('\n');
  }
  return out;
}

Robot::Robot(std::string hostName, std::string hook, std::chrono::milliseconds timeout)
    : hostName_(std::move(hostName)), hook_(std::move(hook)), timeout_(timeout) {}

void Robot::Consume(const Message& msg) {
  if (hook_.empty()) {
    log::Infof("feishu_robot_hook is empty");
    return;
  }
  const std::string body = CardBody(hostName_, msg.Extra(), msg.String(), StackTrace());
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    log::Warnf("feishu robot alert msg failed: {}", "cannot create http client");
    return;
  }
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers_guard(headers, curl_slist_free_all);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, hook_.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy the body, so it must outlive the perform call; the explicit size spares
  // it a search for a terminating NUL.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Keeps libcurl from using signals for timeouts, which matters in a threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (const auto proxy = utils::EnvironmentProxyFor(hook_); !proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  }
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) log::Warnf("feishu robot alert msg failed: {}", curl_easy_strerror(rc));
}

void Register() {
  alert::Register(kName, [](const OutCfg& cfg) -> Result<std::unique_ptr<Output>> {
    return std::unique_ptr<Output>(std::make_unique<Robot>(utils::HostName(), cfg.feishu_robot_hook));
  });
}

}  // namespace ferrow::alert::output::feishu
