#include "output/http/http_output.h"

#include <curl/curl.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "configurations/ferrow_config.h"
#include "configurations/records.h"
#include "log/log.h"
#include "eventbus/alert_message.h"
#include "output/http/api_out.h"
#include "output/http/reply.h"
#include "utils/compress/compressor.h"
#include "utils/prometheus/metrics.h"
#include "utils/proxy.h"

namespace ferrow::output::http {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr std::string_view kShuttingDown = "ferrow is shutting down, no more retries";
constexpr std::string_view kParseBodyFailed = "remote server failed to parse body";

// libcurl copies a body larger than 64 KiB into its upload buffer piece by
// piece and sends each piece with its own system call (64 KiB by default).
// The buffer grows to hold a whole batch body, up to libcurl's maximum.
constexpr size_t kMinUploadBuffer = 64 * 1024;
constexpr size_t kMaxUploadBuffer = 2 * 1024 * 1024;

// A batch sent from where its lines lie holds the chunks they lie in until it
// is sent. Lines from many chunks would hold much more memory than the batch
// is worth: past this many chunks the batch is copied into a body after all.
constexpr size_t kMaxHeldChunks = 16;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t AppendBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* out = static_cast<std::string*>(user);
  out->append(data, size * nmemb);
  return size * nmemb;
}

// A batched line that is sent from where it lies.
struct Piece {
  const char* data;
  size_t size;
};

// The body "[" line "," line ... "]" of a batch of pieces, read by libcurl
// into its upload buffer in parts of any size; from the start again when it
// sends the request anew (a kept connection found closed).
class PieceReader {
 public:
  void Reset(const std::vector<Piece>* pieces) {
    pieces_ = pieces;
    index_ = 0;
    taken_ = 0;
  }

  size_t Read(char* out, size_t room) {
    const size_t n = pieces_ ? pieces_->size() : 0;
    size_t w = 0;
    while (w < room) {
      if (index_ == n) {
        if (taken_ == 0) {
          out[w++] = ']';
          taken_ = 1;
        }
        break;
      }
      if (taken_ == 0) {
        out[w++] = index_ == 0 ? '[' : ',';
        taken_ = 1;
        continue;
      }
      const Piece& p = (*pieces_)[index_];
      const size_t k = std::min(room - w, p.size - (taken_ - 1));
      if (k > 0) std::memcpy(out + w, p.data + (taken_ - 1), k);
      w += k;
      taken_ += k;
      if (taken_ == p.size + 1) {
        ++index_;
        taken_ = 0;
      }
    }
    return w;
  }

  bool Seek(uint64_t pos) {
    const size_t n = pieces_ ? pieces_->size() : 0;
    index_ = 0;
    while (index_ < n && pos >= (*pieces_)[index_].size + 1) {
      pos -= (*pieces_)[index_].size + 1;
      ++index_;
    }
    if (index_ == n && pos > 1) return false;
    taken_ = static_cast<size_t>(pos);
    return true;
  }

 private:
  const std::vector<Piece>* pieces_ = nullptr;
  size_t index_ = 0;  // the piece being read; the piece count: the closing bracket
  size_t taken_ = 0;  // bytes of that piece read, its separator first
};

size_t ReadPieces(char* out, size_t size, size_t nitems, void* user) {
  return static_cast<PieceReader*>(user)->Read(out, size * nitems);
}

int SeekPieces(void* user, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<PieceReader*>(user)->Seek(static_cast<uint64_t>(offset)) ? CURL_SEEKFUNC_OK
                                                                                : CURL_SEEKFUNC_FAIL;
}

// The request in progress, as libcurl's progress callback sees it.
struct InFlight {
  const sync::CancelToken* token = nullptr;
  std::chrono::nanoseconds grace{0};
  std::optional<std::chrono::steady_clock::time_point> cancelled;  // first seen
  bool aborted = false;
};

