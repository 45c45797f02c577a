#include "plugin/parser/plugin.h"

#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <stop_token>
#include <vector>

#include "log/log.h"
#include "plugin/client.h"
#include "plugin/command.h"

namespace ferrow::plugin::parser {

namespace {

std::string OrDefault(const std::string& v, std::string_view def) { return v.empty() ? std::string(def) : v; }

constexpr char kParseMethod[] = "/proto.Parser/Parse";

// Idle buffers kept per pool: a batch in flight, the next one, and answers
// whose lines still wait in the senders.
constexpr size_t kKeep = 6;

}  // namespace

// Large buffers, reused: a fresh allocation of a batch's size is fresh pages
// to fault in (and to return to the system again) on every call.
class BufferPool {
 public:
  std::unique_ptr<Chunk> Take(size_t size) {
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if ((*it)->capacity() >= size) {
          auto c = std::move(*it);
          idle_.erase(it);
          return c;
        }
      }
    }
    // Some room to grow, so that slightly larger batches find a fit.
    return Chunk::NewForOverwrite(std::max<size_t>(size + size / 8, 64 * 1024));
  }

  void Give(std::unique_ptr<Chunk> c) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kKeep) {
      idle_.push_back(std::move(c));
      return;
    }
    auto smallest = std::min_element(idle_.begin(), idle_.end(),
                                     [](const auto& a, const auto& b) { return a->capacity() < b->capacity(); });
    if ((*smallest)->capacity() < c->capacity()) *smallest = std::move(c);
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Chunk>> idle_;
};

namespace {

// The storage of a request slice: back to the pool when gRPC lets go of it,
// which may be after the call returned (a write still under way).
struct HeldRequest {
  HeldRequest(std::shared_ptr<BufferPool> p, std::unique_ptr<Chunk> c) : pool(std::move(p)), chunk(std::move(c)) {}
  ~HeldRequest() { pool->Give(std::move(chunk)); }
  std::shared_ptr<BufferPool> pool;
  std::unique_ptr<Chunk> chunk;
};

size_t PutVarint(char* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<char>(v);
  return n;
}

// proto.Request{content: batch}: field 1, length-delimited.
grpc::ByteBuffer EncodeRequest(std::string_view batch, const std::shared_ptr<BufferPool>& pool) {
  if (batch.empty()) {  // proto3 leaves an empty field out: an empty message
    grpc::Slice none;
    return grpc::ByteBuffer(&none, 1);
  }
  auto held = std::make_unique<HeldRequest>(pool, pool->Take(batch.size() + 11));
  char* p = held->chunk->data();
  size_t n = 0;
  p[n++] = 0x0a;
  n += PutVarint(p + n, batch.size());
  std::memcpy(p + n, batch.data(), batch.size());
  n += batch.size();
  grpc::Slice slice(p, n, [](void* h) { delete static_cast<HeldRequest*>(h); }, held.release());
  return grpc::ByteBuffer(&slice, 1);
}

// Reads a message spread over the received slices.
class SliceReader {
 public:
  explicit SliceReader(const std::vector<grpc::Slice>& slices) : slices_(slices) { Settle(); }
  bool AtEnd() const { return i_ == slices_.size(); }
  bool Byte(uint8_t& b) {
    if (AtEnd()) return false;
    b = slices_[i_].begin()[pos_++];
    Settle();
    return true;
  }
  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = 0;
      if (!Byte(b)) return false;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // Copies n bytes to out (or skips them when out is null).
  bool Take(size_t n, char* out) {
    while (n > 0) {
      if (AtEnd()) return false;
      const size_t k = std::min(n, slices_[i_].size() - pos_);
      if (out) {
        std::memcpy(out, slices_[i_].begin() + pos_, k);
        out += k;
      }
      pos_ += k;
      n -= k;
      Settle();
    }
    return true;
  }

 private:
  void Settle() {
    while (i_ < slices_.size() && pos_ == slices_[i_].size()) {
      ++i_;
      pos_ = 0;
    }
  }
  const std::vector<grpc::Slice>& slices_;
  size_t i_ = 0, pos_ = 0;
};

// proto.Response's content (field 1; the last one wins, other fields are
// skipped), copied into a pooled chunk.
Result<Bytes> DecodeAnswer(const grpc::ByteBuffer& buf, const std::shared_ptr<BufferPool>& pool) {
  std::vector<grpc::Slice> slices;
  if (buf.Valid() && !buf.Dump(&slices).ok()) return Error{"parser answer: unreadable message"};
  SliceReader in(slices);
  Bytes content;
  const Error malformed{"parser answer: malformed message"};
  while (!in.AtEnd()) {
    uint64_t key = 0, n = 0;
    if (!in.Varint(key)) return malformed;
    switch (key & 7) {
      case 0:
        if (!in.Varint(n)) return malformed;
        break;
      case 1:
        if (!in.Take(8, nullptr)) return malformed;
        break;
      case 5:
        if (!in.Take(4, nullptr)) return malformed;
        break;
      case 2: {
        if (!in.Varint(n) || n > buf.Length()) return malformed;
        if (key >> 3 != 1) {
          if (!in.Take(n, nullptr)) return malformed;
          break;
        }
        std::unique_ptr<Chunk> chunk = pool->Take(n);
        if (!in.Take(n, chunk->data())) {
          pool->Give(std::move(chunk));
          return malformed;
        }
        const char* data = chunk->data();
        // The last line's release orders every use of the chunk before it
        // goes back; the pool's lock orders that before its next use.
        std::shared_ptr<const Chunk> owner(chunk.release(), [pool](const Chunk* c) {
          pool->Give(std::unique_ptr<Chunk>(const_cast<Chunk*>(c)));
        });
        content = Bytes(std::move(owner), data, n);
        break;
      }
      default:
        return malformed;
    }
  }
  return content;
}

}  // namespace

