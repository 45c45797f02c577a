/*
 * Takes batches of JSON records over HTTP, checks them, stores the good ones per app and counts
 * what happened. A handler reads the body into a per-thread buffer and passes it to HandleData,
 * which may inject a fault, then works out codec and app id, decodes the body and hands it to
 * Store. Store parses the array once for its verdicts and scans it again for the exact bytes to
 * append. The remaining routes answer checks, report counters and the last request, and change the
 * fault at run time. Totals are atomics; the maps and the fault share one mutex, and each app's
 * file has its own.
 */
#include "receiver.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <httplib.h>
#include <simdjson.h>

#include "form.h"
#include "utils/compress/compressor.h"

namespace ferrow::receiver {
namespace {

using nlohmann::json;

// Used when a form batch names no project, or a record that should carry its own app id has none.
constexpr const char* kDefaultAppId = "ferrow_default_appid";

struct Counter {
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> bytes{0};
};

void Answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// null passes too, so a key set to null is treated like a missing one.
bool IsStringOrNumber(simdjson::dom::element e) {
  return e.is_string() || e.is_number() || e.is_null();
}

// Why a record is refused, or "" when it is acceptable. One pass over the
// record's keys.
std::string CheckRecord(simdjson::dom::element rec, bool sensor) {
  simdjson::dom::object obj;
  if (rec.get(obj) != simdjson::SUCCESS) return "record is not a JSON object";
  for (auto field : obj) {
    const std::string_view key = field.key;
    const simdjson::dom::element v = field.value;
    // Form batches are checked for these two keys alone. In both modes only keys that are present
    // are looked at, so a missing key does not refuse a record.
    if (sensor) {
      if ((key == "distinct_id" || key == "OriginalId") && !IsStringOrNumber(v))
        return std::string(key) + " is neither a string nor a number";
      continue;
    }
    if (key == "#account_id" || key == "#distinct_id" || key == "#event_id") {
      if (!IsStringOrNumber(v)) return std::string(key) + " is neither a string nor a number";
    } else if (key == "#app_id" || key == "#type" || key == "#time" || key == "#event_name") {
      if (!v.is_string() && !v.is_null()) return std::string(key) + " is not a string";
    } else if (key == "properties") {
      if (!v.is_object() && !v.is_null()) return "properties is not an object";
    }
  }
  return "";
}

void ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, std::string& body) {
  body.clear();
  // The announced length is just a hint for reserving: a missing header parses as 0, and values of
  // 2 GiB or more are ignored, leaving the string to grow as data arrives. The extra padding
  // spares Store a reallocation when it parses this buffer in place.
  const size_t announced = static_cast<size_t>(std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10));
  if (announced > 0 && announced < (size_t{1} << 31)) body.reserve(announced + simdjson::SIMDJSON_PADDING);
  reader([&](const char* data, size_t len) {
    body.append(data, len);
    return true;
  });
}

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Calls fn with the text of every element of a valid JSON array (white space
// around elements not included).
template <typename Fn>
void ForEachElement(std::string_view doc, Fn&& fn) {
  // Relies on the caller having validated the text; it follows only strings, nesting and commas.
  size_t p = doc.find('[');
  if (p == std::string_view::npos) return;
  ++p;
  const size_t n = doc.size();
  while (p < n) {
    while (p < n && IsSpace(doc[p])) ++p;
    // Ends the scan for an empty array and after the last element, whose closing bracket is left
    // in place for this check.
    if (p >= n || doc[p] == ']') return;
    const size_t start = p;
    // Nesting inside the current element. In [{"a":[1,2]},3] the comma between 1 and 2 is met at
    // depth 2 and skipped; the one after the brace is at depth 0 and ends the element.
    int depth = 0;
    for (; p < n; ++p) {
      const char c = doc[p];
      if (c == '"') {
        // Jump to the closing quote: one not preceded by an odd number of
        // backslashes.
        size_t q = p + 1;
        while (true) {
          const void* hit = std::memchr(doc.data() + q, '"', n - q);
          if (hit == nullptr) return;
          q = static_cast<size_t>(static_cast<const char*>(hit) - doc.data());
          // Counts the backslashes directly before the quote, stopping at the string's opening
          // quote. One backslash escapes the quote and the search goes on; two are an escaped
          // backslash, so the quote closes the string.
          size_t bs = 0;
          while (q - bs > p + 1 && doc[q - 1 - bs] == '\\') ++bs;
          if (bs % 2 == 0) break;
          ++q;
        }
        // Stays on the closing quote; the loop's own increment steps past it.
        p = q;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;  // the array's own ']'
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    size_t end = p;
    while (end > start && IsSpace(doc[end - 1])) --end;
    fn(doc.substr(start, end - start));
    if (p < n && doc[p] == ',') ++p;
  }
}

// Spreads faults evenly and repeatably instead of at random: request n is hit when the running
// total n * share passes a whole number. With share 0.25 that is n = 3, 7, 11 and so on, as
// floor(4 * 0.25) = 1 exceeds floor(3 * 0.25) = 0.
bool Share(double share, int64_t n) {
  if (share >= 1.0) return true;
  if (share <= 0.0) return false;
  return std::floor(static_cast<double>(n + 1) * share) > std::floor(static_cast<double>(n) * share);
}

}  // namespace

// Characters outside letters, digits, '-', '_' and '.' become '_', so "a/b" gives "a_b.jsonl" and
// no path separator survives. An empty id gives "_.jsonl".
std::string AppFileName(const std::string& app_id) {
  std::string name;
  for (char c : app_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    name += ok ? c : '_';
  }
  if (name.empty() || name == "." || name == "..") name = "_" + name;
  return name + ".jsonl";
}

// Writes the same keys that FromJson reads, so the result can be posted back to /fault.
json Fault::ToJson() const {
  return json{{"kind", kind}, {"share", share}, {"status", status}, {"code", code}, {"delay_ms", delay_ms},
              {"count", count}, {"body", body}};
}

bool Fault::FromJson(const json& j, Fault& out, std::string& error) {
  if (!j.is_object()) {
    error = "fault must be a JSON object";
    return false;
  }
  // Starts from the defaults, so omitted keys take those and not the values of the active fault. A
  // value of the wrong type throws and becomes the error text; out is written only on success.
  Fault f;
  try {
    f.kind = j.value("kind", f.kind);
    f.share = j.value("share", f.share);
    f.status = j.value("status", f.status);
    f.code = j.value("code", f.code);
    f.delay_ms = j.value("delay_ms", f.delay_ms);
    f.count = j.value("count", f.count);
    f.body = j.value("body", f.body);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  static const char* kKinds[] = {"none", "status", "code", "garbage", "delay", "close", "answer"};
  bool known = false;
  for (const char* k : kKinds) known = known || f.kind == k;
  if (!known) {
    error = "unknown fault kind \"" + f.kind + "\"";
    return false;
  }
  out = f;
  return true;
}

// One app's output file and record counts. The mutex covers both the counts and the writes; fd
// stays -1 when records are not stored or the file could not be opened.
struct Receiver::AppFile {
  std::mutex mu;
  int fd = -1;
  int64_t accepted = 0;
  int64_t rejected = 0;
  ~AppFile() {
    if (fd >= 0) close(fd);
  }
};

// Lock order: mu first, then an AppFile's mutex, as Stats does. Store lets go of mu inside App
// before it locks a file, so nothing here takes mu while holding a file's mutex.
struct Receiver::Impl {
  Options options;

  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> data_requests{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> decoded_bytes{0};
  std::atomic<int64_t> records_accepted{0};
  std::atomic<int64_t> records_rejected{0};
  std::atomic<int64_t> batches_accepted{0};
  std::atomic<int64_t> batches_refused{0};
  std::atomic<int64_t> check_appid{0};
  std::atomic<int64_t> data_debug{0};
  // Indexed by the Codec value; Stats walks the same five indexes, so a new codec needs both
  // changed.
  Counter by_codec[5];

  mutable std::mutex mu;  // apps, fault, faults_injected, last
  // Entries are never erased and sit behind a pointer, which keeps the references returned by App
  // valid after mu is released.
  std::map<std::string, std::unique_ptr<AppFile>, std::less<>> apps;
  Fault fault;
  // Position in the Share pattern: requests seen while a fault was active, counted from 0 again
  // after POST /fault.
  int64_t fault_seen = 0;
  std::map<std::string, int64_t> faults_injected;
  struct LastRequest {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  std::map<std::string, LastRequest, std::less<>> last;

  AppFile& App(const std::string& app_id) {
    std::lock_guard lock(mu);
    // The first use of an id creates its slot and opens its file. The slot stays even if opening
    // fails, so the failure is reported once and not retried.
    auto& slot = apps[app_id];
    if (!slot) {
      slot = std::make_unique<AppFile>();
      if (!options.data_dir.empty()) {
        const auto path = std::filesystem::path(options.data_dir) / AppFileName(app_id);
        // Append mode keeps the records of earlier runs and puts each write at the end of the
        // file.
        slot->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (slot->fd < 0) std::fprintf(stderr, "ferrow-receiver: cannot open %s\n", path.c_str());
      }
    }
    return *slot;
  }

  // The fault to inject into this data request, if any.
  std::optional<Fault> TakeFault() {
    std::lock_guard lock(mu);
    // Returns before fault_seen moves on, so requests made while no fault is active do not shift
    // the pattern.
    if (fault.kind == "none" || fault.count == 0) return std::nullopt;
    const int64_t n = fault_seen++;
    if (!Share(fault.share, n)) return std::nullopt;
    // A negative count has no limit and is left alone. A count of 2 with share 1 hits two
    // requests, reaches 0, and the check above then ends the injection.
    if (fault.count > 0) --fault.count;
    ++faults_injected[fault.kind];
    return fault;
  }

  // Keeps the request for GET /last. The body is swapped in, not copied:
  // `body` gets the storage of the request kept before.
  void RememberLast(const httplib::Request& req, std::string& body) {
    std::lock_guard lock(mu);
    // One request is kept per path, so batches on /sa do not displace the one kept for /ferrow.
    LastRequest& l = last[req.path];
    l.method = req.method;
    l.path = req.path;
    l.headers.assign(req.headers.begin(), req.headers.end());
    l.body.swap(body);
  }

  // Validates every element of the array `body` and, when records are
  // stored, appends the accepted ones to their app's file. `header_app` is
  // the app id of the request, or "" when the records carry it. Returns false
  // with `error` when the body is no array.
  bool Store(std::string& body, const std::string& header_app, bool sensor, int64_t& accepted, int64_t& rejected,
             std::string& error) {
    // One parser per thread, to reuse its buffers. Its elements are valid only until this thread
    // parses again.
    thread_local simdjson::dom::parser dom;
    const size_t len = body.size();
    // The parser reads beyond the end of the text, and the false passed to parse stops it from
    // making a padded copy itself. The room must therefore exist here, before the data pointer is
    // taken, as reserve may move the string.
    body.reserve(len + simdjson::SIMDJSON_PADDING);
    simdjson::dom::element root;
    if (auto err = dom.parse(body.data(), len, false).get(root); err) {
      error = std::string("body is not valid JSON: ") + simdjson::error_message(err);
      return false;
    }
    simdjson::dom::array arr;
    if (root.get(arr) != simdjson::SUCCESS) {
      error = "body is not a JSON array";
      return false;
    }
    // Verdict and app id per element, from the validating parse. With the
    // app id in the header every element has it: no per-record copy.
    const bool per_record_app = header_app.empty();
    // Both lists keep their memory between batches, so they must be cleared. ok has one entry per
    // element; apps is filled only when the records carry their own app id.
    thread_local std::vector<std::string> apps;
    thread_local std::vector<bool> ok;
    apps.clear();
    ok.clear();
    accepted = 0;
    rejected = 0;
    for (auto rec : arr) {
      const std::string why = CheckRecord(rec, sensor);
      ok.push_back(why.empty());
      if (why.empty()) {
        ++accepted;
      } else {
        ++rejected;
        if (options.verbose) std::fprintf(stderr, "ferrow-receiver: rejected record: %s\n", why.c_str());
      }
      if (!per_record_app) continue;
      std::string app;
      // A refused record keeps an empty app id, which the counting below turns into "_unknown".
      if (why.empty()) {
        std::string_view v;
        // A missing, null or empty id falls back to the default app; CheckRecord has already ruled
        // out other types.
        if (rec["#app_id"].get(v) == simdjson::SUCCESS && !v.empty()) {
          app = std::string(v);
        } else {
          app = kDefaultAppId;
        }
      }
      apps.push_back(std::move(app));
    }
    auto app_of = [&](size_t k) -> const std::string& { return per_record_app ? apps[k] : header_app; };

    if (!options.data_dir.empty()) {
      // The exact bytes of each element. The document was validated above, so
      // a scan of strings and nesting finds the element boundaries.
      thread_local std::map<std::string, std::string, std::less<>> out;
      // Entries of earlier batches stay so their buffers can be reused. Only their text is
      // dropped, which is why the write loop skips empty ones.
      for (auto& [app, lines] : out) lines.clear();
      size_t i = 0;
      ForEachElement(std::string_view(body.data(), len), [&](std::string_view raw) {
        // The scan has to visit the elements in the order of the parse, since i selects the
        // verdict and the app id.
        if (i < ok.size() && ok[i]) {
          auto& buf = out[app_of(i)];
          buf.append(raw);
          buf += '\n';
        }
        ++i;
      });
      // Checked before anything is written, so a mismatch between the two passes stores none of
      // the batch.
      if (i != ok.size()) {
        error = "body could not be split into its elements";
        return false;
      }
      for (auto& [app, lines] : out) {
        if (lines.empty()) continue;
        AppFile& f = App(app);
        // Held over the whole loop, so that lines of batches from other threads cannot land in
        // between when a write is split.
        std::lock_guard lock(f.mu);
        if (f.fd >= 0) {
          size_t done = 0;
          // write may take fewer bytes than offered; the rest is sent from where it stopped.
          while (done < lines.size()) {
            const ssize_t n = write(f.fd, lines.data() + done, lines.size() - done);
            if (n <= 0) {
              error = "cannot store the records";
              return false;
            }
            done += static_cast<size_t>(n);
          }
        }
      }
    }
    // With one app for the batch the totals can be added directly, without grouping.
    if (!per_record_app) {
      AppFile& f = App(header_app);
      std::lock_guard lock(f.mu);
      f.accepted += accepted;
      f.rejected += rejected;
      return true;
    }
    // Groups the verdicts first so that a file's mutex is taken once per app, not once per record:
    // accepted records of a, a and b become a = 2, b = 1.
    std::map<std::string, int64_t> acc_by_app, rej_by_app;
    for (size_t k = 0; k < ok.size(); ++k) {
      if (ok[k]) {
        ++acc_by_app[apps[k]];
      } else {
        ++rej_by_app[apps[k].empty() ? std::string("_unknown") : apps[k]];
      }
    }
    for (auto& [app, n] : acc_by_app) {
      AppFile& f = App(app);
      std::lock_guard lock(f.mu);
      f.accepted += n;
    }
    for (auto& [app, n] : rej_by_app) {
      AppFile& f = App(app);
      std::lock_guard lock(f.mu);
      f.rejected += n;
    }
    return true;
  }

  // Handles one batch from either data route. The caller's body is used up: afterwards it holds
  // the bytes of the request kept earlier for the same path, or nothing.
  void HandleData(const httplib::Request& req, std::string& body, httplib::Response& res, bool sensor) {
    ++requests;
    ++data_requests;
    bytes += static_cast<int64_t>(body.size());
    // The body is kept for GET /last once the request is handled.
    struct KeepLast {
      Impl* self;
      const httplib::Request& req;
      std::string& body;
      ~KeepLast() { self->RememberLast(req, body); }
    } keep_last{this, req, body};

    // Faults act before any decoding, so a batch hit by one is neither stored nor counted as
    // accepted or refused. Only "delay" goes on to normal handling after its sleep.
    if (auto f = TakeFault()) {
      // The body still says code 0, so a client notices this fault only by looking at the HTTP
      // status.
      if (f->kind == "status") return Answer(res, f->status, json{{"code", 0}});
      if (f->kind == "code") return Answer(res, 200, json{{"code", f->code}, {"msg", "injected fault"}});
      if (f->kind == "answer") {
        res.status = f->status;
        res.set_content(f->body, "application/json");
        return;
      }
      // Status 200 with HTML, for clients that expect to parse JSON after a 200.
      if (f->kind == "garbage") {
        res.status = 200;
        res.set_content("<html><body>502 Bad Gateway</body></html>", "text/html");
        return;
      }
      if (f->kind == "close") {
        // Announce a body and end the connection before sending it.
        res.set_content_provider(
            1024, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      }
      if (f->kind == "delay") std::this_thread::sleep_for(std::chrono::milliseconds(f->delay_ms));
    }

    utils::compress::Codec codec = utils::compress::Codec::kNone;
    thread_local std::string payload;
    thread_local std::string decoded;
    payload.clear();
    std::string app;
    if (sensor) {
      // A form batch is unwrapped in layers: form field, Base64, then gzip if the form says
      // gzip=1.
      auto form = ParseForm(body);
      if (!form) return Refuse(res, "body is not a urlencoded form");
      auto it = form->find("data_list");
      if (it == form->end()) return Refuse(res, "data_list is missing");
      auto raw = Base64Decode(it->second);
      if (!raw) return Refuse(res, "data_list is not Base64");
      auto gz = form->find("gzip");
      if (gz != form->end() && gz->second == "1") codec = utils::compress::Codec::kGzip;
      auto project = form->find("project");
      // The form field wins over the header of the same name, then comes the default. The app id
      // is therefore never empty here, and Store treats the whole batch as one app's.
      app = project != form->end() && !project->second.empty() ? project->second : req.get_header_value("project");
      if (app.empty()) app = kDefaultAppId;
      payload.assign(*raw);
    } else {
      codec = utils::compress::CodecFromName(req.get_header_value("compress"));
      // With custom_appid set to "true" app stays empty, which tells Store to take the id from
      // each record. Otherwise the appid header is required.
      if (req.get_header_value("custom_appid") != "true") {
        app = req.get_header_value("appid");
        if (app.empty()) return Refuse(res, "neither appid nor custom_appid is given");
      }
    }
    by_codec[static_cast<int>(codec)].requests++;
    // Counts bytes as received, so for a form batch this includes the Base64 and form encoding;
    // decoded_bytes below counts the JSON text.
    by_codec[static_cast<int>(codec)].bytes += static_cast<int64_t>(body.size());

    // The records: the payload itself when it is not compressed (Store only
    // adds padding room behind it), else its decoded form.
    std::string* records = &decoded;
    if (codec == utils::compress::Codec::kNone) {
      if (sensor) {
        records = &payload;
      } else {
        records = &body;  // parsed in place; its bytes stay as received for GET /last
      }
    } else if (auto st = utils::compress::Decompress(codec, sensor ? std::string_view(payload) : std::string_view(body),
                                              decoded);
               !st.ok()) {
      return Refuse(res, "cannot decode the " + std::string(utils::compress::CodecName(codec)) + " body: " + st.error().text());
    }
    decoded_bytes += static_cast<int64_t>(records->size());
    int64_t accepted = 0, rejected = 0;
    std::string error;
    if (!Store(*records, app, sensor, accepted, rejected, error)) return Refuse(res, error);
    // A batch counts as accepted even if some of its records were rejected; the answer then has
    // code 0 and both numbers.
    ++batches_accepted;
    records_accepted += accepted;
    records_rejected += rejected;
    Answer(res, 200, json{{"code", 0}, {"accepted", accepted}, {"rejected", rejected}});
  }

  // Refusals go out with HTTP status 200; the client has to read code 2 in the body.
  void Refuse(httplib::Response& res, const std::string& why) {
    ++batches_refused;
    if (options.verbose) std::fprintf(stderr, "ferrow-receiver: refused batch: %s\n", why.c_str());
    Answer(res, 200, json{{"code", 2}, {"msg", why}});
  }

  // An empty list means that any app is known. Only /check_appid and /data_debug ask this; the
  // data routes take any id.
  bool KnownApp(const std::string& app) const {
    if (options.app_ids.empty()) return true;
    for (const auto& a : options.app_ids)
      if (a == app) return true;
    return false;
  }
};

Receiver::Receiver(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Read from impl_->options because the parameter has been moved from. This copy is the live
  // fault, which POST /fault replaces while options keeps the starting one.
  impl_->fault = impl_->options.fault;
  if (!impl_->options.data_dir.empty()) std::filesystem::create_directories(impl_->options.data_dir);
}

// Defined here because destroying the unique_ptr needs the complete Impl.
Receiver::~Receiver() = default;

void Receiver::HandleData(const httplib::Request& req, std::string& body, httplib::Response& res, bool sensor) {
  impl_->HandleData(req, body, res, sensor);
}

json Receiver::Stats() const {
  // The atomics are read one by one without a common lock, so totals taken while requests are
  // running may not quite add up.
  const Impl& s = *impl_;
  json codecs = json::object();
  for (int c = 0; c < 5; ++c) {
    codecs[std::string(utils::compress::CodecName(static_cast<utils::compress::Codec>(c)))] =
        json{{"requests", s.by_codec[c].requests.load()}, {"bytes", s.by_codec[c].bytes.load()}};
  }
  json apps = json::object();
  json faults = json::object();
  json fault;
  {
    std::lock_guard lock(s.mu);
    for (const auto& [name, f] : s.apps) {
      std::lock_guard flock(f->mu);
      apps[name] = json{{"accepted", f->accepted}, {"rejected", f->rejected}};
    }
    for (const auto& [kind, n] : s.faults_injected) faults[kind] = n;
    fault = s.fault.ToJson();
  }
  return json{{"requests", s.requests.load()},
              {"data_requests", s.data_requests.load()},
              {"bytes", s.bytes.load()},
              {"decoded_bytes", s.decoded_bytes.load()},
              {"records_accepted", s.records_accepted.load()},
              {"records_rejected", s.records_rejected.load()},
              {"batches_accepted", s.batches_accepted.load()},
              {"batches_refused", s.batches_refused.load()},
              {"check_appid", s.check_appid.load()},
              {"data_debug", s.data_debug.load()},
              {"by_codec", codecs},
              {"apps", apps},
              {"faults_injected", faults},
              {"fault", fault}};
}

void Receiver::Install(httplib::Server& server) {
  // The handlers keep this raw pointer, so the Receiver must outlive the server's use of them.
  Impl* s = impl_.get();
  // Bodies are read through content readers: httplib refuses urlencoded
  // bodies above 8 KiB when it reads them itself, and a reused buffer saves
  // growing a new string for every batch.
  auto data = [s](bool sensor) {
    return [s, sensor](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      // One buffer per server thread. RememberLast swaps it with the body kept before, so storage
      // circulates instead of being allocated for each batch.
      thread_local std::string body;
      ReadBody(req, reader, body);
      s->HandleData(req, body, res, sensor);
    };
  };
  server.Post("/ferrow", data(false));
  server.Post("/sa", data(true));

  server.Get("/check_appid", [s](const httplib::Request& req, httplib::Response& res) {
    ++s->requests;
    ++s->check_appid;
    const std::string app = req.get_param_value("appid");
    // An empty appid is invalid even when no list is configured.
    if (!app.empty() && s->KnownApp(app)) return Answer(res, 200, json{{"code", 0}, {"msg", "ok"}});
    Answer(res, 200, json{{"code", 1}, {"msg", "invalid appid"}});
  });

  server.Post("/data_debug", [s](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
    ++s->requests;
    ++s->data_debug;
    std::string body;
    ReadBody(req, reader, body);
    auto form = ParseForm(body);
    if (!form) return Answer(res, 200, json{{"errorLevel", 2}, {"code", "bad_form"}, {"msg", "not a form"}});
    // A missing field reads as an empty string, so a missing appid and an empty one get the same
    // answer.
    auto get = [&](const char* k) {
      auto it = form->find(k);
      return it == form->end() ? std::string() : it->second;
    };
    const std::string app = get("appid");
    if (app.empty() || !s->KnownApp(app))
      return Answer(res, 200, json{{"errorLevel", 1}, {"code", "invalid_appid"}, {"msg", "unknown appid"}});
    std::string data = get("data");
    const size_t len = data.size();
    // Same padding rule as in Store, since the parser is again told not to make its own copy.
    data.reserve(len + simdjson::SIMDJSON_PADDING);
    thread_local simdjson::dom::parser dom;
    simdjson::dom::element rec;
    if (dom.parse(data.data(), len, false).get(rec) != simdjson::SUCCESS)
      return Answer(res, 200, json{{"errorLevel", 2}, {"code", "bad_json"}, {"msg", "data is not valid JSON"}});
    // Checks a single record by the rules of /ferrow. Nothing is stored; the answer only reports
    // the verdict, with errorLevel 0 for a good record.
    const std::string why = CheckRecord(rec, false);
    if (!why.empty()) return Answer(res, 200, json{{"errorLevel", 2}, {"code", "bad_record"}, {"msg", why}});
    Answer(res, 200, json{{"errorLevel", 0}, {"code", "ok"}});
  });

  server.Get("/stats", [this](const httplib::Request&, httplib::Response& res) { Answer(res, 200, Stats()); });

  server.Get("/last", [s](const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.has_param("path") ? req.get_param_value("path") : "/ferrow";
    // Held until the answer is built, because l refers into the map and a data request could swap
    // its body meanwhile.
    std::lock_guard lock(s->mu);
    auto it = s->last.find(path);
    if (it == s->last.end()) return Answer(res, 404, json{{"error", "no request on " + path}});
    const Impl::LastRequest& l = it->second;
    json headers = json::object();
    // A JSON object holds one value per name, so for a repeated header the last one remains.
    for (const auto& [k, v] : l.headers) headers[k] = v;
    Answer(res, 200, json{{"method", l.method}, {"path", l.path}, {"headers", headers},
                          {"body_base64", Base64Encode(l.body)}});
  });

  server.Get("/fault", [s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(s->mu);
    Answer(res, 200, s->fault.ToJson());
  });
  server.Post("/fault", [s](const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, malformed text gives a discarded value. FromJson is then not
    // called and error stays empty, which selects the "body is not JSON" message.
    const json j = json::parse(req.body, nullptr, false);
    Fault f;
    std::string error;
    if (j.is_discarded() || !Fault::FromJson(j, f, error)) {
      return Answer(res, 400, json{{"error", error.empty() ? "body is not JSON" : error}});
    }
    std::lock_guard lock(s->mu);
    s->fault = f;
    // Restarts the Share pattern, so a new fault hits the same request positions each time. The
    // totals in faults_injected carry on.
    s->fault_seen = 0;
    Answer(res, 200, f.ToJson());
  });
}

}  // namespace ferrow::receiver
