#pragma once
// Small JSON helpers shared by the middlewares: padded views of line bytes,
// exact raw text of values, string escaping without HTML escaping, and full
// validity checks on top of simdjson's on-demand reader.

#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "utils/bytes.h"

namespace ferrow::middleware::json {

static_assert(kPadding >= simdjson::SIMDJSON_PADDING, "line chunks must carry simdjson's padding");

// A view simdjson may read past by its padding. `scratch` receives a padded
// copy when `b` is not a slice of a padded chunk.
simdjson::padded_string_view Padded(const Bytes& b, Bytes& scratch);

// A parser grows to the longest line it has seen (several bytes of index per
// line byte). After an outsized line it is cut back, so one 10 MiB line does
// not pin a hundred megabytes for the rest of the run.
inline constexpr size_t kKeepCapacity = size_t{1} << 20;
template <typename Parser>
void ShrinkAfterLargeLine(Parser& parser, size_t next_size) {
  if (parser.capacity() > kKeepCapacity && next_size <= kKeepCapacity) {
    if (parser.allocate(kKeepCapacity)) {
    }
  }
}

// Blanks JSON allows around tokens.
std::string_view Trim(std::string_view s);

// Appends `s` as a JSON string: quotes, backslashes and control characters are
// escaped; <, > and & are written as they are.
void AppendString(std::string& out, std::string_view s);

// Appends the value at the iterator's position as its exact text, without the
// blanks between tokens (numbers keep their digits: 1.0 stays 1.0).
simdjson::error_code AppendRaw(std::string& out, simdjson::ondemand::value value);

// The exact text of a scalar value (numbers as written, strings with quotes).
simdjson::simdjson_result<std::string_view> RawScalar(simdjson::ondemand::value value);

// Checks that the value at the iterator's position is valid JSON throughout
// (structure, string escapes, literals, number grammar). simdjson's on-demand
// reader only checks what it is asked to read; this reads everything.
simdjson::error_code Walk(simdjson::ondemand::value value, int depth = 0);

// Checks a whole document (any root type, nothing after it).
bool ValidateDocument(simdjson::ondemand::document& doc);

// True when nothing but blanks follows the root value read so far.
bool AtEnd(simdjson::ondemand::document& doc);

// True when `s` follows the JSON number grammar.
bool IsNumberText(std::string_view s);

// Text for a JSON type in messages ("number", "array", ...).
std::string_view TypeName(simdjson::ondemand::json_type t);

// True when `s` is standard Base64 text with padding (CR and LF ignored).
// On failure `bad_at` is the offset of the first offending byte.
bool IsBase64(std::string_view s, size_t& bad_at);

// True when `s` is valid UTF-8 (simdjson's validator: well-formed sequences
// only, no overlong forms, no surrogates, nothing above U+10FFFF).
bool ValidUtf8(std::string_view s);

// Appends `s` to `out` with every invalid UTF-8 sequence replaced by U+FFFD,
// one replacement per maximal invalid subpart (the practice Unicode
// recommends: a truncated sequence is one, each stray byte is one). Returns
// how many replacements were made.
size_t RepairUtf8(std::string_view s, std::string& out);

}  // namespace ferrow::middleware::json