Plugin::Plugin(configurations::ParserConfig cfg, Settings settings)
    : cfg_(std::move(cfg)),
      settings_(std::move(settings)),
      sep_(OrDefault(cfg_.separator, kDefaultSeparator)),
      index_sep_(OrDefault(cfg_.index_separator, kDefaultIndexSeparator)),
      batch_sep_(OrDefault(cfg_.batch_separator, kDefaultBatchSeparator)),
      requests_(std::make_shared<BufferPool>()),
      answers_(std::make_shared<BufferPool>()) {}

Plugin::~Plugin() { Stop(); }

Result<std::shared_ptr<Client>> Plugin::Launch() {
  auto c = Client::Launch(BuildCommand(cfg_), cfg_.hand_shake, settings_);
  if (!c) return c.error();
  return std::shared_ptr<Client>(std::move(*c));
}

Status Plugin::Start() {
  // The record has no "absent": a hand_shake of nothing but defaults is none.
  if (cfg_.hand_shake == configurations::HandShake{}) return Error{"hand_shake can't be empty"};
  auto c = Launch();
  if (!c) return c.error();
  std::lock_guard lock(mu_);
  if (stopped_) return Error{"plugin stopped"};
  cli_ = std::move(*c);
  return OkStatus();
}

int Plugin::Pid() const {
  std::lock_guard lock(mu_);
  return cli_ ? cli_->Program().Pid() : 0;
}

Result<Bytes> Plugin::Run(std::string_view batch, const sync::CancelToken& token) {
  std::shared_ptr<Client> cli;
  {
    std::lock_guard lock(mu_);
    if (!cli_) return Error{"parser client is not init"};
    if (stopped_) return Errorf(ErrorKind::kCancelled, "plugin stopped");
    cli = cli_;
  }
  if (cli->Program().Exited()) {
    // Never restarted, a dead program would stall its source for good while
    // the process looks alive.
    const std::string text =
        fmt::format("plugin [parser] exited ({}), starting it again", cli->Program().ExitText());
    log::Errorf("{}", text);
    const std::string tail = cli->Program().ErrorTail();
    if (!tail.empty()) log::Errorf("plugin [parser] error output: {}", tail);
    if (settings_.alert) settings_.alert(text);
    cli->Shutdown();
    auto fresh = Launch();
    if (!fresh) return Errorf("plugin [parser] restart failed: {}", fresh.error());
    std::lock_guard lock(mu_);
    if (stopped_) return Errorf(ErrorKind::kCancelled, "plugin stopped");
    cli_ = *fresh;
    cli = std::move(*fresh);
  }

  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(settings_.parse_timeout));
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Errorf(ErrorKind::kCancelled, "plugin stopped");
    call_ = &ctx;
  }
  std::stop_callback on_cancel(token.stop_token(), [&] {
    std::lock_guard lock(mu_);
    if (call_) call_->TryCancel();
  });
  const grpc::ByteBuffer req = EncodeRequest(batch, requests_);
  grpc::ByteBuffer resp;
  const grpc::internal::RpcMethod method(kParseMethod, grpc::internal::RpcMethod::NORMAL_RPC);
  const grpc::Status st =
      grpc::internal::BlockingUnaryCall(cli->Channel().get(), method, &ctx, req, &resp);
  {
    std::lock_guard lock(mu_);
    call_ = nullptr;
  }
  if (!st.ok()) {
    const std::string text = GrpcErrorText(st.error_code(), st.error_message());
    if (token.Cancelled()) return Error{text, ErrorKind::kCancelled};
    std::lock_guard lock(mu_);
    return Error{text, stopped_ ? ErrorKind::kCancelled : ErrorKind::kOther};
  }
  return DecodeAnswer(resp, answers_);
}

void Plugin::Stop() {
  std::shared_ptr<Client> cli;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (call_) call_->TryCancel();
    cli = std::move(cli_);
  }
  if (cli) cli->Shutdown();
}

std::unique_ptr<plugin::Plugin> NewPlugin(const configurations::ParserConfig& cfg, const Settings& settings) {
  return std::make_unique<Plugin>(cfg, settings);
}

}  // namespace ferrow::plugin::parser
