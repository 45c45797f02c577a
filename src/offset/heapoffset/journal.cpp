/*
 * Encodes record events as checksummed frames, appends them to an open file and decodes them again
 * at start. JournalRecord builds a payload behind reserved header bytes, which Seal fills in last.
 * Replay checks the header frame, passes the events on in order and returns the good frames, which
 * Open can carry into a new file. An export calls Mark, then Prepare, then Commit, which copies
 * what was appended since the mark and swaps the file in under mu_. A failed append or commit sets
 * failed_, and Append then does nothing until a Commit succeeds.
 */
#include "offset/heapoffset/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "log/log.h"
#include "utils/files/file_io.h"

namespace ferrow::heapoffset {
namespace {

// Four bytes of payload length, then four bytes of checksum.
constexpr size_t kFrameHeader = 8;
// Replay treats a length above 67108864 bytes as damage before it looks at the payload.
constexpr uint32_t kMaxPayload = 64u << 20;
constexpr uint8_t kVersion = 1;

// Shifts byte by byte, so the file is little-endian on any host: 0x01020304 is stored as 04 03 02
// 01.
void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  // The cast to unsigned char comes first because char may be signed; a byte of 0xff would
  // otherwise be sign-extended over the higher bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Writes seven bits per byte, lowest first, with the high bit set on each byte but the last. 300
// becomes AC 02: its low bits 0x2c with 0x80 added, then 300 >> 7 = 2.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void PutString(std::string& out, std::string_view s) {
  PutVarint(out, s.size());
  out.append(s);
}

uint32_t Crc(std::string_view payload) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
}

// Frames `payload` (which starts kFrameHeader bytes into `buf`) in place.
std::string_view Seal(std::string& buf) {
  // The buffer must hold at least the reserved header. The checksum covers the payload alone, so
  // sealing the same buffer again gives the same bytes.
  const std::string_view payload(buf.data() + kFrameHeader, buf.size() - kFrameHeader);
  PutU32(buf.data(), static_cast<uint32_t>(payload.size()));
  PutU32(buf.data() + 4, Crc(payload));
  return buf;
}

std::string Frame(std::string_view payload) {
  std::string buf(kFrameHeader, '\0');
  buf.append(payload);
  return std::string(Seal(buf));
}

