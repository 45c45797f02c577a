#pragma once
// The proxy of an HTTP request as the environment names it.
//
// libcurl reads the proxy of an http:// address from `http_proxy` only (the
// upper-case form is left out on purpose for CGI programs), while other
// programs and most operators also set `HTTP_PROXY`. ferrow is no CGI
// program: for an http:// address without `http_proxy`, `HTTP_PROXY` is
// used. Everything else (https_proxy, HTTPS_PROXY, all_proxy, no_proxy)
// libcurl reads itself, and no_proxy still applies to what this returns.
//
//   if (auto p = utils::EnvironmentProxyFor(url); !p.empty()) curl_easy_setopt(h, CURLOPT_PROXY, p.c_str());

#include <string>
#include <string_view>

namespace ferrow::utils {

// The proxy libcurl would miss for `url`, or "" when libcurl's own reading of
// the environment is complete. An empty variable counts as unset.
std::string EnvironmentProxyFor(std::string_view url);

}  // namespace ferrow::utils
