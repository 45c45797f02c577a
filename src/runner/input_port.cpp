/*
 * Turns an input source into the InputPort the runner works with: plain queue pointers, callbacks
 * and the source's offset metadata. The pointers and callbacks own nothing; keep_alive holds the
 * source and its queues for them.
 */
#include <any>

#include "input/kafka/kafka_input.h"
#include "input/source.h"
#include "offset/kafka_meta.h"
#include "runner/runner.h"

namespace ferrow::runner {

InputPort FromSource(input::SourcePtr source) {
  InputPort port;
  port.type = source->Type();
  auto queues = source->ReadLine();
  port.results = queues.lines.get();
  port.errors = queues.errors.get();
  const std::any meta = source->Meta();
  // any_cast matches the exact type, so at most one of these two applies; with neither, port.meta
  // keeps its default.
  if (const auto* m = std::any_cast<std::shared_ptr<offset::Meta>>(&meta)) port.meta = *m;
  if (const auto* k = std::any_cast<std::shared_ptr<offset::KafkaMeta>>(&meta)) port.meta = *k;
  input::Source* raw = source.get();
  if (auto* k = dynamic_cast<input::kafka::kafkaInput*>(raw)) port.revocations = &k->GetBlockAttrs();
  port.start = [raw](const sync::CancelToken& token) { return raw->Start(token); };
  port.sender_index = [raw](std::string_view key) { return raw->SenderIndex(key); };
  port.close = [raw] { return raw->Close(); };
  struct Owner {
    input::SourcePtr source;
    input::Queues queues;
  };
  // Moved last, since the source is used above. Moving the owners leaves the objects in place, so
  // the raw pointers stay valid.
  port.keep_alive = std::make_shared<Owner>(Owner{std::move(source), std::move(queues)});
  return port;
}

Result<InputPort> NewInputPort(const configurations::DataSourceConfig& cfg, const std::string& type,
                               const std::string& index_type, const std::string& meta_dir) {
  auto source = input::NewInputInstance(cfg, type, index_type, meta_dir);
  if (!source) return source.error();
  return FromSource(std::move(*source));
}

}  // namespace ferrow::runner
