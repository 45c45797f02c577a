#pragma once
// "filter": drops (black list) or keeps only (white list) the lines whose
// JSON matches one of the data source's filter entries.
//
// An entry tests one field, found by a dotted path into nested objects
// ("properties.level"; "\." is a literal dot, a number indexes an array), or
// the whole line (is_whole). Types: "string" (exact text; the default),
// "int64" (integer part), "boolean", "regex" (RE2, compiled once here), any
// other type never matches. Entries are checked when the chain is built.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <simdjson.h>

#include "configurations/records.h"
#include "middleware/middleware.h"

namespace ferrow::middleware::filter {

// One checked entry (the configuration's values with the type defaulted).
struct Entry {
  std::string key;
  nlohmann::json value;
  std::string type;
  bool is_whole = false;
  std::shared_ptr<const re2::RE2> regex;  // type "regex"

  std::string pointer;   // `key` as a JSON pointer
  std::string text;      // "string"/"regex": the configured text
  int64_t integer = 0;   // "int64": the configured number cut toward zero
  bool boolean = false;  // "boolean"
};

class Filter final : public Middleware {
 public:
  // Errors: the construction messages of the filter configuration.
  static Result<std::unique_ptr<Filter>> New(const std::vector<configurations::Filter>& fs, bool white);

  Status Handle(source::Input& line) override;

  const std::vector<Entry>& entries() const { return fs_; }
  bool white() const { return white_; }

 private:
  Filter(std::vector<Entry> fs, bool white) : fs_(std::move(fs)), white_(white) {}

  std::vector<Entry> fs_;
  bool white_;
  simdjson::ondemand::parser parser_;
  Bytes scratch_;
  std::string text_;
};

// Registers the "filter" maker (filters and white_filter of the data source).
void Register();

// The dotted path as a JSON pointer ("a.b" -> "/a/b").
std::string PathToPointer(std::string_view path);

}  // namespace ferrow::middleware::filter
