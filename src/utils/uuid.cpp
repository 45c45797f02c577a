/*
 * Builds version-1 UUID text from a process-wide identity and a tick that only moves forward, and
 * reads the tick back out of such text. The identity is made on first use and then shared by all
 * threads, which meet only at the atomic g_last.
 */
#include "utils/uuid.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace ferrow::utils {
namespace {

// 100-ns ticks between 1582-10-15 00:00 and 1970-01-01 00:00 (UTC).
constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;

struct Identity {
  uint8_t tail[8];  // clock sequence (variant bits set) and node
};

Identity MakeIdentity() {
  Identity id{};
  uuid_t sample;
  uuid_generate_time(sample);
  // Copies the clock sequence and the node together; the first two bytes are then overwritten
  // below.
  std::memcpy(id.tail, sample + 8, 8);  // node: bytes 10..15
  uint16_t seq = 0;
  ssize_t n = -1;
  do {
    n = getrandom(&seq, sizeof seq, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof seq)) {
    // No random source: keep libuuid's clock sequence.
    seq = static_cast<uint16_t>((sample[8] << 8) | sample[9]);
  }
  // Only 14 bits of seq survive: 0xFFCD gives the bytes 0xBF 0xCD.
  id.tail[0] = static_cast<uint8_t>(0x80 | ((seq >> 8) & 0x3F));  // variant 10xx
  id.tail[1] = static_cast<uint8_t>(seq & 0xFF);
  return id;
}

const Identity& ProcessIdentity() {
  static const Identity id = MakeIdentity();
  return id;
}

std::atomic<uint64_t> g_last{0};

uint64_t NextTick() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100 +
                       kGregorianOffset;
  uint64_t last = g_last.load(std::memory_order_relaxed);
  for (;;) {
    // With last = 100, a clock reading of 100 or 90 both yield 101, so a clock set back cannot
    // repeat a tick. A failed exchange reloads last, and next is worked out again from it.
    const uint64_t next = now > last ? now : last + 1;
    if (g_last.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
  }
}

constexpr char kHex[] = "0123456789abcdef";

char* PutHex(char* out, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    *out++ = kHex[bytes[i] >> 4];
    *out++ = kHex[bytes[i] & 15];
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The caller must provide 36 writable bytes. The timestamp is split low part first and each field
// is written big-endian, so the texts do not sort by time.
void GenerateUUIDTo(char* out) {
  const Identity& id = ProcessIdentity();
  const uint64_t t = NextTick();
  uint8_t b[16];
  const uint32_t time_low = static_cast<uint32_t>(t);
  const uint16_t time_mid = static_cast<uint16_t>(t >> 32);
  const uint16_t time_hi = static_cast<uint16_t>(((t >> 48) & 0x0FFF) | 0x1000);  // version 1
  b[0] = static_cast<uint8_t>(time_low >> 24);
  b[1] = static_cast<uint8_t>(time_low >> 16);
  b[2] = static_cast<uint8_t>(time_low >> 8);
  b[3] = static_cast<uint8_t>(time_low);
  b[4] = static_cast<uint8_t>(time_mid >> 8);
  b[5] = static_cast<uint8_t>(time_mid);
  b[6] = static_cast<uint8_t>(time_hi >> 8);
  b[7] = static_cast<uint8_t>(time_hi);
  std::memcpy(b + 8, id.tail, 8);
  char* p = PutHex(out, b, 4);
  *p++ = '-';
  p = PutHex(p, b + 4, 2);
  *p++ = '-';
  p = PutHex(p, b + 6, 2);
  *p++ = '-';
  p = PutHex(p, b + 8, 2);
  *p++ = '-';
  PutHex(p, b + 10, 6);
}

std::string GenerateUUID() {
  std::string s(36, '\0');
  GenerateUUIDTo(s.data());
  return s;
}

int64_t UUIDTimestamp(const std::string& uuid) {
  if (uuid.size() != 36 || uuid[8] != '-' || uuid[13] != '-' || uuid[18] != '-' || uuid[23] != '-') return -1;
  uint64_t v[3] = {0, 0, 0};
  // Offset and length of the three timestamp groups: time_low, time_mid, and the version with
  // time_hi.
  const std::pair<size_t, size_t> parts[3] = {{0, 8}, {9, 4}, {14, 4}};
  for (int k = 0; k < 3; ++k) {
    for (size_t i = 0; i < parts[k].second; ++i) {
      const int h = HexValue(uuid[parts[k].first + i]);
      if (h < 0) return -1;
      v[k] = (v[k] << 4) | static_cast<uint64_t>(h);
    }
  }
  // The top four bits of the third group are the version: 11ef passes and leaves 0x1ef as the high
  // timestamp bits.
  if ((v[2] >> 12) != 1) return -1;
  return static_cast<int64_t>(((v[2] & 0x0FFF) << 48) | (v[1] << 32) | v[0]);
}

}  // namespace ferrow::utils
