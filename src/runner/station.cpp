#include "runner/station.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "configurations/records.h"
#include "eventbus/alert_message.h"
#include "log/log.h"

namespace ferrow::runner {

namespace {

std::mutex g_factory_mu;
ParserFactory g_factory;

ParserFactory CurrentFactory() {
  std::lock_guard lock(g_factory_mu);
  return g_factory;
}

// Splits `text` at every occurrence of `sep` (an empty text gives one empty piece).
template <typename Fn>
void SplitEach(std::string_view text, std::string_view sep, Fn fn) {
  if (sep.empty()) {
    fn(size_t{0}, text.size());
    return;
  }
  size_t start = 0;
  while (true) {
    // memmem: string_view::find stops at every byte equal to the separator's
    // first (every ':' of a JSON line for "::").
    const void* hit = ::memmem(text.data() + start, text.size() - start, sep.data(), sep.size());
    const size_t pos = hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
    if (pos == std::string_view::npos) {
      fn(start, text.size() - start);
      return;
    }
    fn(start, pos - start);
    start = pos + sep.size();
  }
}

}  // namespace

void RegisterParserFactory(ParserFactory factory) {
  std::lock_guard lock(g_factory_mu);
  g_factory = std::move(factory);
}

Station::Station(const configurations::DataSourceConfig& cfg, StationSettings settings)
    : settings_(std::move(settings)),
      batch_(cfg.batch),
      maxBatchSize_(cfg.max_batch_size),
      interval_(cfg.max_batch_interval),
      skipParserError_(cfg.skip_parser_error),
      in_(static_cast<size_t>(std::max<int64_t>(cfg.capacity, 1))),
      out_(static_cast<size_t>(std::max<int64_t>(cfg.capacity, 1)) * 2),
      lastSendTime_(std::chrono::steady_clock::now()) {}

Station::~Station() { StopParser(); }

Result<std::unique_ptr<Station>> Station::NewStation(const configurations::DataSourceConfig& cfg,
                                                     StationSettings settings) {
  std::unique_ptr<Station> st(new Station(cfg, std::move(settings)));
  if (cfg.parser) {
    auto factory = CurrentFactory();
    std::unique_ptr<plugin::Plugin> parser = factory ? factory(cfg) : nullptr;
    Status started = parser ? parser->Start() : Status(Error{"no parser plugin host is available"});
    if (!started) {
      log::CErrorf("plugin [parser] start failed: {}", started.error());
      return Errorf("plugin [parser] start failed: {}", started.error());
    }
    st->parser_ = std::move(parser);
  }
  return st;
}

void Station::StopParser() {
  std::lock_guard lock(parserMu_);
  if (parser_ && !parserStopped_) {
    parserStopped_ = true;
    parser_->Stop();
  }
}

void Station::Alert(std::string text) {
  if (settings_.alert) {
    settings_.alert(std::move(text));
  } else {
    eventbus::PublishAlert("parser", "parser retry", std::move(text));
  }
}

void Station::Run(const sync::CancelToken& token) {
  pthread_setname_np(pthread_self(), "station");
  if (parser_) {
    RunWithParser(token);
  } else {
    RunPassThrough(token);
  }
}

void Station::RunPassThrough(const sync::CancelToken& token) {
  std::vector<source::Input> lines;
  lines.reserve(settings_.hand_over);
  while (true) {
    lines.clear();
    if (in_.RecvBatch(lines, settings_.hand_over, token) != sync::ChanStatus::kOk) break;
    for (auto& line : lines) line.SetLast();
    if (out_.SendBatch(lines, token) != sync::ChanStatus::kOk) break;
  }
}

void Station::RunWithParser(const sync::CancelToken& token) {
  std::vector<source::Input> lines;
  auto next_tick = std::chrono::steady_clock::now() + settings_.tick;
  while (!token.Cancelled()) {
    lines.clear();
    const auto st = in_.RecvBatch(lines, settings_.hand_over, token, next_tick);
    if (st == sync::ChanStatus::kCancelled) break;
    for (auto& line : lines) {
      Add(std::move(line));
      if (isNeedSend()) Send(token);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      next_tick = now + settings_.tick;
      if (isNeedSend()) Send(token);
    }
    if (st == sync::ChanStatus::kClosed && lines.empty()) token.SleepUntil(next_tick);
  }
  Clear();
  StopParser();
}

bool Station::Add(source::Input line) {
  const size_t before = dataChain_.size();
  try {
    if (!queued_.empty()) dataChain_.append(parser_->GetSeparator());
    const std::string_view index = line.GetParserIndex();
    const size_t at = dataChain_.size();
    dataChain_.append(index);
    std::transform(dataChain_.begin() + static_cast<std::ptrdiff_t>(at), dataChain_.end(),
                   dataChain_.begin() + static_cast<std::ptrdiff_t>(at),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    dataChain_.append(parser_->GetIndexSeparator());
    dataChain_.append(line.OriginData().Content.view());
    queued_.push_back(std::move(line));
  } catch (const std::exception& e) {
    dataChain_.resize(before);
    log::Infof("station: {}", e.what());
    if (settings_.dropped) {
      const auto range = line.OriginData().GetOffset();
      settings_.dropped(std::span<const offset::Offset>(&range, 1));
    }
    return false;
  }
  return true;
}

bool Station::isNeedSend() const {
  if (queued_.empty()) return false;
  if (static_cast<int64_t>(queued_.size()) >= batch_) return true;
  if (std::chrono::steady_clock::now() - lastSendTime_ < interval_) {
    return static_cast<int64_t>(dataChain_.size()) > maxBatchSize_;
  }
  return true;
}

void Station::Clear() {
  queued_.clear();
  dataChain_.clear();
  lastSendTime_ = std::chrono::steady_clock::now();
}

void Station::Send(const sync::CancelToken& token) {
  std::string answer;
  for (int64_t i = 0;; ++i) {
    if (token.Cancelled()) {
      Clear();
      return;
    }
    auto res = parser_->Run(dataChain_, token);
    if (res) {
      answer = std::move(*res);
      break;
    }
    // Cut short by the shutdown: not the parser's failure.
    if (res.error().Is(ErrorKind::kCancelled) && token.Cancelled()) {
      Clear();
      return;
    }
    if (skipParserError_) {
      log::Errorf("Parser parse data failed [{}]: [{}]", res.error(), dataChain_);
      log::Infof("skip parser error enable, won't retry parser");
      answer = dataChain_;
      break;
    }
    if (i == 0) log::Infof("Parser parse data failed [{}]: [{}]", res.error(), dataChain_);
    if (i % 1000 == 0) Alert(fmt::format("Parser has retry {} times", i));
    log::Infof("Parser parsing failed, retrying [{}]", i);
    if (!token.SleepFor(settings_.retry_interval)) {
      Clear();
      return;
    }
  }

  // One pass over the answer for the entries, one per entry for its lines;
  // the position lists are reused, so nothing is allocated per line.
  const std::string_view sep = parser_->GetSeparator();
  entries_.clear();
  SplitEach(answer, sep, [&](size_t pos, size_t len) { entries_.emplace_back(pos, len); });
  if (entries_.size() != queued_.size()) {
    log::Errorf("failed data : [{}]", answer);
    log::Errorf("Parser return data is invalid: length is changed");
    if (settings_.dropped) {
      std::vector<offset::Offset> ranges;
      ranges.reserve(queued_.size());
      for (const auto& l : queued_) ranges.push_back(l.OriginData().GetOffset());
      settings_.dropped(ranges);
    }
    Clear();
    return;
  }

  // One padded copy of the answer; every new content is a slice of it.
  const Bytes whole = Bytes::Copy(answer);
  const std::string_view text = whole.view();
  const std::string_view batch_sep = parser_->GetBatchSeparator();
  unpacked_.clear();
  unpacked_.reserve(queued_.size());
  for (size_t k = 0; k < entries_.size(); ++k) {
    // Not a structured binding: clang before 16 cannot capture one in a lambda.
    const size_t pos = entries_[k].first;
    const size_t len = entries_[k].second;
    source::Input& lk = queued_[k];
    subs_.clear();
    SplitEach(text.substr(pos, len), batch_sep, [&](size_t p, size_t l) { subs_.emplace_back(pos + p, l); });
    const size_t first = unpacked_.size();
    if (subs_.size() > 1 && settings_.ledger) settings_.ledger->Register(lk.OriginData().GetOffset(), subs_.size());
    for (size_t j = 0; j < subs_.size(); ++j) {
      source::Input line = j == 0 ? std::move(lk) : unpacked_[first].Clone();
      line.FillContent(whole.Slice(subs_[j].first, subs_[j].second));
      if (j + 1 == subs_.size()) line.SetLast();
      unpacked_.push_back(std::move(line));
    }
  }
  Clear();
  out_.SendBatch(unpacked_, token);
  unpacked_.clear();
}

}  // namespace ferrow::runner
