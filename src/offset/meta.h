#pragma once
// offset::Meta: where a runner keeps its persistent state, how far each file
// has been read (the latest map) and which tracker records delivered ranges.
//
// One Meta per runner, built once by LoadOffset and shared (std::shared_ptr) by
// the source, its readers and the runner. Paths never change. The latest map is
// seeded from the offset file's committed offsets ("Latest" per file) and then
// changed by the file source only, always through ReadOffset / UpdateOffset /
// DeleteOffset, which take OffsetMapLock (shared for reads).
//
// Keys of the latest map are the index keys of the files: the real path with
// file_identify_type "fname", the "<device>_<inode>" identity with "inode"
// (seeded from each file's recorded "Inode"). Readers should update the map by
// the index key they were given.
//
// Meta directory: <base>/<id>, base defaulting to <executable dir>/runtime/meta,
// id the app_id or, when that is empty or "ferrow_default_appid", the meta_name.

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "configurations/records.h"
#include "offset/wrapper.h"
#include "utils/result.h"

namespace ferrow::offset {

// Heterogeneous lookup: find by std::string_view without building a string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using LatestMap = std::unordered_map<std::string, int64_t, StringHash, std::equal_to<>>;

struct Meta {
  std::string SentFilePath;   // <dir>/file.sent (recorded only)
  std::string CacheFilePath;  // <dir>/cache.dat (recorded only)
  std::string OffsetFp;       // <dir>/offset.json
  std::string RunnerName;     // app_id as configured
  int Concurrency = 0;        // send_thread_num
  LatestMap OffsetLatestMap;
  std::shared_ptr<Wrapper> OffsetsMap;
  std::shared_ptr<std::shared_mutex> OffsetMapLock;
  // Added: the index type the map is keyed by ("fname" or "inode").
  std::string IndexType;

  // 0 when there is no entry.
  int64_t ReadOffset(std::string_view path) const;
  void UpdateOffset(std::string_view path, int64_t offset);
  void DeleteOffset(std::string_view path);
  // The keys of the latest map now.
  std::vector<std::string> Keys() const;
  // Committed offsets of the offset file (OffsetFp); empty when it is missing.
  // A damaged first line yields the members that decoded completely.
  ferrow::Result<LatestMap> readOffsetFileOffset();
};

// A tracker factory for one source type.
using LoadOffsetFn =
    std::function<std::shared_ptr<Wrapper>(Meta&, const configurations::DataSourceConfig&, const std::string& index_type)>;

// The loader registry (source type -> factory). Fill it during start-up, before
// any runner exists ("file" via heapoffset::Register(); "kafka" by the Kafka offsets).
void RegisterLoader(const std::string& type, LoadOffsetFn fn);
// The registered factory, or an empty function.
LoadOffsetFn LookupLoader(const std::string& type);

// Builds the runner's Meta. Type "kafka": an empty Meta (no paths, map, tracker
// or lock). Null when the meta directory cannot be resolved or created. Metas
// of one meta directory share one tracker while any of them holds it.
std::shared_ptr<Meta> LoadOffset(const configurations::DataSourceConfig& config, const std::string& index_type,
                                 const std::string& base_dir);

// The meta directory of a data source (created with 0755; returned also when
// creating it failed).
std::string GetmetaPath(const configurations::DataSourceConfig& config, const std::string& base_dir);

// The real path of a directory, created (0755) when missing; "file is not
// directory" when the path is something else.
ferrow::Result<std::string> getValidDir(const std::string& path);

// The committed offsets in the first line of an offset file's content. With
// index_type "inode", members are keyed by their recorded "Inode" (by the member
// name when that is empty). Sets *damaged when the line did not decode whole.
LatestMap ParseLatestMap(std::string_view content, std::string_view index_type, bool* damaged = nullptr);

}  // namespace ferrow::offset
