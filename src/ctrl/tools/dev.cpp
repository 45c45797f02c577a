/*
 * Sends the opening lines of each data source's files to the receiver as dry-run posts and gathers
 * what goes wrong. runDevCommand loads the configuration and sets up the log, then RunDev lists
 * the files on the calling thread and starts one thread per data source that has some. A line
 * passes from LineReader through the codec's decode and encode to DebugClient and the check of the
 * JSON answer, and drops out at the first stage that fails. Each thread has its own reader, codec
 * and HTTP client; what they share is the configuration, the settings and two atomic flags, read
 * after all threads are joined.
 */
#include "ctrl/tools/dev.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "ctrl/ctrl.h"
#include "ctrl/tools/tools.h"
#include "ferrow_version.h"
#include "log/log.h"
#include "middleware/qv/data.h"
#include "utils/bytes.h"
#include "utils/files/files.h"

namespace ferrow::ctrl::tools {
namespace {

namespace fs = std::filesystem;

// Largest answer kept; the debug endpoint answers with a small object.
constexpr size_t kMaxReply = 1 << 20;

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// Reads lines of at most `max` bytes (terminator excluded; a "\r" before it is
// dropped) through one fixed buffer.
class LineReader {
 public:
  // The extra byte leaves room for the newline of a line of exactly `max` bytes. With max 4,
  // "abcd\n" fills the 5 bytes and is a line, while "abcde" fills them without a newline and gives
  // TooLong.
  LineReader(int fd, size_t max) : fd_(fd), buf_(max + 1) {}
  enum class Got { Line, End, TooLong, Failed };
  // `line` is a view into buf_ and holds until the next call, which may move or overwrite those
  // bytes. With "ab\r\ncd" buffered, the newline is at 3, the view becomes "ab", and start_ moves
  // to 4 so that "cd" waits for the next call.
  Got Next(std::string_view& line) {
    for (;;) {
      if (const void* nl = std::memchr(buf_.data() + start_, '\n', end_ - start_)) {
        const size_t at = static_cast<const char*>(nl) - buf_.data();
        line = std::string_view(buf_.data() + start_, at - start_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start_ = at + 1;
        return Got::Line;
      }
      // No newline is left, so the unfinished tail moves to the front to free the rest of the
      // buffer. The ranges may overlap, hence memmove. From here on start_ is 0, which the
      // end-of-file branch relies on.
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      // This test has to come before the read: asking for 0 bytes would return 0 and look like the
      // end of the file.
      if (end_ == buf_.size()) return Got::TooLong;
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = std::strerror(errno);
        return Got::Failed;
      }
      if (n == 0) {
        if (end_ == 0) return Got::End;
        line = std::string_view(buf_.data(), end_);  // the last line, without terminator
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Marks the final line as consumed. The next call finds nothing to scan, resets both
        // positions to 0, reads 0 bytes again and answers End.
        start_ = end_;
        return Got::Line;
      }
      end_ += static_cast<size_t>(n);
    }
  }
  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::string error_;
};

// libcurl aborts the transfer when the callback returns a different count than it was given, so
// the full `n` is returned even if part of it is dropped. With 6 bytes of room and a chunk of 100,
// 6 are kept and 100 reported.
size_t collect(char* data, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * nmemb;
  if (body->size() < kMaxReply) body->append(data, std::min(n, kMaxReply - body->size()));
  return n;
}

// Keeps the status line's text ("503 Service Unavailable").
size_t statusLine(char* data, size_t size, size_t nmemb, void* user) {
  auto* status = static_cast<std::string*>(user);
  std::string_view h(data, size * nmemb);
  // Runs for every header line, and again for each answer of a redirect chain, so a later status
  // line replaces an earlier one and the final answer's text remains.
  if (h.rfind("HTTP/", 0) == 0) {
    const auto sp = h.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : h.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    *status = std::string(rest);
  }
  return size * nmemb;
}

struct Posted {
  // Set for an answer of any HTTP status, a 503 included; the caller has to look at `status` as
  // well.
  bool sent = false;   // an answer came back
  std::string error;   // !sent
  long status = 0;
  std::string statusText;
  std::string body;
};

// Reuses one libcurl handle for the posts of a data source, so connections can be kept open
// between lines. The handle stores the address of errbuf_, so the object must stay where it was
// constructed, and a handle may serve one thread at a time.
class DebugClient {
 public:
  DebugClient(std::string url, const DevSettings& settings) : url_(std::move(url)), h_(curl_easy_init()) {
    if (!h_) return;
    curl_easy_setopt(h_.get(), CURLOPT_URL, url_.c_str());
    // Keeps libcurl from using signals for its time-outs, which would not work with several
    // threads posting at once.
    curl_easy_setopt(h_.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
    curl_easy_setopt(h_.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h_.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h_.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // Without this, libcurl would turn the POST into a GET after a 301, 302 or 303 and the form
    // would be lost on the way.
    curl_easy_setopt(h_.get(), CURLOPT_POSTREDIR, CURL_REDIR_POST_ALL);
    curl_easy_setopt(h_.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h_.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h_.get(), CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h_.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h_.get(), CURLOPT_HEADERFUNCTION, &statusLine);
  }

  Posted Post(const std::string& appid, const std::string& data) {
    Posted p;
    if (!h_) {
      p.error = "cannot allocate an HTTP request";
      return p;
    }
    // Kept in a member because libcurl does not copy POSTFIELDS: the text must stay alive and
    // unchanged during the transfer. Escaping stops an "&" or "=" in a line from splitting the
    // form; {"a":1} travels as %7B%22a%22%3A1%7D.
    form_ = "source=server&appid=" + escape(appid) + "&dryRun=1&data=" + escape(data);
    errbuf_[0] = '\0';
    curl_easy_setopt(h_.get(), CURLOPT_POSTFIELDS, form_.c_str());
    curl_easy_setopt(h_.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_.size()));
    // Both targets live in the local `p`, so they are set again for each post; the pointers left
    // in the handle after the return must not be used by another transfer.
    curl_easy_setopt(h_.get(), CURLOPT_WRITEDATA, &p.body);
    curl_easy_setopt(h_.get(), CURLOPT_HEADERDATA, &p.statusText);
    // libcurl sends application/x-www-form-urlencoded for POSTFIELDS.
    const CURLcode rc = curl_easy_perform(h_.get());
    // Covers transport failures such as a refused connection or a time-out. libcurl does not
    // always fill the error buffer, so the general text of the code stands in when it is empty.
    if (rc != CURLE_OK) {
      p.error = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
      return p;
    }
    p.sent = true;
    curl_easy_getinfo(h_.get(), CURLINFO_RESPONSE_CODE, &p.status);
    if (p.statusText.empty()) p.statusText = std::to_string(p.status);
    return p;
  }

 private:
  std::string escape(const std::string& s) {
    char* e = curl_easy_escape(h_.get(), s.data(), static_cast<int>(s.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
  }

  std::string url_;
  std::unique_ptr<CURL, CurlDeleter> h_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  std::string form_;
};

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The parts of a data source that may be shown: never its passwords.
std::string describe(const configurations::DataSourceConfig& ds) {
  return fmt::format("{{app_id:{} type:{} file_patterns:[{}]}}", ds.app_id, ds.type,
                     fmt::join(ds.file_patterns, " "));
}

// Checks the files of one data source. Returns its entries; sets *fatal when a
// file could not be opened.
std::vector<DevEntry> readAndSend(const configurations::DataSourceConfig& ds, const std::vector<std::string>& files,
                                  const DevSettings& settings, std::atomic<bool>* fatal) {
  std::vector<DevEntry> entries;
  const std::string url = replaceAll(ds.receiver_url, "/ferrow", "/data_debug");
  const std::string shown = maskURL(url);
  DebugClient client(url, settings);
  middleware::qv::EventCodec codec;
  middleware::qv::Data data;
  middleware::qv::ContentData cd;
  std::string encoded;
  int64_t count = 0;

  for (const auto& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // Ends the check of this data source, later files included; the other threads carry on, and
    // the flag makes the command fail.
    if (fd < 0) {
      log::Errorf("open {}: {}", file, std::strerror(errno));
      fatal->store(true);
      return entries;
    }
    LineReader reader(fd, settings.maxLineBytes);
    std::string_view text;
    for (int64_t n = 1; n <= static_cast<int64_t>(settings.maxLines); ++n) {
      const auto got = reader.Next(text);
      if (got == LineReader::Got::End) break;
      // The reader cannot get past an overlong line: its buffer stays full and a further call
      // would give TooLong again.
      if (got == LineReader::Got::TooLong) {
        log::Errorf("read file:{} line:{} error:line longer than {} bytes", file, n, settings.maxLineBytes);
        break;
      }
      if (got == LineReader::Got::Failed) {
        log::Errorf("read file:{} line:{} error:{}", file, n, reader.error());
        break;
      }
      ++count;
      const Bytes line = Bytes::Copy(text);
      cd.Reset();
      if (Status st = codec.Decode(line, ds.number_to_string, cd.Content); !st) {
        const std::string why = st.error().Is(ErrorKind::kNotJson) ? "line is not valid JSON" : st.error().text();
        log::Errorf("unmarshal file:{} line:{} error:{}", file, n, why);
        entries.push_back({file, n, why});
        continue;
      }
      encoded.clear();
      if (Status st = codec.Encode(cd, line, encoded); !st) {
        log::Errorf("marshal file:{} line:{} error:{}", file, n, st.error());
        entries.push_back({file, n, st.error().text()});
        continue;
      }
      Posted p = client.Post(ds.app_id, encoded);
      // Gives up on this file after one entry, but still tries the next one. At the default
      // time-out of 30 s, 50 lines to a silent receiver would otherwise take 25 minutes per file.
      if (!p.sent) {
        log::Infof("post to {} fail {}", shown, p.error);
        entries.push_back({file, n, p.error});
        break;
      }
      if (p.status != 200) {
        log::Infof("post to {} fail {}", shown, p.statusText);
        continue;
      }
      // With exceptions turned off, a bad body yields a discarded value. A parse exception leaving
      // the thread's function would terminate the process.
      const auto answer = nlohmann::json::parse(p.body, nullptr, false);
      if (answer.is_discarded() || !answer.is_object()) {
        // No answer to read is no acceptance either.
        log::Errorf("unmarshal receiver code error:{}", p.body);
        entries.push_back({file, n, p.body});
        continue;
      }
      const auto level = answer.find("errorLevel");
      // The type is tested before the value is fetched, so get cannot throw on a string. Integer 0
      // passes; 2, "0" and 0.0 each make an entry, with the whole body as its text.
      if (level != answer.end() && !(level->is_number_integer() && level->get<int64_t>() == 0)) {
        entries.push_back({file, n, p.body});
      }
    }
    ::close(fd);
  }
  log::CInfof("appid[{}] send {} lines", ds.app_id, count);
  for (const auto& e : entries) log::CErrorf("file {}, line {}, error:{}", e.file, e.line, e.error);
  log::Errorf("appid[{}] find {} errors", ds.app_id, entries.size());
  return entries;
}

}  // namespace

std::vector<std::string> processPath(const std::vector<std::string>& patterns,
                                     const std::vector<std::string>& ignore) {
  utils::files::FilePathWrapper list("modify_time", "desc");
  for (const auto& pattern : patterns) {
    auto matches = utils::files::Glob(pattern);
    if (!matches) continue;
    for (const auto& path : *matches) {
      bool skip = false;
      for (const auto& ig : ignore) {
        // A file is dropped at the first ignore pattern that matches; a pattern that cannot be
        // evaluated counts as no match.
        if (auto m = utils::files::Match(ig, path); m && *m) {
          log::Errorf("skip ignore file: {}", path);
          skip = true;
          break;
        }
      }
      if (skip) continue;
      struct stat st {};
      // stat follows links, so a link to a directory is left out too, as is a file that vanished
      // after the glob.
      if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (auto st2 = list.Add(path); !st2) log::Errorf("{}", st2.error());
    }
  }
  list.Sort();
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& e : list.paths()) out.push_back(e.dir);
  return out;
}

bool RunDev(const configurations::FerrowConfig& config, const DevSettings& settings, bool* fatal) {
  const fs::path root = log::GetExecRootDir();
  for (const char* dir : {"runtime", "log"}) {
    if (auto ec = makeDir((root / dir).string())) log::Errorf("create {} fail {}", (root / dir).string(), ec.message());
  }
  log::Infof("== Data file details begin ==");
  std::atomic<bool> errorsFound{false};
  std::atomic<bool> openFailed{false};
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < config.datasource.size(); ++i) {
    const auto& ds = config.datasource[i];
    log::Infof("ferrow config Appid[{}]", ds.app_id);
    auto files = processPath(ds.file_patterns, ds.ignore_files);
    if (files.empty()) {
      log::Infof("ferrow config dataSource[{}] {} datasource has no matched file,skip this appid", i, describe(ds));
      continue;
    }
    // `ds` refers into `config` and the flags are locals of this function, so the references hold
    // because the threads are joined below. `files` belongs to one pass of the loop and is
    // therefore moved in.
    tasks.emplace_back([&ds, files = std::move(files), &settings, &errorsFound, &openFailed] {
      if (!readAndSend(ds, files, settings, &openFailed).empty()) errorsFound.store(true);
    });
  }
  for (auto& t : tasks) t.join();
  if (fatal) *fatal = openFailed.load();
  return errorsFound.load();
}

int runDevCommand() {
  log::CInfof("Current Version: {}", build::kVersion);
  prepareCfgs();
  auto& p = Process();
  if (!p.config) return reportNoConfig(false);
  // Has to come before RunDev, so that the messages of its threads go to the dev log.
  log::Configure(p.config->log ? &*p.config->log : nullptr, "dev");
  if (p.execPath.empty()) {
    log::CErrorf("failed to get binary path");
  } else {
    const std::string old = p.execPath + ".old";
    if (std::remove(old.c_str()) != 0 && errno != ENOENT) {
      log::Infof("remove old file failed: remove {}: {}", old, std::strerror(errno));
    }
  }
  log::CInfof("== Checking remote server connection ==");
  log::CInfof("== Data file detail verification begins ==");
  bool fatal = false;
  const bool errors = RunDev(*p.config, DevSettings{}, &fatal);
  if (fatal) return 1;  // the open failure is in the log
  if (errors) {
    log::CErrorf(
        "== Data file detail verification has ended, errors detected, please check the log/dev.log for error "
        "details ==");
  }
  log::CInfof("== Data file detail verification has ended ==");
  return errors ? 1 : 0;
}

}  // namespace ferrow::ctrl::tools
