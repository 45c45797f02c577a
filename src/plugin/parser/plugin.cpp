#include "plugin/parser/plugin.h"

#include <grpcpp/client_context.h>

#include <stop_token>

#include "log/log.h"
#include "plugin/client.h"
#include "plugin/command.h"
#include "plugin/parser/proto/parser.grpc.pb.h"

namespace ferrow::plugin::parser {

namespace {

std::string OrDefault(const std::string& v, std::string_view def) { return v.empty() ? std::string(def) : v; }

}  // namespace

Plugin::Plugin(configurations::ParserConfig cfg, Settings settings)
    : cfg_(std::move(cfg)),
      settings_(std::move(settings)),
      sep_(OrDefault(cfg_.separator, kDefaultSeparator)),
      index_sep_(OrDefault(cfg_.index_separator, kDefaultIndexSeparator)),
      batch_sep_(OrDefault(cfg_.batch_separator, kDefaultBatchSeparator)) {}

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

Result<std::string> Plugin::Run(std::string_view batch, const sync::CancelToken& token) {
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

  auto stub = ::proto::Parser::NewStub(cli->Channel());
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
  ::proto::Request req;
  req.set_content(batch.data(), batch.size());
  ::proto::Response resp;
  const grpc::Status st = stub->Parse(&ctx, req, &resp);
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
  return std::move(*resp.mutable_content());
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
