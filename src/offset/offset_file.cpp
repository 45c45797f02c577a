/*
 * Reads, replaces and tidies the offset file and the copies beside it. Restored text is first
 * split into its object line and index type. A strict byte pass then serves text in the written
 * form, and a JSON parser callback serves other text, one member at a time. Writing streams pieces
 * into a replacement file that takes the old one's place only on commit, with the old content
 * linked under a time-stamped name just before. The writer must get its pieces in order and then
 * Finish, which also deletes older time-stamped copies.
 */
#include "offset/offset_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "utils/files/file_io.h"
#include "utils/utf8.h"

namespace ferrow::offset {
namespace {

// A bare file name has no parent, so "offset.json" yields "." and the directory can still be
// listed and joined.
std::string dirOf(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// A directory that cannot be opened gives an empty list, so callers simply find no copies. The
// order is whatever readdir yields and "." and ".." are included, so callers match names by shape
// and compare them themselves.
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
  // Each 'd' stands for one digit and every other character for itself; this works because the
  // fixed parts of the name contain no 'd'.
  static constexpr std::string_view kShape = "offset-dddd-dd-ddTdd-dd-dd.ddd.json";
  if (name.size() != kShape.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (kShape[i] == 'd' ? (name[i] < '0' || name[i] > '9') : name[i] != kShape[i]) return false;
  }
  return true;
}

// UTC and zero-padded fields of fixed width make string order the same as time order, which Finish
// and NewestRotationCopy rely on when they compare names. For example, 7 ms past the second ends
// in ".007.json".
std::string rotationName() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("offset-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}.json", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// The written form of the offset file's object (see WrittenRecord): what the
// tracker writes is read by a pass over the bytes instead of a general JSON
// parser. It accepts only text that a JSON parser reads to the same values
// (strings with their escapes and UTF-8 checked as JSON demands, integers that
// fit 64 bits); anything else makes it stop, and the caller reads the text the
// general way. kDeliver false only validates.
class WrittenReader {
 public:
  explicit WrittenReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  template <bool kDeliver>
  bool Run(const std::function<void(const WrittenRecord&)>* fn, size_t* members) {
    // One record serves all members: clearing the offsets keeps their capacity, so later members
    // rarely allocate. The callback must therefore copy whatever it wants to keep.
    WrittenRecord rec;
    size_t n = 0;
    if (!lit("{")) return false;
    if (!lit("}")) {
      for (;;) {
        if (!str<kDeliver>(&rec.key, &key_) || !lit(":{\"Offsets\":[")) return false;
        rec.offsets.clear();
        if (!lit("]")) {
          // After a comma the loop demands another range, so a trailing comma as in "[{...},]" is
          // refused, as JSON requires. The member loop around it works the same way.
          for (;;) {
            WrittenRecord::Range r;
            if (!lit("{\"Start\":") || !integer(&r.start) || !lit(",\"End\":") || !integer(&r.end) || !lit("}")) {
              return false;
            }
            if (kDeliver) rec.offsets.push_back(r);
            if (lit("]")) break;
            if (!lit(",")) return false;
          }
        }
        // The && chain consumes the fields strictly left to right, so reordered fields or added
        // white space end the pass. A change to the written form must be made here too, or every
        // file falls back to the slower ForEachMember.
        if (!lit(",\"Latest\":") || !integer(&rec.latest) || !lit(",\"CurrentMax\":") || !integer(&rec.current_max) ||
            !lit(",\"Size\":") || !integer(&rec.size) || !lit(",\"Fname\":") || !str<kDeliver>(&rec.fname, &fname_) ||
            !lit(",\"Inode\":") || !str<kDeliver>(&rec.inode, &inode_) || !lit(",\"LastUpdated\":") ||
            !str<kDeliver>(&rec.last_updated, &time_)) {
          return false;
        }
        // When the field is absent, rec.fingerprint still holds the view of an earlier member, so
        // a callback must test has_fingerprint before using it.
        rec.has_fingerprint = lit(",\"Fingerprint\":");
        if (rec.has_fingerprint && !str<kDeliver>(&rec.fingerprint, &fingerprint_)) return false;
        if (!lit("}")) return false;
        ++n;
        // Records go out while the text is still being read, which is why ForEachWrittenRecord
        // runs the validating pass first: a fault further on could not take back calls already
        // made.
        if (kDeliver) (*fn)(rec);
        if (lit("}")) break;
        if (!lit(",")) return false;
      }
    }
    // Bytes after the closing brace, even a single space, refuse the whole text.
    if (p_ != end_) return false;
    if (members) *members = n;
    return true;
  }

 private:
  bool lit(std::string_view s) {
    if (static_cast<size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
    p_ += s.size();
    return true;
  }

  // -?(0|[1-9][0-9]*) within int64; what may follow is the caller's literal.
  bool integer(int64_t* out) {
    const bool neg = p_ < end_ && *p_ == '-';
    if (neg) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    // A leading zero must be the whole number. For "007" only the first 0 is consumed, and the
    // caller's next literal then fails on the second one.
    if (*p_ == '0') {
      ++p_;
      *out = 0;
      return true;
    }
    uint64_t v = 0;
    int digits = 0;
    for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      // Nineteen digits are at most 9999999999999999999, below 2^64 (about 1.8e19), so v cannot
      // wrap before the range check.
      if (++digits > 19) return false;
      v = v * 10 + static_cast<uint64_t>(*p_ - '0');
    }
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    // A negative number may reach 2^63, one more than a positive one. Negating in unsigned
    // arithmetic (~v + 1) then yields INT64_MIN without signed overflow.
    if (v > kMax + (neg ? 1 : 0)) return false;
    *out = neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
    return true;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(uint32_t* out) {
    if (end_ - p_ < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hexDigit(p_[i]);
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    p_ += 4;
    *out = v;
    return true;
  }

  // Spreads the code point over one to four bytes, six bits in each continuation byte. U+00E9, for
  // example, becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A JSON string. Without escapes *out views the text itself; with them it
  // views `scratch`, which holds the decoded bytes.
  template <bool kDeliver>
  bool str(std::string_view* out, std::string* scratch) {
    if (!lit("\"")) return false;
    const char* start = p_;
    // Fast path: plain ASCII up to the closing quote needs no copy. The first backslash or
    // non-ASCII byte leaves the loop with p_ on it, and the slower loop below continues from there
    // with the prefix already in scratch.
    for (; p_ < end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (kDeliver) *out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\' || c >= 0x80) break;
    }
    if (kDeliver) scratch->assign(start, p_);
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        if (kDeliver) *out = *scratch;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // A length of 0 refuses the string; otherwise the whole sequence is taken at once, so its
        // continuation bytes are never examined singly.
        const size_t n = utils::Utf8SequenceLength(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
        if (n == 0) return false;
        if (kDeliver) scratch->append(p_, n);
        p_ += n;
        continue;
      }
      ++p_;
      if (c != '\\') {
        if (kDeliver) scratch->push_back(static_cast<char>(c));
        continue;
      }
      if (p_ == end_) return false;
      char plain = 0;
      switch (*p_++) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate first
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (!lit("\\u") || !hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (kDeliver) appendUtf8(*scratch, cp);
          continue;
        }
        default:
          return false;
      }
      if (kDeliver) scratch->push_back(plain);
    }
    return false;
  }

  const char* p_;
  const char* end_;
  // One buffer per string field, because all views of a record must stay valid together while the
  // callback runs; a shared buffer would let a later field overwrite an earlier one.
  std::string key_, fname_, inode_, time_, fingerprint_;
};

}  // namespace

// The parts are views into `content`, which must outlive them. Without a line feed the whole text
// is the object and the index type stays empty; without a second one, the rest of the text is the
// index type.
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
    // At depth 1 these events mean that a member's value is complete, whether scalar, array or
    // object. Deeper events return true so that nested values are kept until their member is
    // handed over.
    if (depth == 1 && (ev == json::parse_event_t::object_end || ev == json::parse_event_t::array_end ||
                       ev == json::parse_event_t::value)) {
      // The elements of a top-level array also arrive at depth 1 but have no key, so they are not
      // delivered and the call ends in the error below.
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

bool ForEachWrittenRecord(std::string_view object, const std::function<void(const WrittenRecord&)>& fn,
                          size_t* members) {
  size_t n = 0;
  // The validating pass needs no callback and fills no buffers. It also yields the count, so
  // *members is set before the first record is delivered.
  if (!WrittenReader(object).Run<false>(nullptr, &n)) return false;
  if (members) *members = n;
  WrittenReader(object).Run<true>(&fn, nullptr);  // the same text: it reads as far again
  return true;
}

OffsetFileWriter::OffsetFileWriter(const std::string& path, int64_t max_size)
    : path_(path), dir_(dirOf(path)), maxSize_(max_size) {
  struct ::stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (!existed) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) log::Errorf("fail to create offset path {}{}", dir_, ec.message());
  } else if (S_ISDIR(st.st_mode)) {
    log::Errorf("offsetFile path is directory, cannot write to file");
    refused_ = true;
    return;
  }
  utils::files::ReplaceOptions options;
  // A replacement keeps the permission bits of the file it replaces, so a file set to 0640 stays
  // 0640; a new file is readable and writable by its owner only.
  options.mode = existed ? (st.st_mode & 07777) : 0600;
  // The rotation copy: the previous offset file under its time-stamped name,
  // taken once the new content is safely on disk.
  if (existed) {
    // Runs inside Commit, so copyName_ is set only when the replacement got that far. The lambda
    // holds `this`, which is one reason the writer must not be copied or moved.
    options.before_rename = [this] {
      copyName_ = rotationName();
      const std::string copy = (std::filesystem::path(dir_) / copyName_).string();
      ::unlink(copy.c_str());
      // A hard link copies no bytes: once the rename gives the path to the new file, the old
      // content lives on under the copy's name. link fails on an existing name, hence the unlink
      // before it. Where linking fails, the content is copied instead.
      if (::link(path_.c_str(), copy.c_str()) == 0) return;
      std::error_code ec;
      std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) {
        log::Infof("ExportOffsetsMap rotate failed: {}", ec.message());
        // An empty name tells Finish that no copy was made, so the older copies are kept.
        copyName_.clear();
      }
    };
  }
  replacement_.emplace(path, std::move(options));
}

