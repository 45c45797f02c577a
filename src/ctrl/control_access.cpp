/*
 * Judges peer addresses and HTTP Basic headers. expectedAuthorization builds the full header value
 * that authorizationMatches compares with the received one; its empty result makes every
 * comparison fail.
 */
#include "ctrl/control_access.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace ferrow::ctrl {

bool isLoopbackAddress(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string expectedAuthorization(std::string_view user, std::string_view password) {
  if (user.empty() && password.empty()) return {};
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  // Four characters per started group of three bytes, plus the terminating NUL EVP_EncodeBlock
  // writes: "a:b" needs 4 * 1 + 1 = 5.
  std::vector<unsigned char> encoded(4 * ((plain.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size()));
  return "Basic " + std::string(reinterpret_cast<const char*>(encoded.data()), n < 0 ? 0 : static_cast<size_t>(n));
}

bool authorizationMatches(std::string_view expected, std::string_view given) {
  // CRYPTO_memcmp reads expected.size() bytes from both sides, so the lengths must agree first.
  if (expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace ferrow::ctrl
