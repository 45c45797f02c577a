#include "plugin/parser/plugin.h"

#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <limits>
#include <stop_token>
#include <vector>

#include "log/log.h"
#include "plugin/client.h"
#include "plugin/command.h"

namespace ferrow::plugin::parser {

namespace {

std::string OrDefault(const std::string& v, std::string_view def) { return v.empty() ? std::string(def) : v; }

constexpr char kParseMethod[] = "/proto.Parser/Parse";
// Field 1, length-delimited: `content` of both proto.Request and proto.Response.
constexpr uint32_t kContentTag = (1 << 3) | 2;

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

// proto.Request{content: batch}: field 1, length-delimited.
grpc::ByteBuffer EncodeRequest(std::string_view batch, const std::shared_ptr<BufferPool>& pool) {
  if (batch.empty()) {  // proto3 leaves an empty field out: an empty message
    grpc::Slice none;
    return grpc::ByteBuffer(&none, 1);
  }
  namespace io = google::protobuf::io;
  auto held = std::make_unique<HeldRequest>(pool, pool->Take(batch.size() + 1 + io::CodedOutputStream::VarintSize64(batch.size())));
  auto* p = reinterpret_cast<uint8_t*>(held->chunk->data());
  uint8_t* at = io::CodedOutputStream::WriteTagToArray(kContentTag, p);
  at = io::CodedOutputStream::WriteVarint64ToArray(batch.size(), at);
  std::memcpy(at, batch.data(), batch.size());
  const size_t n = static_cast<size_t>(at - p) + batch.size();
  grpc::Slice slice(p, n, [](void* h) { delete static_cast<HeldRequest*>(h); }, held.release());
  return grpc::ByteBuffer(&slice, 1);
}

// proto.Response's content (field 1; the last one wins, other fields are
// skipped), copied into a pooled chunk: one copy out of gRPC's slices, where
// the generated class would copy into a fresh string and the station again.
Result<Bytes> DecodeAnswer(grpc::ByteBuffer& buf, const std::shared_ptr<BufferPool>& pool) {
  namespace io = google::protobuf::io;
  Bytes content;
  if (!buf.Valid()) return content;
  grpc::ProtoBufferReader reader(&buf);
  if (!reader.status().ok()) return Error{"parser answer: unreadable message"};
  io::CodedInputStream in(&reader);
  in.SetTotalBytesLimit(std::numeric_limits<int>::max());
  const Error malformed{"parser answer: malformed message"};
  while (const uint32_t tag = in.ReadTag()) {
    if (tag == kContentTag) {
      uint32_t n = 0;
      if (!in.ReadVarint32(&n) || n > buf.Length()) return malformed;
      std::unique_ptr<Chunk> chunk = pool->Take(n);
      if (!in.ReadRaw(chunk->data(), static_cast<int>(n))) {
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
      continue;
    }
    // Fields a newer plugin may add.
    uint64_t v = 0;
    uint32_t n = 0;
    bool ok = false;
    switch (tag & 7) {
      case 0: ok = in.ReadVarint64(&v); break;
      case 1: ok = in.Skip(8); break;
      case 2: ok = in.ReadVarint32(&n) && in.Skip(static_cast<int>(n)); break;
      case 5: ok = in.Skip(4); break;
      default: break;  // groups and unknown wire types: not in these messages
    }
    if (!ok) return malformed;
  }
  if (!in.ConsumedEntireMessage()) return malformed;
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