// libcurl asks this during a transfer (at least about once a second, also
// while it waits for an answer). Once the token is cancelled, the request
// has `grace` to be answered (a healthy receiver's answer is recorded and
// not sent again), then it is aborted: a stop never waits for a receiver
// that does not answer.
int AbortWhenCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* f = static_cast<InFlight*>(user);
  if (f->token == nullptr || !f->token->Cancelled()) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (!f->cancelled) f->cancelled = now;
  if (now - *f->cancelled < f->grace) return 0;
  f->aborted = true;
  return 1;
}

// The receiver's JSON answer: {"code": <int64>, ...}.
struct Body {
  int64_t Code = 0;
};

class HTTPOutput final : public output::Output {
 public:
  HTTPOutput(const configurations::DataSourceConfig& cfg, std::string name, APIOutPtr ao, Settings settings,
             std::chrono::nanoseconds timeout)
      : name_(std::move(name)),
        last_send_(Clock::now()),
        url_(cfg.receiver_url),
        compress_name_(cfg.http_compress),
        app_id_(cfg.app_id),
        runner_name_(cfg.app_id),
        ao_(std::move(ao)),
        skip_error_(cfg.skip_error),
        settings_(std::move(settings)),
        compressor_(utils::compress::NewCompressor(cfg.http_compress, cfg.http_compress_level != 0
                                                                           ? static_cast<int>(cfg.http_compress_level)
                                                                           : utils::compress::kDefaultGzipLevel)) {
    stream_ = compressor_ == nullptr && ao_->BodyUnchanged();
    streaming_ = stream_;
    curl_ = curl_easy_init();
    if (curl_ == nullptr) return;
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(duration_cast<milliseconds>(timeout).count()));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &response_);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(curl_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &AbortWhenCancelled);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &inflight_);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &ReadPieces);
    curl_easy_setopt(curl_, CURLOPT_READDATA, &reader_);
    curl_easy_setopt(curl_, CURLOPT_SEEKFUNCTION, &SeekPieces);
    curl_easy_setopt(curl_, CURLOPT_SEEKDATA, &reader_);
    // TLS: verify the receiver's certificate and name (libcurl's defaults,
    // stated so that nobody turns them off by accident).
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    // Proxies come from the environment (http_proxy, https_proxy, no_proxy),
    // which libcurl reads by default, and HTTP_PROXY, which it leaves out.
    if (const auto proxy = utils::EnvironmentProxyFor(url_); !proxy.empty()) {
      curl_easy_setopt(curl_, CURLOPT_PROXY, proxy.c_str());
    }
    for (const auto& [k, v] : ao_->GetHeader()) {
      fixed_headers_.push_back(v.empty() ? k + ";" : k + ": " + v);
    }
    // Never wait for a "100 Continue" before sending the body.
    fixed_headers_.emplace_back("Expect:");
  }

  ~HTTPOutput() override {
    if (curl_) curl_easy_cleanup(curl_);
  }

  bool Active() const override { return stop_flag_.load() == 0; }
  void ChangeOutputStatus() override { stop_flag_.store(1); }
  int64_t BufferLines() const override { return size_; }
  int64_t BufferSize() const override { return byte_size_; }

  ::ferrow::Status Close(const sync::CancelToken& token) override {
    while (!(size_ == 0 && offsets_.empty())) {
      if (!token.SleepFor(settings_.close_poll)) break;
    }
    return OkStatus();
  }

  bool CompleteLine() const override { return complete_line_; }

  void FillData(const source::Input& line) override {
    complete_line_ = line.Last();
    const Bytes& content = line.GetContent();
    try {
      if (streaming_ && !Hold(content)) ToBody();
      if (streaming_) {
        pieces_.push_back(Piece{content.data(), content.size()});
      } else {
        buffer_ += size_ == 0 ? '[' : ',';
        buffer_.append(content.view());
      }
    } catch (const std::exception& e) {
      // Drop the separator (and any partial write) and refuse the line.
      buffer_.resize(mark_);
      log::Errorf("update buffer failed: {}", e.what());
      return;
    }
    mark_ = buffer_.size();
    byte_size_ += static_cast<int64_t>(content.size());
    ++size_;
    offsets_.push_back(line.OriginData().GetOffset());
  }

  void FlushRecords() override {
    std::vector<offset::Offset> fresh;
    fresh.reserve(offsets_.size());
    offsets_.swap(fresh);
  }

  int64_t GetSize() const override { return size_; }

  ::ferrow::Status Init(const configurations::DataSourceConfig& cfg) override {
    InitBuffer(cfg.batch);
    return OkStatus();
  }

  Clock::time_point LastSendTime() const override { return last_send_; }
  const std::string& Name() const override { return name_; }
  const std::vector<offset::Offset>& Records() const override { return offsets_; }

  std::vector<offset::Offset> TakeRecords() override {
    std::vector<offset::Offset> taken;
    taken.reserve(offsets_.size());
    taken.swap(offsets_);
    return taken;
  }

  ::ferrow::Status Send(const sync::CancelToken& token) override {
    // The batch body is emptied on every exit, a failure escaping it
    // included, so the sender can go on with a fresh batch.
    struct Reset {
      HTTPOutput& o;
      ~Reset() {
        o.sent_ += o.size_;
        o.size_ = 0;
        o.byte_size_ = 0;
        o.buffer_.clear();
        o.mark_ = 0;
        o.compressed_.clear();
        o.pieces_.clear();
        o.held_.clear();
        o.streaming_ = o.stream_;
        o.last_send_ = Clock::now();
      }
    } reset{*this};
    return SendBatch(token);
  }

  int64_t SendLines() const override { return sent_; }
  output::OutputStatus Status() const override { return {size_, sent_, last_send_}; }
  void UpdateSend(int64_t sent) override { sent_ = sent; }
  void UpdateSendTime(Clock::time_point t) override { last_send_ = t; }

  bool ready() const { return curl_ != nullptr; }

 private:
  void InitBuffer(int64_t n) {
    if (n > 0) offsets_.reserve(static_cast<size_t>(n));
    if (n > 0 && stream_) pieces_.reserve(static_cast<size_t>(n));
    if (n >= 1000) buffer_.reserve(static_cast<size_t>(n / 1000) * 4096);
  }

  // Keeps the chunk that `content` lies in for the batch. False when the line
  // cannot be sent from where it lies: its bytes are in no chunk, or the batch
  // holds as many chunks as it may.
  bool Hold(const Bytes& content) {
    if (content.empty()) return true;
    if (!content.padded()) return false;  // only slices of a chunk are padded
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (it->SharesChunkWith(content)) return true;
    }
    if (held_.size() >= kMaxHeldChunks) return false;
    held_.push_back(content);
    return true;
  }

  // Copies the lines batched so far into the body; the rest of the batch is
  // copied there as it comes.
  void ToBody() {
    buffer_.clear();
    for (size_t i = 0; i < pieces_.size(); ++i) {
      buffer_ += i == 0 ? '[' : ',';
      buffer_.append(pieces_[i].data, pieces_[i].size);
    }
    mark_ = buffer_.size();
    streaming_ = false;
    pieces_.clear();
    held_.clear();
  }

  // The body of a batch sent from its pieces (for the debug log).
  std::string PiecesText() {
    std::string text(static_cast<size_t>(byte_size_ + size_ + 1), '\0');
    reader_.Reset(&pieces_);
    text.resize(reader_.Read(text.data(), text.size()));
    return text;
  }

  ::ferrow::Status SendBatch(const sync::CancelToken& token) {
    // A small body goes out with the request head in one write when libcurl
    // has it whole.
    if (streaming_ && static_cast<size_t>(byte_size_ + size_ + 1) < kMinUploadBuffer) ToBody();
    if (streaming_) return SendData(token);
    if (size_ == 0) {
      buffer_.clear();
      buffer_.push_back('[');
    }
    buffer_ += ']';
    if (compressor_) {
      if (auto st = compressor_->Compress(buffer_, compressed_); !st.ok()) {
        log::Errorf("compress failed: {}", st.error());
        return st;
      }
    }
    return SendData(token);
  }

  void Alert(std::string text) {
    if (settings_.alert) {
      settings_.alert(std::move(text));
    } else {
      eventbus::PublishAlert(app_id_, "return code", std::move(text));
    }
  }

  ::ferrow::Status SendData(const sync::CancelToken& token) {
    // Streamed: the body is read from the pieces (`body` stays empty).
    const bool streamed = streaming_;
    std::string_view body;
    size_t body_size = static_cast<size_t>(byte_size_ + size_ + 1);
    if (!streamed) {
      const std::string_view payload = compressor_ ? std::string_view(compressed_) : std::string_view(buffer_);
      body = ao_->GetBody(payload);
      body_size = body.size();
    }
    const std::string count = std::to_string(size_);
    for (int64_t i = 0;; ++i) {
      if (token.Cancelled()) return Error{std::string(kShuttingDown), ErrorKind::kCancelled};
      if (i >= 2) {
        utils::prometheus::AddSendDataFailedDataTime(app_id_);
        if (settings_.on_failed_attempt) settings_.on_failed_attempt(app_id_);
      }
      inflight_ = InFlight{&token, settings_.abort_grace, std::nullopt, false};
      ::ferrow::Status st = HTTPSuccess(streamed ? nullptr : body.data(), body_size, count);
      inflight_.token = nullptr;
      if (!st.ok() && token.Cancelled()) {
        // Aborted (or failed) while stopping: the batch may or may not have
        // reached the receiver; its ranges are not recorded, so it is sent
        // again after the restart.
        return Error{std::string(kShuttingDown), ErrorKind::kCancelled};
      }
      if (st.ok()) {
        utils::prometheus::AddSendDataCount(app_id_, size_);
        if (settings_.on_delivered) settings_.on_delivered(app_id_, size_);
        return st;
      }
      token.SleepFor(settings_.retry_interval);
      log::Infof("Sending failed, retrying [{}], url[{}] {}", i + 1, url_, st.error());
      if (i == 0) {
        if (streamed && log::Enabled(log::Level::Debug)) {
          log::Debugf("rawBody[{}]", PiecesText());
        } else {
          log::Debugf("rawBody[{}]", body);
        }
        if (st.error().Is(ErrorKind::kBodyRejected)) log::Debugf("error data:[{}]", compressed_);
      }
    }
  }

  // One request and the receiver's verdict. The body: `body_size` bytes at
  // `body`, or read from the pieces when `body` is null.
  ::ferrow::Status HTTPSuccess(const char* body, size_t body_size, const std::string& count) {
    if (curl_ == nullptr) return Error{"http connection failed: no libcurl handle"};
    curl_slist* headers = nullptr;
    for (const auto& h : fixed_headers_) headers = curl_slist_append(headers, h.c_str());
    const std::string count_header = "QV-Integration-Count: " + count;
    headers = curl_slist_append(headers, count_header.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    // Without POSTFIELDS libcurl reads the body through ReadPieces.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size));
    if (body == nullptr) reader_.Reset(&pieces_);
    if (body_size > upload_buffer_ && upload_buffer_ < kMaxUploadBuffer) {
      // Rounded up, so that bodies of a similar size do not resize it again
      // (libcurl drops its buffer on every change).
      upload_buffer_ =
          std::min(kMaxUploadBuffer, (body_size + kMinUploadBuffer - 1) / kMinUploadBuffer * kMinUploadBuffer);
      curl_easy_setopt(curl_, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(upload_buffer_));
    }
    response_.clear();
    errbuf_[0] = '\0';

    const auto start = Clock::now();
    const CURLcode rc = curl_easy_perform(curl_);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      Error err = Errorf("Post \"{}\": {}", url_, errbuf_[0] ? errbuf_ : curl_easy_strerror(rc));
      log::Errorf("Runner[{}] post data error {} on sender", runner_name_, err);
      return err;
    }
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      log::Errorf("Runner[{}] response code is {}, response body {}", runner_name_, status, response_);
      return Errorf("body {} http err:<nil>", response_);
    }
    // Decoded into a cleared record every time: an answer without "code"
    // never inherits the code of an earlier answer.
    Body verdict;
    if (auto st = DecodeBody(verdict); !st.ok()) {
      log::Errorf("Runner[{}] response body {}, parse err: {}", runner_name_, response_, st.error());
      return st;
    }
    if (verdict.Code != 0) {
      log::Errorf("Runner[{}] return code is {}, appid:{}", runner_name_, verdict.Code, app_id_);
      if (!skip_error_) return Error{std::string(kParseBodyFailed), ErrorKind::kBodyRejected};
      log::Errorf("Runner[{}] return code is {}, appid:{}, error Body [{}]", runner_name_, verdict.Code, app_id_,
                  response_);
      Alert(fmt::format("Runner[{}] return code is {}, appid:{}", runner_name_, verdict.Code, app_id_));
      return OkStatus();
    }
    const auto took = duration_cast<milliseconds>(Clock::now() - start).count();
    log::Infof("Runner[{}][{}] appid:{}, {} messages sent, network time: {}ms, compression method: {}", runner_name_,
               name_, app_id_, count, took, compress_name_);
    return OkStatus();
  }

  ::ferrow::Status DecodeBody(Body& out) { return DecodeReply(parser_, response_, out.Code); }

  std::string name_;
  bool complete_line_ = false;
  Clock::time_point last_send_;
  int64_t size_ = 0;
  int64_t byte_size_ = 0;
  std::vector<offset::Offset> offsets_;
  std::string buffer_;
  size_t mark_ = 0;  // end of the last complete line in buffer_
  std::string compressed_;
  // Sending from where the lines lie (see ToBody): stream_ for every batch of
  // this output, streaming_ while the current batch is still pieces.
  bool stream_ = false;
  bool streaming_ = false;
  std::vector<Piece> pieces_;
  std::vector<Bytes> held_;  // one slice of each chunk the pieces lie in
  int64_t sent_ = 0;
  std::string url_;
  std::string compress_name_;
  std::string app_id_;
  std::atomic<int32_t> stop_flag_{0};
  std::string runner_name_;
  APIOutPtr ao_;
  bool skip_error_ = false;
  Settings settings_;
  std::unique_ptr<utils::compress::Compressor> compressor_;

  CURL* curl_ = nullptr;
  InFlight inflight_;
  PieceReader reader_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::vector<std::string> fixed_headers_;
  std::string response_;
  size_t upload_buffer_ = kMinUploadBuffer;
  simdjson::dom::parser parser_;
};

}  // namespace

