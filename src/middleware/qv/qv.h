#pragma once
// "qv": checks and rewrites qv events and picks each line's sender.
//
// Per line: the content must be JSON and decode as a qv event (type rules in
// middleware/qv/data.h); then the hooks run in order: flush app id, add UUID,
// app id routing, source marker. Only when a hook changed the event is the
// line re-encoded (compact, keys in fixed order, numbers with their exact
// text, no HTML escaping); otherwise its bytes go on untouched. Last the
// sender is chosen from the indexing key (files: "#distinct_id", else
// "#account_id"; Kafka: the partition), so one user's events stay in order.
//
// Rejections: "error line content: <content>  origin: <origin bytes>" for a
// line that is not JSON, the decoding error, or the input's sender error.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "configurations/records.h"
#include "middleware/middleware.h"
#include "middleware/qv/arena.h"
#include "middleware/qv/data.h"

namespace ferrow::middleware::qv {

inline constexpr std::string_view kSourceMarkerKey = "norvane_source_marker";

// The hooks; each returns an empty function when its setting is off.
HookFn FlushAppID(const configurations::DataSourceConfig& cfg);
HookFn AddUUID(const configurations::DataSourceConfig& cfg);
HookFn HandleAppPipe(const std::optional<configurations::AppPipe>& pipe);
// The marker value is looked up on first use and kept for this data source.
HookFn HandleAddProperties(const configurations::DataSourceConfig& cfg);

class QvMid final : public Middleware {
 public:
  QvMid(const configurations::DataSourceConfig& cfg, SenderIndexFn sender_index);
  Status Handle(source::Input& line) override;

 private:
  bool number_to_string_;
  enum class SourceType { kFile, kKafka, kOther } source_type_;
  SenderIndexFn sender_index_;
  std::vector<HookFn> hooks_;
  EventCodec codec_;
  ContentData cd_;
  std::string encoded_;
  ContentArena arena_;
};

// Registers the "qv" maker.
void Register();

}  // namespace ferrow::middleware::qv
