#pragma once
// plugin::Plugin: a parser program as the station uses it.
//
// Run sends one packed batch and returns the program's answer, padded so that
// lines cut from it can be parsed in place; the three separators tell the
// station how to pack a batch and how to cut the answer.
// Start launches and connects the program, Stop ends it (harmless twice, and
// it may come from another thread while Run is in flight, which it ends).
//
// The implementation (parser::Plugin, the gRPC host) lives in its own library
// linked by ctrl; the runner knows only this header.

#include <memory>
#include <string>
#include <string_view>

#include "sync/cancel_token.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace ferrow::plugin {

// Defaults of the separator settings.
inline constexpr std::string_view kDefaultSeparator = "::";
inline constexpr std::string_view kDefaultIndexSeparator = "|qv|";
inline constexpr std::string_view kDefaultBatchSeparator = "\x01";

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view GetBatchSeparator() const = 0;  // between lines of one answer entry
  virtual std::string_view GetIndexSeparator() const = 0;  // between an entry's source name and its line
  virtual std::string_view GetSeparator() const = 0;       // between entries
  // The answer for one packed batch. The token (the station's) ends a call
  // in flight with an error of kind kCancelled.
  virtual Result<Bytes> Run(std::string_view batch, const sync::CancelToken& token) = 0;
  virtual Status Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace ferrow::plugin
