#pragma once
// ContentArena: padded storage for re-encoded lines, carved out of large
// chunks so that a rewritten line costs no allocation of its own.
//
// Each piece is followed by kPadding untouched bytes, so a reader may parse a
// piece in place while later pieces are written into the same chunk by the
// arena's owner (distinct bytes: no data race). Used by one thread.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "utils/bytes.h"

namespace ferrow::middleware::qv {

class ContentArena {
 public:
  explicit ContentArena(size_t chunk_size = 256 * 1024) : chunk_size_(chunk_size) {}

  Bytes Put(std::string_view text) {
    const size_t need = text.size() + kPadding;
    if (!chunk_ || chunk_->capacity() + kPadding - used_ < need) {
      chunk_ = Chunk::Make(std::max(chunk_size_, text.size()));
      used_ = 0;
    }
    char* at = chunk_->data() + used_;
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    used_ += need;
    return Bytes(chunk_, at, text.size());
  }

 private:
  size_t chunk_size_;
  std::shared_ptr<Chunk> chunk_;
  size_t used_ = 0;
};

}  // namespace ferrow::middleware::qv
