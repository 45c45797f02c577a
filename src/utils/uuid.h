#pragma once
// Version-1 (time-based) UUIDs, made in-process.
//
// The node and the clock sequence are fixed once per process: the node from
// one libuuid call (the host's MAC address, or libuuid's random multicast
// node), the clock sequence from the kernel's random source. Each UUID then
// costs a clock read (vDSO, no system call) and one atomic step: timestamps
// are 100-ns ticks since 1582-10-15 and never repeat within the process, as a
// UUID whose tick was already used takes the next free tick instead.
// Thread-safe.

#include <cstdint>
#include <string>

namespace ferrow::utils {

// A version-1 (time-based) UUID: 36 lower-case characters, 8-4-4-4-12.
std::string GenerateUUID();

// The same, written to out[0..35] (no terminator).
void GenerateUUIDTo(char* out);

// The 60-bit timestamp of a UUID made by GenerateUUID (100-ns ticks since
// 1582-10-15), or -1 when `uuid` is not a version-1 UUID text.
int64_t UUIDTimestamp(const std::string& uuid);

}  // namespace ferrow::utils
