#include "utils/number_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "log/log.h"
#include "utils/files/file_io.h"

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
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
  (void)ec;  // 24 characters always hold an int64
  // Replaced whole, never rewritten in place: a process reading a pid or
  // port record while it is written sees the old number or the new one,
  // never an empty file. The temporary name carries our pid, so two
  // processes recording the same file at once do not share it.
  files::ReplaceOptions options;
  options.mode = 0755;
  options.temporary_suffix = fmt::format(".{}.tmp", ::getpid());
  return files::ReplaceFile(path, std::string_view(buf, static_cast<size_t>(end - buf)), options);
}

}  // namespace ferrow::utils