// Reads payloads; every getter fails (false) past the end.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool Varint(uint64_t& v) {
    v = 0;
    // Ten bytes at most, with shifts from 0 to 63; a tenth byte that still has its high bit set
    // fails.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= s_.size()) return false;
      const auto b = static_cast<unsigned char>(s_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool String(std::string_view& out) {
    uint64_t n = 0;
    // Compares n with the bytes left rather than adding it to pos_, as a damaged, huge n could
    // make the sum wrap. pos_ never passes the size, so the subtraction cannot wrap.
    if (!Varint(n) || n > s_.size() - pos_) return false;
    out = s_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool Byte(uint8_t& b) {
    if (pos_ >= s_.size()) return false;
    b = static_cast<uint8_t>(s_[pos_++]);
    return true;
  }
  bool Fixed64(uint64_t& v) {
    if (s_.size() - pos_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(s_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return true;
  }
  bool done() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// The base takes eight bytes even when there is none; the flag before it tells a missing base from
// a hash that is 0.
std::string HeaderPayload(std::optional<uint64_t> base, std::string_view offset_file, std::string_view index_type) {
  std::string p;
  p += 'H';
  p += static_cast<char>(kVersion);
  p += static_cast<char>(base ? 1 : 0);
  const uint64_t b = base.value_or(0);
  for (int i = 0; i < 8; ++i) p += static_cast<char>((b >> (8 * i)) & 0xff);
  PutString(p, offset_file);
  PutString(p, index_type);
  return p;
}

bool DecodeHeader(std::string_view payload, JournalHeader& h) {
  Reader r(payload);
  uint8_t kind = 0, version = 0, has_base = 0;
  uint64_t base = 0;
  std::string_view file, type;
  // Fields are read in the order HeaderPayload writes them, and the first mismatch ends the chain,
  // so another version is refused before its remaining fields are interpreted.
  if (!r.Byte(kind) || kind != 'H' || !r.Byte(version) || version != kVersion || !r.Byte(has_base) ||
      !r.Fixed64(base) || !r.String(file) || !r.String(type)) {
    return false;
  }
  if (has_base) h.base = base;
  h.offset_file = file;
  h.index_type = type;
  return true;
}

// Events about one record are applied only once the whole payload has decoded, with no bytes left
// over. A ranges payload is applied run by run instead, so when a later run is damaged the earlier
// ones have already reached apply.
bool DecodeEvent(std::string_view payload, const std::function<void(const JournalEvent&)>& apply) {
  Reader r(payload);
  uint8_t kind = 0;
  if (!r.Byte(kind)) return false;
  JournalEvent ev;
  switch (kind) {
    case JournalEvent::kSession:
      ev.kind = JournalEvent::kSession;
      if (!r.done()) return false;
      apply(ev);
      return true;
    case JournalEvent::kRetired:
    case JournalEvent::kMoved:
    case JournalEvent::kFingerprint:
      ev.kind = static_cast<JournalEvent::Kind>(kind);
      if (!r.Varint(ev.serial) || !r.String(ev.fname) || !r.String(ev.inode)) return false;
      if (kind == JournalEvent::kMoved && !r.String(ev.new_fname)) return false;
      if (kind == JournalEvent::kFingerprint && !r.String(ev.fingerprint)) return false;
      if (!r.done()) return false;
      apply(ev);
      return true;
    case JournalEvent::kRanges: {
      ev.kind = JournalEvent::kRanges;
      while (!r.done()) {
        uint64_t n = 0;
        // The same event object serves each run of the frame, so the ranges of the previous run
        // must go first.
        ev.ranges.clear();
        if (!r.Varint(ev.serial) || !r.String(ev.fname) || !r.String(ev.inode) || !r.Varint(n)) return false;
        for (uint64_t i = 0; i < n; ++i) {
          uint64_t start = 0, len = 0;
          if (!r.Varint(start) || !r.Varint(len)) return false;
          // The file holds start and length; the event gets a half-open range, so start 100 and
          // length 50 become [100, 150).
          ev.ranges.emplace_back(static_cast<int64_t>(start), static_cast<int64_t>(start + len));
        }
        apply(ev);
      }
      return true;
    }
    default:
      return false;
  }
}

// Goes on after a partial write or an interrupting signal until the data is used up. A result of 0
// counts as an error, since retrying it could loop forever.
bool WriteAll(int fd, std::string_view data, std::string* err) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = n < 0 ? std::strerror(errno) : "short write";
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A frame about one record: its kind, serial, name and inode, and the one
// member some kinds add.
std::string RecordFrame(JournalEvent::Kind kind, uint64_t serial, std::string_view fname, std::string_view inode,
                        const std::string_view* member) {
  std::string p;
  p += static_cast<char>(kind);
  PutVarint(p, serial);
  PutString(p, fname);
  PutString(p, inode);
  if (member) PutString(p, *member);
  return Frame(p);
}

}  // namespace

std::string JournalPathFor(const std::string& offset_file_path) {
  // A bare file name has an empty parent, which gives a path relative to the working directory.
  auto dir = std::filesystem::path(offset_file_path).parent_path();
  return (dir / "offset.journal").string();
}

// ---------------------------------------------------------------- JournalRecord

void JournalRecord::Clear() {
  // Reserves the header bytes that Seal overwrites later, so the payload needs no copy to be
  // framed.
  buf_.assign(kFrameHeader, '\0');
  buf_ += static_cast<char>(JournalEvent::kRanges);
  runs_ = 0;
}

void JournalRecord::BeginRun(uint64_t serial, std::string_view fname, std::string_view inode) {
  // Covers a new object on which Clear was not called yet.
  if (buf_.empty()) Clear();
  // The start of this run in the buffer; EndRun cuts back to it when the run got no ranges.
  countAt_ = buf_.size();
  PutVarint(buf_, serial);
  PutString(buf_, fname);
  PutString(buf_, inode);
  run_.clear();
}

// Ignores empty, reversed and negative ranges. A range that starts inside the last one or right at
// its end extends it: [0, 10) then [10, 25) gives [0, 25), while [30, 40) after that opens a
// second entry. Only the last entry is looked at, so a range starting before it gets an entry of
// its own.
void JournalRecord::AddRange(int64_t start, int64_t end) {
  if (end <= start || start < 0) return;
  // Lines of one batch mostly follow each other: one range per run.
  if (!run_.empty() && start <= run_.back().second && start >= run_.back().first) {
    // The new range may lie inside the last one: [0, 20) followed by [5, 10) must stay [0, 20).
    run_.back().second = std::max(run_.back().second, end);
    return;
  }
  run_.emplace_back(start, end);
}

// The range count is written here because merging settles it only at the end of the run. A run
// without ranges is removed from the buffer and not counted, so empty() stays true when no run had
// any.
void JournalRecord::EndRun() {
  if (run_.empty()) {
    buf_.resize(countAt_);
    return;
  }
  PutVarint(buf_, run_.size());
  for (const auto& [s, e] : run_) {
    PutVarint(buf_, static_cast<uint64_t>(s));
    // A length usually takes fewer bytes than an end offset: for [1000000, 1000100) it is 100, one
    // byte instead of three.
    PutVarint(buf_, static_cast<uint64_t>(e - s));
  }
  ++runs_;
}

std::string_view JournalRecord::Framed() { return Seal(buf_); }

std::string JournalRecord::Retired(uint64_t serial, std::string_view fname, std::string_view inode) {
  return RecordFrame(JournalEvent::kRetired, serial, fname, inode, nullptr);
}

std::string JournalRecord::Moved(uint64_t serial, std::string_view fname, std::string_view inode,
                                 std::string_view new_fname) {
  return RecordFrame(JournalEvent::kMoved, serial, fname, inode, &new_fname);
}

std::string JournalRecord::Fingerprinted(uint64_t serial, std::string_view fname, std::string_view inode,
                                         std::string_view fingerprint) {
  return RecordFrame(JournalEvent::kFingerprint, serial, fname, inode, &fingerprint);
}

// ---------------------------------------------------------------- Journal

Journal::Journal(std::string path, std::string offset_file, std::string index_type,
                 std::function<void(const std::string&)> alert)
    : path_(std::move(path)),
      offsetFile_(std::move(offset_file)),
      indexType_(std::move(index_type)),
      alert_(std::move(alert)) {}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

JournalReplay Journal::Replay(const std::string& path, const std::string& offset_file, const std::string& index_type,
                              const std::vector<std::optional<uint64_t>>& follows,
                              const std::function<void(const JournalEvent&)>& apply) {
  JournalReplay out;
  auto content = utils::files::ReadFile(path);
  if (!content) return out;
  out.present = true;
  // The events given to apply are views into this content, which is freed on return; apply must
  // copy what it keeps.
  const std::string_view all(*content);
  size_t pos = 0;
  // Returns the payload of the frame at pos, or nothing when it is cut short or damaged.
  auto next = [&](std::string_view& payload) {
    if (all.size() - pos < kFrameHeader) return false;
    const uint32_t len = GetU32(all.data() + pos);
    const uint32_t crc = GetU32(all.data() + pos + 4);
    // The length is checked against the bytes left before the payload is cut out, so a damaged
    // length cannot reach past the end.
    if (len > kMaxPayload || len > all.size() - pos - kFrameHeader) return false;
    payload = all.substr(pos + kFrameHeader, len);
    if (Crc(payload) != crc) return false;
    return true;
  };
  std::string_view payload;
  JournalHeader h;
  if (!next(payload) || !DecodeHeader(payload, h)) {
    out.why = "no valid header";
    return out;
  }
  if (h.offset_file != offset_file) {
    out.why = fmt::format("it belongs to the offset file {}", h.offset_file);
    return out;
  }
  if (h.index_type != index_type) {
    out.why = fmt::format("it was written for the index type {}", h.index_type);
    return out;
  }
  // A journal without a base matches only an empty entry in follows, never a hash.
  if (std::find(follows.begin(), follows.end(), h.base) == follows.end()) {
    out.why = "it does not follow the offset file found (written later, reset or replaced)";
    return out;
  }
  // Set before the events are read: a damaged tail shortens the replay but leaves the journal
  // usable.
  out.usable = true;
  pos += kFrameHeader + payload.size();
  const size_t records_from = pos;
  while (pos < all.size()) {
    if (!next(payload)) break;
    // A frame whose checksum holds but whose payload does not decode is
    // damage too: stop before it (events already applied stay).
    if (!DecodeEvent(payload, apply)) break;
    ++out.frames;
    pos += kFrameHeader + payload.size();
  }
  // pos moves only past frames that decoded, so the tail starts at the first bad one. With a
  // header ending at 60, the last good frame at 480 and 500 bytes in all, records gets 420 bytes
  // and torn_bytes is 20.
  out.torn_bytes = all.size() - pos;
  out.records.assign(all.substr(records_from, pos - records_from));
  return out;
}

bool Journal::Open(std::optional<uint64_t> base, std::string_view carried) {
  // A negative mark tells Commit to copy no tail; the carried frames are already in the head.
  return Commit(Prepare(base, carried), -1);
}

Journal::Next::~Next() {
  // After a move or a successful Commit the descriptor is -1 and nothing is closed. The temporary
  // file of an unused preparation stays until the next Prepare truncates it.
  if (fd_ >= 0) ::close(fd_);
}

Journal::Next Journal::Prepare(std::optional<uint64_t> base, std::string_view carried) {
  Next next;
  const std::string tmp = path_ + ".tmp";
  next.fd_ = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);  // read back by the next Commit
  if (next.fd_ < 0 && errno == ENOENT) {
    // The meta directory is made by the first offset file otherwise.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    next.fd_ = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);  // read back by the next Commit
  }
  if (next.fd_ < 0) {
    next.err_ = std::strerror(errno);
    return next;
  }
  // The session frame comes after the carried frames, so their serials are not confused with those
  // this run gives out.
  std::string head = Frame(HeaderPayload(base, offsetFile_, indexType_));
  head.append(carried);
  head += Frame(std::string(1, static_cast<char>(JournalEvent::kSession)));
  // Synced before Commit renames the file, so that the journal's name does not come to point at a
  // head that is not on disk yet.
  if (!WriteAll(next.fd_, head, &next.err_) || ::fsync(next.fd_) != 0) {
    // WriteAll sets its own message; an empty one means that fsync failed, and errno must be read
    // before close can change it.
    if (next.err_.empty()) next.err_ = std::strerror(errno);
    ::close(next.fd_);
    next.fd_ = -1;
    return next;
  }
  next.size_ = static_cast<int64_t>(head.size());
  return next;
}

// Copies the tail, renames and swaps the descriptor under one lock, so no Append can land in the
// old file after its tail was read. The mark must be an offset into the file that fd_ still names.
bool Journal::Commit(Next next, int64_t mark) {
  const std::string tmp = path_ + ".tmp";
  std::string err = next.err_;
  bool ok = next.fd_ >= 0;
  int old = -1;
  {
    std::lock_guard lock(mu_);
    int64_t size = next.size_;
    // The records appended since the mark: at most one export period's worth
    // of hand-overs, read back from the page cache.
    if (ok && mark >= 0 && fd_ >= 0 && !failed_ && end_ > mark) {
      // With a mark of 900 and an end of 1200, 300 bytes are copied; behind a head of 80 bytes the
      // new end is 380.
      std::string tail(static_cast<size_t>(end_ - mark), '\0');
      const ssize_t n = ::pread(fd_, tail.data(), tail.size(), mark);
      if (n != static_cast<ssize_t>(tail.size())) {
        err = n < 0 ? std::strerror(errno) : "short read";
        ok = false;
      } else {
        ok = WriteAll(next.fd_, tail, &err);
        size += static_cast<int64_t>(tail.size());
      }
    }
    if (ok && ::rename(tmp.c_str(), path_.c_str()) != 0) {
      err = std::strerror(errno);
      ok = false;
    }
    if (!ok) {
      ::unlink(tmp.c_str());
      // The journal on disk no longer follows the offset file: useless from here.
      failLocked(fmt::format("start {}: {}", path_, err));
      return false;
    }
    if (failed_) log::Infof("offset journal {} is written again", path_);
    old = fd_;
    // Takes the descriptor out of next, whose destructor would otherwise close the file now in
    // use.
    fd_ = std::exchange(next.fd_, -1);
    end_ = size;
    failed_ = false;
  }
  // Closed after the lock is released, so that appending threads do not wait for it.
  if (old >= 0) ::close(old);
  return true;
}

void Journal::Append(std::string_view framed) {
  std::lock_guard lock(mu_);
  if (failed_ || fd_ < 0) return;
  std::string err;
  if (!WriteAll(fd_, framed, &err)) {
    // A partial frame is a torn tail: replay stops before it.
    failLocked(fmt::format("append to {}: {}", path_, err));
    return;
  }
  // Advances only after a complete write, so end_ does not count the bytes of a partial frame.
  end_ += static_cast<int64_t>(framed.size());
}

int64_t Journal::Mark() {
  std::lock_guard lock(mu_);
  return end_;
}


bool Journal::Healthy() {
  std::lock_guard lock(mu_);
  return !failed_ && fd_ >= 0;
}

// The caller holds mu_, and the alert runs under it: the callback must not call back into this
// journal, as the mutex is not recursive. The early return limits a failure streak to one alert.
void Journal::failLocked(const std::string& what) {
  if (failed_) return;
  failed_ = true;
  const std::string text =
      fmt::format("offset journal failed, delivered ranges are kept by the offset file only: {}", what);
  log::Errorf("{}", text);
  if (alert_) alert_(text);
}

}  // namespace ferrow::heapoffset
