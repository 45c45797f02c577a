/*
 * Picks HTTP_PROXY only for a plain http address while http_proxy is unset or empty; any other
 * case gives an empty string.
 */
#include "utils/proxy.h"

#include <cctype>
#include <cstdlib>

namespace ferrow::utils {

namespace {

std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

bool IsHttp(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::string EnvironmentProxyFor(std::string_view url) {
  if (!IsHttp(url)) return {};
  if (!Env("http_proxy").empty()) return {};
  return std::string(Env("HTTP_PROXY"));
}

}  // namespace ferrow::utils