std::chrono::nanoseconds RequestTimeout(std::string_view http_timeout, const Settings& settings) {
  auto parsed = configurations::ParseDuration(http_timeout);
  std::chrono::nanoseconds timeout = settings.fallback_timeout;
  if (parsed.ok()) {
    timeout = *parsed;
  } else {
    log::Errorf("http timeout configure {} is invalid, set timeout to 600s", http_timeout);
  }
  return std::max(timeout, settings.min_timeout);
}

Result<OutputPtr> NewOutput(const configurations::DataSourceConfig& cfg, std::string_view name,
                            const Settings& settings) {
  if (cfg.receiver_url.empty()) {
    log::Errorf("invalid config: url is empty");
    return Error{"invalid config: url is empty"};
  }
  const auto timeout = RequestTimeout(cfg.http_timeout, settings);
  auto maker = FindAPIOut(cfg.data_type);
  if (!maker) return Errorf("APIOut fn [{}] not found", cfg.data_type);
  GlobalInit();
  auto out = std::make_unique<HTTPOutput>(cfg, std::string(name), maker(cfg), settings, timeout);
  if (!out->ready()) return Error{"http output: libcurl handle could not be created"};
  return OutputPtr(std::move(out));
}

void Register(const Settings& settings) {
  output::RegisterOutput("http", [settings](const configurations::DataSourceConfig& cfg, std::string_view name) {
    return NewOutput(cfg, name, settings);
  });
}

}  // namespace ferrow::output::http
