/*
 * Turns batches of raw lines into parsed ones: the lines are joined into one text, the parser
 * answers it in a single call, and the answer is cut up again and matched to the lines by
 * position. With a parser, Run packs lines on its own thread and either does the call and the
 * unpacking itself or hands batches to two further threads, one for each. Without a parser it only
 * marks lines and passes them on. The order of the lines is kept throughout, since nothing but
 * position ties an entry of the answer to its source line.
 */
#include "runner/station.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "configurations/records.h"
#include "eventbus/alert_message.h"
#include "log/log.h"

namespace ferrow::runner {

namespace {

std::mutex g_factory_mu;
ParserFactory g_factory;

// Returns a copy, so the caller runs the factory without holding the lock.
ParserFactory CurrentFactory() {
  std::lock_guard lock(g_factory_mu);
  return g_factory;
}

// The first occurrence of `sep` (not empty) in `text` at or after `from`.
size_t FindSeparator(std::string_view text, size_t from, std::string_view sep) {
  const char* base = text.data();
  const size_t n = text.size(), m = sep.size();
  // The first test guards the second: n - m is unsigned and would wrap for a text shorter than the
  // separator. A start equal to n - m is still valid, being the last place where the separator
  // fits.
  if (n < m || from > n - m) return std::string_view::npos;
  if (m == 1) {
    const void* hit = std::memchr(base + from, sep[0], n - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - base) : std::string_view::npos;
  }
  size_t i = from;
#if defined(__SSE2__)
  // 16 positions at a time, candidates where the separator's first and last
  // bytes both match: a JSON line is full of ':' but rarely holds "::", so
  // the byte-wise search of memmem (or find) is much slower here.
  const __m128i first = _mm_set1_epi8(sep.front());
  const __m128i last = _mm_set1_epi8(sep.back());
  // The second load reads up to byte i + m + 14, which has to lie inside the text. With n = 40 and
  // m = 2 the blocks at 0 and 16 run, and positions from 32 on are left to memmem.
  for (; i + m - 1 + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + m - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      // The lowest set bit is the earliest candidate, so the first one confirmed is the first
      // occurrence. For two bytes the mask has already compared everything; longer separators
      // still need their middle checked.
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (m == 2 || std::memcmp(base + at + 1, sep.data() + 1, m - 2) == 0) return at;
      mask &= mask - 1;
    }
  }
#endif
  const void* hit = ::memmem(base + i, n - i, sep.data(), m);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - base) : std::string_view::npos;
}

// Splits `text` at every occurrence of `sep` (an empty text gives one empty piece).
template <typename Fn>
void SplitEach(std::string_view text, std::string_view sep, Fn fn) {
  // An empty separator would match without ever advancing, so the text stays whole. Otherwise a
  // trailing separator yields an empty last piece: "a::b::" split at "::" gives (0,1), (3,1) and
  // (6,0).
  if (sep.empty()) {
    fn(size_t{0}, text.size());
    return;
  }
  size_t start = 0;
  while (true) {
    const size_t pos = FindSeparator(text, start, sep);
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

// The capacity is raised to at least 1 before the cast, as a negative value would become a huge
// size_t.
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
    // Stored only once Start succeeded, so the destructor does not call Stop on a parser that
    // failed to start.
    st->parser_ = std::move(parser);
  }
  return st;
}

void Station::StopParser() {
  // Both the end of RunWithParser and the destructor come through here; the flag, checked under
  // the mutex, lets Stop run once.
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
    // Nothing is split here, so each line is also the last piece of itself.
    for (auto& line : lines) line.SetLast();
    if (out_.SendBatch(lines, token) != sync::ChanStatus::kOk) break;
  }
}

