#include "offset/offset_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ferrow::offset {

OffsetFileParts SplitOffsetFile(std::string_view content) {
  OffsetFileParts parts;
  size_t nl = content.find('\n');
  if (nl == std::string_view::npos) {
    parts.object = content;
    return parts;
  }
  parts.object = content.substr(0, nl);
  std::string_view rest = content.substr(nl + 1);
  size_t nl2 = rest.find('\n');
  parts.index_type = nl2 == std::string_view::npos ? rest : rest.substr(0, nl2);
  return parts;
}

Status ForEachMember(std::string_view object,
                     const std::function<void(const std::string& key, const nlohmann::json& value)>& fn) {
  using json = nlohmann::json;
  std::string key;
  bool top_is_object = false;
  auto cb = [&](int depth, json::parse_event_t ev, json& parsed) -> bool {
    if (depth == 0 && ev == json::parse_event_t::object_start) top_is_object = true;
    if (depth == 1 && ev == json::parse_event_t::key) {
      key = parsed.get<std::string>();
      return true;
    }
    if (depth == 1 && (ev == json::parse_event_t::object_end || ev == json::parse_event_t::array_end ||
                       ev == json::parse_event_t::value)) {
      if (top_is_object) fn(key, parsed);
      return false;  // handled: do not keep it in the top-level value
    }
    return true;
  };
  try {
    json discarded = json::parse(object.begin(), object.end(), cb, /*allow_exceptions=*/true);
    (void)discarded;
  } catch (const json::exception& e) {
    return Error{e.what()};
  }
  if (!top_is_object) return Error{"offset file content is not a JSON object"};
  return OkStatus();
}

namespace fs {

std::string DevInode(const struct ::stat& info) {
  return fmt::format("{}_{}", static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino));
}

std::string DevInodeOfPath(const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return DevInode(st);
}

Result<std::string> ReadFile(const std::string& path, std::string* partial) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{fmt::format("open {}: {}", path, std::strerror(errno))};
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      if (partial) *partial = std::move(out);
      return Error{fmt::format("read {}: {}", path, std::strerror(err))};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace fs
}  // namespace ferrow::offset
