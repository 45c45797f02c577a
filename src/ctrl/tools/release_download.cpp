/*
 * Downloads a release document with libcurl into a file or a string, blocking the caller until the
 * transfer ends. Both public fetches fill a Sink and pass it to fetch, which checks the address,
 * sets up a fresh handle, runs it and turns the outcome into a FetchResult. While it runs, curl
 * calls sinkWrite for each chunk and, for file downloads, onProgress. curl reports a refused chunk
 * only as a write error, so the Sink carries the actual reason back to fetch.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "ctrl/tools/release.h"
#include "ctrl/tools/tools.h"
#include "log/log.h"

namespace ferrow::ctrl::tools {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Divides by 1024 until the value is below it or GiB is reached: 1023 gives "1023 B", 1536 gives
// "1.5 KiB", and 5 TiB stays "5120.0 GiB".
std::string human(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB"};
  int u = 0;
  while (bytes >= 1024 && u < 3) {
    bytes /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} {}", bytes, kUnits[u]) : fmt::format("{:.1f} {}", bytes, kUnits[u]);
}

// Shows how the download goes: a redrawn bar on a terminal, a log line every
// few seconds otherwise.
class Progress {
 public:
  // last_ starts at the construction time, so the first report comes one full interval later and a
  // quick download shows no intermediate ones.
  explicit Progress(bool terminal) : terminal_(terminal), start_(Clock::now()), last_(start_) {}

  void Update(int64_t done, int64_t total) {
    const auto now = Clock::now();
    if (now - last_ < (terminal_ ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000))) return;
    last_ = now;
    Show(done, total, now);
  }

  // Bypasses the interval check in Update and passes the byte count as its own total, so the last
  // bar drawn is full even if the server gave no length.
  void Finish(int64_t done) {
    const auto now = Clock::now();
    if (terminal_) {
      Show(done, done, now);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
    log::Infof("downloaded {} in {:.1f}s", human(static_cast<double>(done)),
               std::chrono::duration<double>(now - start_).count());
  }

 private:
  void Show(int64_t done, int64_t total, Clock::time_point now) {
    const double secs = std::chrono::duration<double>(now - start_).count();
    // The rate is the average since the start, not the current speed.
    const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
    if (!terminal_) {
      // curl passes a total of 0 while the length is unknown; then there is no share to compute,
      // and only the amount and rate are shown.
      if (total > 0) {
        log::CInfof("downloading: {} of {} ({}/s)", human(static_cast<double>(done)),
                    human(static_cast<double>(total)), human(rate));
      } else {
        log::CInfof("downloading: {} ({}/s)", human(static_cast<double>(done)), human(rate));
      }
      return;
    }
    constexpr int kWidth = 30;
    std::string bar;
    if (total > 0) {
      // At 45 of 60 bytes, 30 * 0.75 is cut to 22 '#' and 8 '.' follow. The cap at 1.0 keeps
      // kWidth - filled from going negative, which as a string length would be huge.
      const int filled = static_cast<int>(kWidth * std::min<double>(1.0, static_cast<double>(done) / total));
      bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] " +
            fmt::format("{:3.0f}% {} / {}", 100.0 * std::min<double>(1.0, static_cast<double>(done) / total),
                        human(static_cast<double>(done)), human(static_cast<double>(total)));
    } else {
      bar = human(static_cast<double>(done));
    }
    // The carriage return redraws over the same line, and the escape sequence erases what a longer
    // earlier text left behind it.
    std::fprintf(stdout, "\r%s  %s/s\x1b[K", bar.c_str(), human(rate).c_str());
    std::fflush(stdout);
  }

  bool terminal_;
  Clock::time_point start_;
  Clock::time_point last_;
};

// State shared between fetch and sinkWrite for one transfer. mem wins when set; otherwise fd must
// be open for writing. The Sink owns neither of them.
struct Sink {
  int fd = -1;             // file target
  std::string* mem = nullptr;  // memory target
  int64_t limit = 0;
  int64_t written = 0;
  bool overLimit = false;
  int writeErrno = 0;
};

size_t sinkWrite(char* data, size_t size, size_t nmemb, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t n = size * nmemb;
  // Tested before anything is stored, so a chunk that would cross the limit is dropped whole. With
  // limit 100 and 90 written, 10 more bytes pass and 11 are refused.
  if (s->written + static_cast<int64_t>(n) > s->limit) {
    s->overLimit = true;
    // Returning fewer bytes than were offered makes curl stop the transfer with CURLE_WRITE_ERROR.
    return 0;
  }
  if (s->mem) {
    s->mem->append(data, n);
  } else {
    size_t off = 0;
    while (off < n) {
      // write may take only part of the chunk, so the loop goes on from off until all of it is
      // stored.
      const ssize_t w = ::write(s->fd, data + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        s->writeErrno = errno;
        return 0;
      }
      off += static_cast<size_t>(w);
    }
  }
  s->written += static_cast<int64_t>(n);
  return n;
}

int onProgress(void* user, curl_off_t total, curl_off_t done, curl_off_t, curl_off_t) {
  if (user) static_cast<Progress*>(user)->Update(done, total);
  // Any other value would make curl abort the transfer.
  return 0;
}

FetchResult fetch(const std::string& url, Sink& sink, Progress* progress, const ReleaseSettings& settings) {
  FetchResult r;
  // A refused address is reported as a Connect failure before any request is made.
  if (auto st = checkReleaseURL(url); !st) {
    r.failure = FetchFailure::Connect;
    r.error = st.error().text();
    return r;
  }
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) {
    r.failure = FetchFailure::Connect;
    r.error = "cannot allocate an HTTP request";
    return r;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  // Keeps curl from using signals for its timeouts, which would affect the whole process.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may only lead to https: a plain-http hop would undo the
  // transport's protection.
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  // checkReleaseURL saw only the first address; later hops are held to https by the redirect
  // protocols above.
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count()));
  // Together with the next option, this ends a transfer that stays below one byte per second for
  // stallTimeout. There is no limit on the total time, so a slow but steady download may finish.
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stallTimeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &sinkWrite);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  // Only a successful answer is written to the sink.
  curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 0L);
  if (progress) {
    curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, progress);
  }
  const CURLcode rc = curl_easy_perform(h.get());
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  r.bytes = sink.written;
  // A write error is let through here so that the status is looked at first: an error page too big
  // for the limit is then reported by its status, not as a copy failure.
  if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) {
    r.failure = FetchFailure::Connect;
    r.error = fmt::format("Get \"{}\": {}", maskURL(url), errbuf[0] ? errbuf : curl_easy_strerror(rc));
    return r;
  }
  if (status != 200) {
    r.failure = FetchFailure::Status;
    r.status = status;
    return r;
  }
  if (rc == CURLE_WRITE_ERROR) {
    r.failure = FetchFailure::Copy;
    r.error = sink.overLimit ? fmt::format("more than {} bytes", sink.limit) : std::string(std::strerror(sink.writeErrno));
    return r;
  }
  return r;
}

}  // namespace

FetchResult fetchToFile(const std::string& url, const std::string& path, int64_t limit, bool progress,
                        const ReleaseSettings& settings) {
  // The status is known only after the transfer; the body of a refusal is
  // small and the file is deleted by the caller on any failure.
  FetchResult r;
  // O_NOFOLLOW makes the open fail if the last path element is a symbolic link, so the download
  // cannot overwrite the link's target.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    r.failure = FetchFailure::Create;
    r.error = fmt::format("open {}: {}", path, std::strerror(errno));
    return r;
  }
  Sink sink;
  sink.fd = fd;
  sink.limit = limit;
  Progress bar(progress);
  r = fetch(url, sink, &bar, settings);
  // Forces the data to disk before success is reported, so a write error the system had put off
  // still turns into a Copy failure.
  if (r.failure == FetchFailure::None && ::fsync(fd) != 0) {
    r.failure = FetchFailure::Copy;
    r.error = fmt::format("sync {}: {}", path, std::strerror(errno));
  }
  if (::close(fd) != 0) log::Infof("update file close failed: {}", std::strerror(errno));
  if (r.failure == FetchFailure::None) bar.Finish(r.bytes);
  return r;
}

FetchResult fetchToMemory(const std::string& url, std::string& out, int64_t limit, const ReleaseSettings& settings) {
  // Earlier content never mixes with the download; after a failure the string may hold part of a
  // body.
  out.clear();
  Sink sink;
  sink.mem = &out;
  sink.limit = limit;
  return fetch(url, sink, nullptr, settings);
}

std::string packageName() {
#if defined(__x86_64__)
  constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
  constexpr const char* kArch = "arm64";
#elif defined(__i386__)
  constexpr const char* kArch = "386";
#else
  constexpr const char* kArch = "unknown";
#endif
  return fmt::format("qv-ferrow-v2-linux-{}.tar.gz", kArch);
}

// Parses with curl's own URL parser, the library that later makes the request. The text must carry
// a scheme: "example.com/x" is rejected as not a URL.
Status checkReleaseURL(const std::string& url) {
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Errorf("release address \"{}\" is not a URL", maskURL(url));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  const std::string s = scheme ? scheme : "";
  const std::string hs = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return OkStatus();
  in_addr v4{};
  const bool loopback = hs == "localhost" || hs == "[::1]" || hs == "::1" ||
                        (::inet_pton(AF_INET, hs.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
  if (s == "http" && loopback) return OkStatus();
  return Errorf("release address \"{}\" must use https (plain http is accepted only for loopback addresses)",
                maskURL(url));
}

}  // namespace ferrow::ctrl::tools