void Station::RunWithParser(const sync::CancelToken& token) {
  // The stages after packing end with the token, or after a failure that
  // they leave for this task to raise (closing the hand-overs then).
  const size_t ahead = settings_.packed_ahead;
  // The batch the exchange thread is working on counts too: with packed_ahead at 3 the queue has 2
  // slots. Zero is tested first because the subtraction is unsigned; no stage threads exist then.
  sync::Chan<Batch> packed(ahead > 0 ? ahead - 1 : 0);
  sync::Chan<Batch> parsed(1);
  std::mutex failMu;
  std::exception_ptr failed;
  sync::CancelToken own = token.Child();  // also ends the stages when this task fails
  auto stage = [&](const char* name, auto body) {
    return std::thread([&, name, body] {
      pthread_setname_np(pthread_self(), name);
      // An exception leaving a std::thread would terminate the process. The first one is kept and
      // rethrown by RunWithParser after both stages are joined.
      try {
        body();
      } catch (...) {
        std::lock_guard lock(failMu);
        if (!failed) failed = std::current_exception();
      }
      packed.Close();
      parsed.Close();
    });
  };
  std::thread exchange, unpack;
  // Covers an exception in the packing loop: destroying a joinable std::thread would terminate the
  // process. Declared after the channels, the mutex and the threads, it is destroyed first, so the
  // stages end while what they refer to still exists.
  struct Join {
    sync::CancelToken& own;
    std::thread &a, &b;
    ~Join() {
      own.Cancel();
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } join{own, exchange, unpack};
  if (ahead > 0) {
    exchange = stage("station-parser", [&] {
      Batch b;
      while (packed.Recv(b, own) == sync::ChanStatus::kOk) {
        auto answer = Call(b.text, own);
        if (!answer) return;
        b.answer = std::move(*answer);
        if (parsed.Send(std::move(b), own) != sync::ChanStatus::kOk) return;
      }
    });
    unpack = stage("station-unpack", [&] {
      Batch b;
      while (parsed.Recv(b, own) == sync::ChanStatus::kOk) {
        Unpack(b.lines, b.answer, own);
        // The emptied buffers keep their capacity and go back to spare_, where HandOver picks them
        // up for a later batch.
        b.lines.clear();
        b.text.clear();
        b.answer = Bytes();
        std::lock_guard lock(spareMu_);
        spare_.push_back(std::move(b));
      }
    });
  }
  auto flush = [&] {
    if (!exchange.joinable()) {
      Send(token);
      return true;
    }
    return HandOver(packed, token);
  };

  std::vector<source::Input> lines;
  auto next_tick = std::chrono::steady_clock::now() + settings_.tick;
  bool open = true;
  while (open && !token.Cancelled()) {
    lines.clear();
    // The wait ends at next_tick even when no line arrives, so a partly filled batch still gets
    // its interval check below.
    const auto st = in_.RecvBatch(lines, settings_.hand_over, token, next_tick);
    if (st == sync::ChanStatus::kCancelled) break;
    for (auto& line : lines) {
      Add(std::move(line));
      if (isNeedSend() && !(open = flush())) break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (open && now >= next_tick) {
      next_tick = now + settings_.tick;
      if (isNeedSend()) open = flush();
    }
    // A closed and empty channel has nothing left to wait for; sleeping until the tick keeps the
    // loop from spinning while queued lines can still become due.
    if (st == sync::ChanStatus::kClosed && lines.empty()) token.SleepUntil(next_tick);
  }
  // Here the token fired or a stage failed: batches handed over are dropped.
  Clear();
  // The stages use parser_, so they are cancelled and joined before it is stopped. After the joins
  // no other thread writes failed, which is why it is read without the lock.
  own.Cancel();
  if (exchange.joinable()) exchange.join();
  if (unpack.joinable()) unpack.join();
  StopParser();
  if (failed) std::rethrow_exception(failed);
}

bool Station::HandOver(sync::Chan<Batch>& packed, const sync::CancelToken& token) {
  Batch b;
  {
    std::lock_guard lock(spareMu_);
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // The swap leaves the station with the spare batch's empty buffers, so packing continues without
  // waiting for this batch to be parsed.
  b.lines.swap(queued_);
  b.text.swap(dataChain_);
  Clear();
  return packed.Send(std::move(b), token) == sync::ChanStatus::kOk;
}

// Keeps dataChain_ and queued_ in step, one entry per line. With separator S and index separator
// I, lines x and y of source "App" are packed as "appIxSappIy".
bool Station::Add(source::Input line) {
  const size_t before = dataChain_.size();
  try {
    if (!queued_.empty()) dataChain_.append(parser_->GetSeparator());
    // Lines come in runs from one source: its name is lower-cased once a run.
    const std::string_view index = line.GetParserIndex();
    if (!indexKnown_ || index != lastIndex_) {
      // Cleared while the cached prefix is rebuilt: if an append throws, the next line builds it
      // afresh instead of using a half-made one.
      indexKnown_ = false;
      lowerIndex_.assign(index);
      std::transform(lowerIndex_.begin(), lowerIndex_.end(), lowerIndex_.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      lowerIndex_.append(parser_->GetIndexSeparator());
      lastIndex_.assign(index);
      indexKnown_ = true;
    }
    dataChain_.append(lowerIndex_);
    dataChain_.append(line.OriginData().Content.view());
    // Moved last, so a failure in the steps before leaves the line intact for the handler to read
    // its range.
    queued_.push_back(std::move(line));
  } catch (const std::exception& e) {
    // Cuts off whatever was appended for this line, including the separator before it, so the
    // entry count still matches queued_.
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

// A batch is due when it has enough lines, when the interval since the last send has passed, or
// when its text exceeds the size limit; a text of exactly the limit keeps waiting.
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
  if (auto answer = Call(dataChain_, token)) Unpack(queued_, *answer, token);
  Clear();
}

// Retries until the parser answers or the token fires; an empty optional means the token fired.
// With skipParserError_ set, the first failure ends the loop and the packed text itself serves as
// the answer.
std::optional<Bytes> Station::Call(std::string_view text, const sync::CancelToken& token) {
  for (int64_t i = 0;; ++i) {
    if (token.Cancelled()) return std::nullopt;
    auto res = parser_->Run(text, token);
    if (res) return std::move(*res);
    // Cut short by the shutdown: not the parser's failure.
    if (res.error().Is(ErrorKind::kCancelled) && token.Cancelled()) return std::nullopt;
    if (skipParserError_) {
      log::Errorf("Parser parse data failed [{}]: [{}]", res.error(), text);
      log::Infof("skip parser error enable, won't retry parser");
      return Bytes::Copy(text);
    }
    if (i == 0) log::Infof("Parser parse data failed [{}]: [{}]", res.error(), text);
    // Alerts at attempts 0, 1000, 2000 and so on, so a lasting failure does not raise one per
    // retry.
    if (i % 1000 == 0) Alert(fmt::format("Parser has retry {} times", i));
    log::Infof("Parser parsing failed, retrying [{}]", i);
    if (!token.SleepFor(settings_.retry_interval)) return std::nullopt;
  }
}

void Station::Unpack(std::vector<source::Input>& lines, const Bytes& answer, const sync::CancelToken& token) {

  // One pass over the answer for the entries, one per entry for its lines;
  // the position lists are reused, so nothing is allocated per line. Every
  // new content is a slice of the (padded) answer.
  const std::string_view whole = answer.view();
  const std::string_view sep = parser_->GetSeparator();
  entries_.clear();
  SplitEach(whole, sep, [&](size_t pos, size_t len) { entries_.emplace_back(pos, len); });
  // With 3 entries for 2 lines there is no telling which belongs to which, so the whole batch is
  // given up and its ranges are reported as dropped.
  if (entries_.size() != lines.size()) {
    log::Errorf("failed data : [{}]", whole);
    log::Errorf("Parser return data is invalid: length is changed");
    if (settings_.dropped) {
      std::vector<offset::Offset> ranges;
      ranges.reserve(lines.size());
      for (const auto& l : lines) ranges.push_back(l.OriginData().GetOffset());
      settings_.dropped(ranges);
    }
    return;
  }

  const std::string_view batch_sep = parser_->GetBatchSeparator();
  unpacked_.clear();
  unpacked_.reserve(lines.size());
  for (size_t k = 0; k < entries_.size(); ++k) {
    // Not a structured binding: clang before 16 cannot capture one in a lambda.
    const size_t pos = entries_[k].first;
    const size_t len = entries_[k].second;
    source::Input& lk = lines[k];
    subs_.clear();
    // Piece positions are relative to the entry, so pos is added to make them offsets into the
    // answer: an entry at 10 with a piece at 4 gives 14.
    SplitEach(whole.substr(pos, len), batch_sep, [&](size_t p, size_t l) { subs_.emplace_back(pos + p, l); });
    const size_t first = unpacked_.size();
    // Registered before SendBatch below, or a sender could settle the first piece before the
    // ledger knew that the line was split.
    if (subs_.size() > 1 && settings_.ledger) settings_.ledger->Register(lk.OriginData().GetOffset(), subs_.size());
    for (size_t j = 0; j < subs_.size(); ++j) {
      // The first piece takes over the line, so later ones are cloned from its new place. It is
      // addressed by index because push_back may move the vector's storage.
      source::Input line = j == 0 ? std::move(lk) : unpacked_[first].Clone();
      line.FillContent(answer.Slice(subs_[j].first, subs_[j].second));
      if (j + 1 == subs_.size()) line.SetLast();
      unpacked_.push_back(std::move(line));
    }
  }
  out_.SendBatch(unpacked_, token);
  unpacked_.clear();
}

}  // namespace ferrow::runner