OffsetFileWriter::~OffsetFileWriter() = default;

void OffsetFileWriter::Append(std::string_view piece) {
  // Counts pieces that are not written as well, so Finish can report the full length. With a limit
  // of 10 and two pieces of 6 bytes, the second is skipped and the size reads 12.
  size_ += static_cast<int64_t>(piece.size());
  // Past the limit the file is refused at Finish: nothing more is written.
  if (refused_ || size_ > maxSize_ || !writeStatus_) return;
  writeStatus_ = replacement_->Write(piece);
}

bool OffsetFileWriter::Finish() {
  if (refused_) return false;
  if (size_ > maxSize_) {
    log::Infof("ExportOffsetsMap write failed: {}",
               fmt::format("write length {} exceeds maximum file size {}", size_, maxSize_));
    replacement_.reset();
    return false;
  }
  Status s = writeStatus_;
  // Commits only if every Append succeeded; the first write error is kept in writeStatus_ and
  // blocks later writes.
  if (s) s = replacement_->Commit();
  if (!s) {
    const utils::files::ReplaceStage failed = replacement_->failed();
    if (failed == utils::files::ReplaceStage::kSync || failed == utils::files::ReplaceStage::kClose) {
      log::Infof("ExportOffsetsMap close failed: {}", s.error());
    } else {
      log::Infof("ExportOffsetsMap write failed: {}", s.error());
    }
    return false;
  }
  // Keep only the newest rotation copy.
  if (!copyName_.empty()) {
    for (const std::string& name : listDir(dir_)) {
      // Deletes only names of the exact rotation shape that sort before the new copy, so the
      // offset file and the start-up copies are untouched.
      if (name != copyName_ && isRotationCopy(name) && name < copyName_) {
        ::unlink((std::filesystem::path(dir_) / name).c_str());
      }
    }
  }
  return true;
}

