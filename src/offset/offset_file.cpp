#include "offset/offset_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "utils/files/file_io.h"

namespace ferrow::offset {
namespace {

std::string dirOf(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// offset-yyyy-mm-ddThh-mm-ss.mmm.json
bool isRotationCopy(std::string_view name) {
  static constexpr std::string_view kShape = "offset-dddd-dd-ddTdd-dd-dd.ddd.json";
  if (name.size() != kShape.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (kShape[i] == 'd' ? (name[i] < '0' || name[i] > '9') : name[i] != kShape[i]) return false;
  }
  return true;
}

std::string rotationName() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("offset-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}.json", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

}  // namespace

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

bool WriteOffsetFile(const std::string& path, std::string_view content, int64_t max_size) {
  const std::string dir = dirOf(path);
  struct ::stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (!existed) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) log::Errorf("fail to create offset path {}{}", dir, ec.message());
  } else if (S_ISDIR(st.st_mode)) {
    log::Errorf("offsetFile path is directory, cannot write to file");
    return false;
  }
  if (static_cast<int64_t>(content.size()) > max_size) {
    log::Infof("ExportOffsetsMap write failed: {}",
               fmt::format("write length {} exceeds maximum file size {}", content.size(), max_size));
    return false;
  }

  utils::files::ReplaceOptions options;
  options.mode = existed ? (st.st_mode & 07777) : 0600;
  // The rotation copy: the previous offset file under its time-stamped name,
  // taken once the new content is safely on disk.
  std::string copyName;
  if (existed) {
    options.before_rename = [&] {
      copyName = rotationName();
      const std::string copy = (std::filesystem::path(dir) / copyName).string();
      ::unlink(copy.c_str());
      if (::link(path.c_str(), copy.c_str()) == 0) return;
      std::error_code ec;
      std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) {
        log::Infof("ExportOffsetsMap rotate failed: {}", ec.message());
        copyName.clear();
      }
    };
  }
  utils::files::ReplaceStage failed = utils::files::ReplaceStage::kNone;
  if (Status s = utils::files::ReplaceFile(path, content, options, &failed); !s) {
    if (failed == utils::files::ReplaceStage::kSync || failed == utils::files::ReplaceStage::kClose) {
      log::Infof("ExportOffsetsMap close failed: {}", s.error());
    } else {
      log::Infof("ExportOffsetsMap write failed: {}", s.error());
    }
    return false;
  }
  // Keep only the newest rotation copy.
  if (!copyName.empty()) {
    for (const std::string& name : listDir(dir)) {
      if (name != copyName && isRotationCopy(name) && name < copyName) {
        ::unlink((std::filesystem::path(dir) / name).c_str());
      }
    }
  }
  return true;
}

std::string NewestRotationCopy(const std::string& path) {
  const std::string dir = dirOf(path);
  std::string newest;
  for (const std::string& name : listDir(dir)) {
    if (isRotationCopy(name) && name > newest) newest = name;
  }
  return newest.empty() ? newest : (std::filesystem::path(dir) / newest).string();
}

void RemoveStartupCopies(const std::string& path, const std::string& runner_name) {
  const std::string dir = dirOf(path);
  const std::string prefix = std::filesystem::path(path).filename().string() + "-";
  for (const std::string& name : listDir(dir)) {
    if (name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".old") &&
        allDigits(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4))) {
      log::Infof("remove old offset {} metafile: {}", runner_name, path);
      ::unlink((std::filesystem::path(dir) / name).c_str());
    }
  }
}

void WriteStartupCopy(const std::string& path, std::string_view content) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000;
  const std::string copy = fmt::format("{}-{}.old", path, nanos);
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    log::Errorf("failed to create old offset file: {}", std::strerror(errno));
    return;
  }
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace ferrow::offset
