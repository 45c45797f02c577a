#pragma once
// Bytes: an immutable slice of a reference-counted chunk.
//
// The file reader fills large chunks and hands every line out as a slice of
// one, so a line costs no allocation and no copy; copying a Bytes only bumps
// the chunk's reference count. Every chunk carries kPadding readable bytes past
// its capacity, so any slice can be parsed in place by simdjson (which reads up
// to 64 bytes beyond the end of its input).

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace ferrow {

inline constexpr size_t kPadding = 64;

class Chunk {
 public:
  // A chunk with `capacity` usable bytes followed by kPadding zero bytes.
  static std::shared_ptr<Chunk> Make(size_t capacity) {
    return std::shared_ptr<Chunk>(new Chunk(capacity));
  }
  // Same, but the usable bytes are left uninitialised (only the padding is
  // zeroed): for readers that overwrite the chunk at once.
  static std::shared_ptr<Chunk> MakeForOverwrite(size_t capacity) { return NewForOverwrite(capacity); }
  // Same, owned alone (for owners that share it with a deleter of their own).
  static std::unique_ptr<Chunk> NewForOverwrite(size_t capacity) {
    return std::unique_ptr<Chunk>(new Chunk(capacity, ForOverwrite{}));
  }
  ~Chunk() { delete[] data_; }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t capacity() const { return capacity_; }

 private:
  explicit Chunk(size_t capacity) : data_(new char[capacity + kPadding]()), capacity_(capacity) {}
  struct ForOverwrite {};
  Chunk(size_t capacity, ForOverwrite) : data_(new char[capacity + kPadding]), capacity_(capacity) {
    std::memset(data_ + capacity, 0, kPadding);
  }
  char* data_;
  size_t capacity_;
};

class Bytes {
 public:
  Bytes() = default;
  // A slice [data, data+size) that lies inside `chunk`.
  Bytes(std::shared_ptr<const Chunk> chunk, const char* data, size_t size)
      : chunk_(std::move(chunk)), data_(data), size_(size) {}

  // A padded private copy of `text`.
  static Bytes Copy(std::string_view text) {
    auto chunk = Chunk::Make(text.size());
    if (!text.empty()) std::memcpy(chunk->data(), text.data(), text.size());
    const char* p = chunk->data();
    return Bytes(std::move(chunk), p, text.size());
  }

  const char* data() const { return size_ ? data_ : ""; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size_}; }
  std::string str() const { return std::string(view()); }
  // True when at least kPadding readable bytes follow the slice (always for
  // slices of a Chunk; a default-constructed Bytes is empty).
  bool padded() const { return chunk_ != nullptr || size_ == 0; }

  // A sub-slice sharing the same chunk.
  Bytes Slice(size_t pos, size_t len) const { return Bytes(chunk_, data_ + pos, len); }
  // Shares the chunk with `other` (same bytes, not copied).
  bool SharesChunkWith(const Bytes& other) const { return chunk_ && chunk_ == other.chunk_; }

 private:
  std::shared_ptr<const Chunk> chunk_;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace ferrow
