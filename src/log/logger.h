#pragma once
// One logger: a rotating file writer shared by the file-only and the
// file-and-console outputs. Lines are formatted completely before they are
// written, so they never interleave.

#include <memory>
#include <string_view>

#include "log/log.h"
#include "log/rotating_writer.h"

namespace ferrow::log {

class Logger {
 public:
  explicit Logger(std::unique_ptr<RotatingFileWriter> file, bool console_colors);

  void Write(Level level, bool console, std::string_view message);
  RotatingFileWriter& file() { return *file_; }

 private:
  std::unique_ptr<RotatingFileWriter> file_;
  bool console_colors_;
};

}  // namespace ferrow::log
