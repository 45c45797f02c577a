#pragma once
// Routes the process log to a file of a fresh temporary directory for the
// lifetime of the object, so a test can read what was logged.

#include <string>
#include <utility>

#include "log/log.h"
#include "testing/temp_dir.h"

namespace ferrow::testing {

class LogCapture {
 public:
  // Captures what is logged at `level` and above ("debug" for debug lines).
  explicit LogCapture(std::string level = "info") {
    log::Settings s;
    s.filename = file_;
    s.level = std::move(level);
    log::Install(log::New(s));
  }
  ~LogCapture() {
    log::Install(nullptr);
    log::SetMinLevel(log::Level::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return TempDir::Read(file_); }
  // How often `what` occurs in the log so far.
  size_t Count(const std::string& what) const {
    const auto text = Text();
    size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::string file_ = (dir_ / "test.log").string();
};

}  // namespace ferrow::testing
