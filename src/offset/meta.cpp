/*
 * Builds the offset state of a data source: it settles the meta directory, reads the latest
 * offsets from offset.json into a map and attaches a tracker made by the loader registered for the
 * source type. The map belongs to one Meta and has its own lock, while trackers are looked up by
 * directory in a process-wide table. Loaders have to be registered before LoadOffset runs, or the
 * source ends up with the "file" loader or none.
 */
#include "offset/meta.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "log/log.h"
#include "offset/offset_file.h"
#include "utils/files/file_io.h"

namespace ferrow::offset {
namespace {

// A function-local static is built on first use, so registering a loader during static
// initialisation does not depend on the order of source files.
std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, LoadOffsetFn>& registry() {
  static std::map<std::string, LoadOffsetFn> loaders;
  return loaders;
}

// Data sources that resolve to one meta directory (the same app id, or app
// ids taken from the data with one meta_name) share its tracker: one offsets
// map and one writer of its offset file, not two writers racing on one file.
std::mutex& trackersMu() {
  static std::mutex mu;
  return mu;
}
// Weak pointers let a tracker die with its last owner; the expired slot is refilled by the next
// load of that directory.
std::map<std::string, std::weak_ptr<Wrapper>>& trackers() {
  static std::map<std::string, std::weak_ptr<Wrapper>> byDir;
  return byDir;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

// Without a lock the map counts as absent: reads give 0 and the writers below do nothing. An
// unknown path also gives 0.
int64_t Meta::ReadOffset(std::string_view path) const {
  if (!OffsetMapLock) return 0;
  std::shared_lock lock(*OffsetMapLock);
  auto it = OffsetLatestMap.find(path);
  return it == OffsetLatestMap.end() ? 0 : it->second;
}

void Meta::UpdateOffset(std::string_view path, int64_t offset) {
  if (!OffsetMapLock) return;
  std::unique_lock lock(*OffsetMapLock);
  auto it = OffsetLatestMap.find(path);
  if (it != OffsetLatestMap.end()) {
    it->second = offset;
  } else {
    OffsetLatestMap.emplace(std::string(path), offset);
  }
}

std::vector<std::string> Meta::Keys() const {
  std::vector<std::string> keys;
  if (!OffsetMapLock) return keys;
  std::shared_lock lock(*OffsetMapLock);
  keys.reserve(OffsetLatestMap.size());
  for (const auto& [k, v] : OffsetLatestMap) keys.push_back(k);
  return keys;
}

void Meta::DeleteOffset(std::string_view path) {
  if (!OffsetMapLock) return;
  std::unique_lock lock(*OffsetMapLock);
  auto it = OffsetLatestMap.find(path);
  if (it != OffsetLatestMap.end()) OffsetLatestMap.erase(it);
}

// Tries the written form first and falls back to general JSON parsing if that fails. With "inode",
// a record keyed "/a.log" with Inode "12" and Latest 100 becomes "12" -> 100; an empty Inode
// leaves the key "/a.log". When two records end up with one key, the later one wins.
LatestMap ParseLatestMap(std::string_view content, std::string_view index_type, bool* damaged) {
  LatestMap out;
  const bool by_inode = index_type == "inode";
  const std::string_view object = SplitOffsetFile(content).object;
  size_t members = 0;
  const bool written = ForEachWrittenRecord(
      object,
      [&](const WrittenRecord& r) {
        if (out.empty()) out.reserve(members);
        out.insert_or_assign(std::string(by_inode && !r.inode.empty() ? r.inode : r.key), r.latest);
      },
      &members);
  if (written) {
    if (damaged) *damaged = false;
    return out;
  }
  Status st = ForEachMember(object, [&](const std::string& key, const nlohmann::json& v) {
    if (!v.is_object()) return;
    int64_t latest = 0;
    // A missing or non-integer Latest leaves the record in the map at 0.
    if (auto it = v.find("Latest"); it != v.end() && it->is_number_integer()) latest = it->get<int64_t>();
    std::string k = key;
    if (by_inode) {
      if (auto it = v.find("Inode"); it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        k = it->get<std::string>();
      }
    }
    out[k] = latest;
  });
  // Empty content is not reported as damage, even if parsing it fails.
  if (damaged) *damaged = !st.ok() && !content.empty();
  return out;
}

// Needs OffsetMapLock, OffsetFp and IndexType set beforehand. A file that cannot be opened gives
// an empty map; a read that breaks off later still yields the records found in the part that was
// read.
ferrow::Result<LatestMap> Meta::readOffsetFileOffset() {
  std::unique_lock lock(*OffsetMapLock);
  std::string partial;
  utils::files::ReadStage failed = utils::files::ReadStage::kNone;
  auto content = utils::files::ReadFile(OffsetFp, &partial, &failed);
  if (!content) {
    if (failed == utils::files::ReadStage::kOpen) {
      log::Warnf("failed to read offset.json file: {}", content.error());
      return LatestMap{};
    }
    log::Errorf("failed to read file content :{}", content.error());
    return ParseLatestMap(partial, IndexType);
  }
  return ParseLatestMap(*content, IndexType);
}

void RegisterLoader(const std::string& type, LoadOffsetFn fn) {
  std::lock_guard lock(registryMu());
  registry()[type] = std::move(fn);
}

LoadOffsetFn LookupLoader(const std::string& type) {
  std::lock_guard lock(registryMu());
  auto it = registry().find(type);
  // Hands out a copy, so the loader runs without the registry lock. An unknown type gives an empty
  // function, which callers must test.
  return it == registry().end() ? LoadOffsetFn{} : it->second;
}

std::string GetmetaPath(const configurations::DataSourceConfig& config, const std::string& base_dir) {
  std::string base = base_dir;
  if (base.empty()) base = joinPath(joinPath(log::GetExecRootDir(), "runtime"), "meta");
  std::string id = config.app_id;
  // An empty or default app id does not tell sources apart, so meta_name names the directory
  // instead.
  if (id.empty() || id == configurations::kDefaultAppID) id = config.meta_name;
  std::string path = joinPath(base, id);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) log::Errorf("create meta path {} failed: {}", path, ec.message());
  log::Infof("Runner[{}] metaPath={}", id, path);
  return path;
}

// Returns the path with symbolic links resolved, so two spellings of one directory give the same
// tracker key. Only ENOENT leads to creating the directory; other errors, such as a denied
// permission, are returned.
ferrow::Result<std::string> getValidDir(const std::string& path) {
  auto resolve = [&](std::string* real, struct ::stat* st) -> int {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return errno;
    if (::stat(buf, st) != 0) return errno;
    *real = buf;
    return 0;
  };
  std::string real;
  struct ::stat st {};
  int err = resolve(&real, &st);
  if (err == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
      log::Errorf("fail to newMeta cannot create {}, err:{}", path, ec.message());
      return Error{ec.message()};
    }
    err = resolve(&real, &st);
  }
  if (err != 0) return Error{fmt::format("lstat {}: {}", path, std::strerror(err))};
  if (!S_ISDIR(st.st_mode)) return Error{"file is not directory"};
  return real;
}

// Returns null when the meta directory is unusable. A Kafka source gets a bare Meta with no
// directory, file or tracker.
std::shared_ptr<Meta> LoadOffset(const configurations::DataSourceConfig& config, const std::string& index_type,
                                 const std::string& base_dir) {
  if (config.type == "kafka") return std::make_shared<Meta>();
  auto dir = getValidDir(GetmetaPath(config, base_dir));
  if (!dir) {
    log::Errorf("get meta dir failed: {}", dir.error());
    return nullptr;
  }
  log::Infof("meta dir {}", *dir);
  auto meta = std::make_shared<Meta>();
  meta->SentFilePath = joinPath(*dir, "file.sent");
  meta->OffsetFp = joinPath(*dir, "offset.json");
  meta->CacheFilePath = joinPath(*dir, "cache.dat");
  meta->OffsetMapLock = std::make_shared<std::shared_mutex>();
  meta->Concurrency = static_cast<int>(config.send_thread_num);
  meta->RunnerName = config.app_id;
  const std::string& type = config.file_identify_type.empty() ? index_type : config.file_identify_type;
  // The source's own setting goes before index_type, and any value other than "inode" becomes
  // "fname".
  meta->IndexType = type == "inode" ? "inode" : "fname";
  auto latest = meta->readOffsetFileOffset();
  if (latest) meta->OffsetLatestMap = std::move(*latest);

  LoadOffsetFn loader = LookupLoader(config.type);
  if (!loader) {
    log::Errorf("invalid offset type for outputs: {}, use default type: file", config.type);
    loader = LookupLoader("file");
  }
  // Held across the loader call so that two loads of one directory cannot both build a tracker.
  // The mutex is not recursive, so a loader must not call LoadOffset.
  std::lock_guard lock(trackersMu());
  std::weak_ptr<Wrapper>& slot = trackers()[*dir];
  if (auto shared = slot.lock()) {
    log::Infof("Runner[{}] shares the offset file {} with another data source", config.app_id, meta->OffsetFp);
    meta->OffsetsMap = std::move(shared);
    return meta;
  }
  if (loader) meta->OffsetsMap = loader(*meta, config, index_type);
  // If no loader was found this stores an empty pointer, and the next load of the directory tries
  // again.
  slot = meta->OffsetsMap;
  return meta;
}

}  // namespace ferrow::offset
