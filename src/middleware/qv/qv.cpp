/*
 * Builds the hooks from the configuration and runs each line through decoding, hooks, sender
 * choice and re-encoding. The hooks communicate through one ContentData that is reused for every
 * line: they put views into it and set DataChanged, which makes Handle re-encode. Those views
 * point into the line, the codec's buffers or storage the hooks keep alive, so they must hold
 * until Encode has run.
 */
#include "middleware/qv/qv.h"

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "utils/uuid.h"

namespace ferrow::middleware::qv {

// An empty view is enough, because Encode leaves empty fields out.
HookFn FlushAppID(const configurations::DataSourceConfig& cfg) {
  if (!cfg.flush_appid) return {};
  return [](ContentData& cd) {
    cd.Content.AppID = {};
    cd.DataChanged = true;
  };
}

// Replaces any UUID the line already has. The field is a view of Owned, so no later hook may write
// to Owned before the line is encoded.
HookFn AddUUID(const configurations::DataSourceConfig& cfg) {
  if (!cfg.add_uuid) return {};
  return [](ContentData& cd) {
    cd.Owned.resize(36);  // keeps its capacity from line to line
    utils::GenerateUUIDTo(cd.Owned.data());
    cd.Content.UUID = cd.Owned;
    cd.DataChanged = true;
  };
}

namespace {

// The transparent comparator lets a string_view be looked up without building a string.
struct Route {
  std::string app_id;
  std::set<std::string, std::less<>> texts;
  std::set<double> numbers;
};

struct Routes {
  std::string fallback;
  std::vector<Route> routes;
};

// Text and numbers are kept apart: a configured "5" matches only the string, while 5 matches both
// 5 and 5.0, since numbers are compared as doubles. Values of other types are ignored.
void AddValue(Route& r, const nlohmann::json& v) {
  if (v.is_string()) {
    r.texts.insert(v.get<std::string>());
  } else if (v.is_number()) {
    r.numbers.insert(v.get<double>());
  }
}

}  // namespace

// Builds the routing table once. Copies of the hook share it, and AppID becomes a view of its
// strings, so the table must not change after this function returns.
HookFn HandleAppPipe(const std::optional<configurations::AppPipe>& pipe) {
  if (!pipe) return {};
  auto table = std::make_shared<Routes>();
  table->fallback = pipe->default_;
  // id_map is used only when easy_map is empty; the two are not merged.
  if (!pipe->easy_map.empty()) {
    for (const auto& [app_id, values] : pipe->easy_map) {
      Route r{app_id, {}, {}};
      for (const auto& v : values) AddValue(r, v);
      table->routes.push_back(std::move(r));
    }
  } else {
    for (const auto& [app_id, value] : pipe->id_map) {
      Route r{app_id, {}, {}};
      if (value.is_array()) {
        for (const auto& v : value) AddValue(r, v);
      } else {
        AddValue(r, value);
      }
      table->routes.push_back(std::move(r));
    }
  }
  return [table](ContentData& cd) {
    Data& d = cd.Content;
    // Set first, so it covers a missing attribute, one of another type and one without a match. It
    // also overwrites an app id the line brought along.
    d.AppID = table->fallback;
    cd.DataChanged = true;
    if (d.AttrKind == Data::Attr::kString) {
      // The first matching route in table order wins when a value is listed under several app ids.
      for (const auto& r : table->routes) {
        if (r.texts.find(d.AttrText) != r.texts.end()) {
          d.AppID = r.app_id;
          return;
        }
      }
    } else if (d.AttrKind == Data::Attr::kNumber) {
      for (const auto& r : table->routes) {
        if (r.numbers.count(d.AttrNumber)) {
          d.AppID = r.app_id;
          return;
        }
      }
    }
  };
}

HookFn HandleAddProperties(const configurations::DataSourceConfig& cfg) {
  if (cfg.data_source_marker.empty() && cfg.data_source_marker_from_env.empty()) return {};
  struct Marker {
    std::string configured;
    std::string env_name;
    bool known = false;
    std::string value;
  };
  auto m = std::make_shared<Marker>();
  m->configured = cfg.data_source_marker;
  m->env_name = cfg.data_source_marker_from_env;
  return [m](ContentData& cd) {
    if (!m->known) {
      m->value = m->configured;
      if (!m->env_name.empty()) {
        const char* env = std::getenv(m->env_name.c_str());
        // An environment variable that is set and not empty wins over the configured marker.
        if (env != nullptr && *env != '\0') m->value = env;
      }
      m->known = true;
    }
    // The view points into the shared Marker, whose value no longer changes once known is set.
    cd.AddedProperties.emplace_back(kSourceMarkerKey, m->value);
    cd.DataChanged = true;
  };
}

QvMid::QvMid(const configurations::DataSourceConfig& cfg, SenderIndexFn sender_index)
    : number_to_string_(cfg.number_to_string),
      source_type_(cfg.type == "file"    ? SourceType::kFile
                   : cfg.type == "kafka" ? SourceType::kKafka
                                         : SourceType::kOther),
      sender_index_(std::move(sender_index)) {
  // The order counts: routing runs after the flush, so with both enabled the routed app id
  // survives. The hooks are taken by value because the elements of an initializer list are const
  // and cannot be moved from.
  for (auto hook : {FlushAppID(cfg), AddUUID(cfg), HandleAppPipe(cfg.app_pipe), HandleAddProperties(cfg)}) {
    if (hook) hooks_.push_back(std::move(hook));
  }
  // Without the attribute the codec captures nothing, and each event would get the fallback app
  // id.
  if (cfg.app_pipe) codec_.set_attribute(cfg.app_pipe->attribute);
}

Status QvMid::Handle(source::Input& line) {
  cd_.Reset();
  cd_.Result = &line.OriginData();
  if (Status s = codec_.Decode(line.GetContent(), number_to_string_, cd_.Content); !s) {
    // The codec leaves this error's text empty, so the message is worded here, where both the
    // current and the original content are at hand.
    if (s.error().Is(ErrorKind::kNotJson)) {
      return Errorf(ErrorKind::kNotJson, "error line content: {}  origin: {}", line.content(),
                    line.OriginData().Content.view());
    }
    return s;
  }
  for (auto& hook : hooks_) hook(cd_);

  // Declared outside the switch because key may point into its buffer until the sender has been
  // asked.
  fmt::format_int partition(line.OriginData().Partition);
  std::string_view key;
  switch (source_type_) {
    case SourceType::kFile:
      key = cd_.Content.DistinctID.empty() ? cd_.Content.AccountID : cd_.Content.DistinctID;
      break;
    case SourceType::kKafka: key = std::string_view(partition.data(), partition.size()); break;
    case SourceType::kOther: break;
  }
  // The sender is asked before re-encoding: the key points into the decoded line.
  int64_t out_idx = line.GetOutIndex();
  // For other source types the key is empty, and the sender function is still asked.
  if (sender_index_) {
    auto idx = sender_index_(key);
    if (!idx) return idx.error();
    out_idx = *idx;
  }
  if (cd_.DataChanged) {
    if (Status s = codec_.Encode(cd_, line.GetContent(), encoded_); !s) return s;
    // encoded_ is overwritten by the next changed line, so the line gets its own copy from the
    // arena.
    line.FillContent(arena_.Put(encoded_));
  }
  // Set last, so a line rejected by an earlier step does not get a new index.
  line.SetOutIndex(out_idx);
  return {};
}

void Register() {
  RegisterMaker("qv", [](const configurations::DataSourceConfig& cfg,
                         const SenderIndexFn& sender_index) -> Result<std::unique_ptr<Middleware>> {
    return std::unique_ptr<Middleware>(std::make_unique<QvMid>(cfg, sender_index));
  });
}

}  // namespace ferrow::middleware::qv
