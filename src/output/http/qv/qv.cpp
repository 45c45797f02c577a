/*
 * Builds a request format whose body passes through untouched and whose headers are fixed when the
 * object is made. New looks up the host address, fills the header list and moves it into an
 * OutReq, which from then on only hands it out. GetPrivateAddress turns the system's interface
 * list into plain records; PickPrivateAddress chooses among them without a system call, so the
 * choice can be tried on made-up listings.
 */
#include "output/http/qv/qv.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "configurations/records.h"
#include "ferrow_version.h"

namespace ferrow::output::http::qv {
namespace {

class OutReq final : public APIOut {
 public:
  explicit OutReq(std::vector<Header> headers) : headers_(std::move(headers)) {}
  std::string_view GetBody(std::string_view body) override { return body; }
  // Must change together with GetBody: while this is true, an uncompressed batch may go out
  // without GetBody being called.
  bool BodyUnchanged() const override { return true; }
  const std::vector<Header>& GetHeader() const override { return headers_; }

 private:
  std::vector<Header> headers_;
};

bool IsLoopback(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() == 16) {
    static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(ip.data(), kLoop6, 16) == 0) return true;
  }
  return false;
}

// An IPv4-mapped IPv6 address: ten zero bytes, two 0xff bytes, the IPv4 bytes.
bool IsV4Mapped(const std::vector<uint8_t>& ip) {
  if (ip.size() != 16) return false;
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

}  // namespace

std::string PickPrivateAddress(const std::vector<InterfaceAddress>& addrs) {
  std::vector<const InterfaceAddress*> ordered;
  ordered.reserve(addrs.size());
  for (const auto& a : addrs) ordered.push_back(&a);
  // Stable, so addresses of one interface keep their listed order: indexes 3, 2, 2 become the two
  // 2s as listed, then 3.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const InterfaceAddress* a, const InterfaceAddress* b) { return a->if_index < b->if_index; });
  for (const auto* a : ordered) {
    if (!a->up || a->loopback) continue;
    if (a->ip.empty()) continue;
    const bool mapped = IsV4Mapped(a->ip);
    std::vector<uint8_t> v4;
    if (a->ip.size() == 4) {
      v4 = a->ip;
    } else if (mapped) {
      v4.assign(a->ip.begin() + 12, a->ip.end());
    } else {
      continue;  // other IPv6 addresses do not count
    }
    // Catches 127.x.x.x, mapped or not, on an interface that does not carry the loopback flag.
    if (IsLoopback(v4)) continue;
    return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  return "linux";
}

std::string GetPrivateAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "linux";
  std::vector<InterfaceAddress> addrs;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address is listed with a null ifa_addr, which must not be read for
    // its family.
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddress a;
    a.if_index = static_cast<int>(if_nametoindex(it->ifa_name));
    a.up = (it->ifa_flags & IFF_UP) != 0;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // sin_addr is in network byte order, so copying its bytes gives them in the order they are
      // printed.
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      a.ip.assign(b, b + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      a.ip.assign(b, b + 16);
    } else {
      continue;
    }
    addrs.push_back(std::move(a));
  }
  // The records hold copies of the address bytes, so the list can go before the choice is made.
  freeifaddrs(list);
  return PickPrivateAddress(addrs);
}

APIOutPtr New(const configurations::DataSourceConfig& cfg) {
  const std::string host = GetPrivateAddress();
  std::vector<Header> h;
  h.emplace_back("Content-Type", "application/json");
  // An empty codec name still yields a header: the output writes it as "compress;", which libcurl
  // sends without a value.
  h.emplace_back("compress", cfg.http_compress);
  if (cfg.appid_in_data) {
    h.emplace_back("custom_appid", "true");
  } else {
    h.emplace_back("appid", cfg.app_id);
  }
  h.emplace_back("QV-Integration-Type", kIntegrationType);
  h.emplace_back("QV-Integration-Version", build::kVersion);
  h.emplace_back("QV-Integration-Extra", cfg.skip ? "linux" : host);
  return std::make_unique<OutReq>(std::move(h));
}

void Register() { RegisterAPIOut("qv", [](const configurations::DataSourceConfig& cfg) { return New(cfg); }); }

}  // namespace ferrow::output::http::qv
