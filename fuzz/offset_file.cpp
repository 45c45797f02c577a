// Restore from a damaged offset file: the bytes are the offset file of a
// runner that starts (first byte: the index type, "fname" or "inode"). The
// restore must not fail whatever the file holds, and what the restored
// tracker writes must read back whole.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_common.h"
#include "offset/heapoffset/offsets_map.h"
#include "offset/meta.h"

using ferrow::fuzz::Check;

namespace {

std::string g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ferrow::fuzz::QuietLogs();
  char tmpl[] = "/tmp/ferrow-fuzz-offset-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  g_dir = tmpl;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string index_type = (data[0] & 1) ? "inode" : "fname";
  const std::string_view content = ferrow::fuzz::AsText(data + 1, size - 1);

  bool damaged = false;
  const ferrow::offset::LatestMap latest = ferrow::offset::ParseLatestMap(content, index_type, &damaged);

  const std::string path = g_dir + "/offset.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  auto map = ferrow::heapoffset::LoadOffsetsFromFile("fuzz", path, g_dir + "/file.sent", index_type, 1, &latest);
  Check(map != nullptr, "a restore always yields a tracker");
  for (const auto& [key, committed] : latest) {
    (void)committed;
    map->ReadInitOffset(0, key);
    map->ReadInitOffset(1 << 20, key);
    map->Committed(key);
  }

  const std::string written = map->EncodeOffsetFile();
  bool written_damaged = false;
  (void)ferrow::offset::ParseLatestMap(written, index_type, &written_damaged);
  Check(!written_damaged, "the offset file a restored tracker writes reads back whole", written);
  return 0;
}