bool WriteOffsetFile(const std::string& path, std::string_view content, int64_t max_size) {
  OffsetFileWriter writer(path, max_size);
  writer.Append(content);
  return writer.Finish();
}

std::string NewestRotationCopy(const std::string& path) {
  const std::string dir = dirOf(path);
  std::string newest;
  for (const std::string& name : listDir(dir)) {
    // An empty string sorts before any name, so the first match is always taken.
    if (isRotationCopy(name) && name > newest) newest = name;
  }
  return newest.empty() ? newest : (std::filesystem::path(dir) / newest).string();
}

void RemoveStartupCopies(const std::string& path, const std::string& runner_name) {
  const std::string dir = dirOf(path);
  const std::string prefix = std::filesystem::path(path).filename().string() + "-";
  for (const std::string& name : listDir(dir)) {
    // The size test requires at least one character between prefix and ".old" and keeps the
    // unsigned subtraction from wrapping. In "offset.json-123.old" the prefix has 12 characters
    // and the name 19, leaving 19 - 12 - 4 = 3 for "123".
    if (name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".old") &&
        allDigits(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4))) {
      log::Infof("remove old offset {} metafile: {}", runner_name, path);
      ::unlink((std::filesystem::path(dir) / name).c_str());
    }
  }
}

void WriteStartupCopy(const std::string& path, std::string_view content) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Only the part below one second is kept, so the suffix is a plain number from 0 to 999999999,
  // the all-digit form that RemoveStartupCopies looks for.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000;
  const std::string copy = fmt::format("{}-{}.old", path, nanos);
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    log::Errorf("failed to create old offset file: {}", std::strerror(errno));
    return;
  }
  // write may take only part of the content, so the loop drops what was written and goes on with
  // the rest; an interrupted call is simply repeated.
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace ferrow::offset
