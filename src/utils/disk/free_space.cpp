/*
 * Asks statvfs about the working directory and multiplies f_bavail by f_frsize, the unit of its
 * block counts.
 */
#include "utils/disk/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace ferrow::utils::disk {

Result<uint64_t> GetFreeSpaceB() {
  struct statvfs st {};
  if (::statvfs(".", &st) != 0) return Errorf("statfs .: {}", std::strerror(errno));
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace ferrow::utils::disk
