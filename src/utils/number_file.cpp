#include "utils/number_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "log/log.h"

namespace ferrow::utils {
namespace {

void CloseLogged(int fd, const std::string& path) {
  if (::close(fd) != 0) log::Errorf("close file {} failed: {}", path, std::strerror(errno));
}

}  // namespace

Result<int64_t> ReadNumberFromFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  // A number file holds at most 20 characters; anything longer is not a number.
  char buf[64];
  size_t len = 0;
  while (len < sizeof buf) {
    const ssize_t n = ::read(fd, buf + len, sizeof buf - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      CloseLogged(fd, path);
      return Errorf("read {}: {}", path, std::strerror(err));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  CloseLogged(fd, path);

  const std::string_view text(buf, len);
  const std::string shown(text.substr(0, 32));
  if (len == sizeof buf) return Errorf("parsing \"{}\" from {}: value out of range", shown, path);
  // An optional leading "+" is accepted, as a signed decimal parser does; a
  // sign after it is not.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') digits = {};
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return Errorf("parsing \"{}\" from {}: value out of range", shown, path);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Errorf("parsing \"{}\" from {}: invalid syntax", shown, path);
  }
  return value;
}

Status WriteNumberToFile(int64_t number, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
  (void)ec;  // 24 characters always hold an int64
  const size_t len = static_cast<size_t>(end - buf);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, buf + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      CloseLogged(fd, path);
      return Errorf("write {}: {}", path, std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  CloseLogged(fd, path);
  return OkStatus();
}

}  // namespace ferrow::utils
