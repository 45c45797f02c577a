#pragma once
// The "qv" request format: the batch body as it is, with headers that name
// the codec ("compress"), the app id (or "custom_appid" when the records
// carry it) and this agent ("QV-Integration-*").

#include <cstdint>
#include <string>
#include <vector>

#include "output/http/api_out.h"

namespace ferrow::output::http::qv {

// Header "QV-Integration-Type".
inline constexpr const char* kIntegrationType = "ferrow-linux";

APIOutPtr New(const configurations::DataSourceConfig& cfg);
// Enters New under "qv" (if free).
void Register();

// The first IPv4 address (or IPv4-mapped IPv6 address) of an interface that is
// up and not a loopback, in interface order; "linux" when there is none.
std::string GetPrivateAddress();

// One address of one interface as the system lists it.
struct InterfaceAddress {
  int if_index = 0;
  bool up = false;
  bool loopback = false;
  // 4 bytes (IPv4) or 16 bytes (IPv6); empty for other kinds.
  std::vector<uint8_t> ip;
};
// The choice of GetPrivateAddress over a listing (interfaces in if_index
// order, addresses in listed order within one interface).
std::string PickPrivateAddress(const std::vector<InterfaceAddress>& addrs);

}  // namespace ferrow::output::http::qv
