#pragma once
// Shared pieces of the plugin tests: the test programs, the parser settings
// that launch them, and checks that a program left nothing behind.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "configurations/records.h"
#include "plugin/settings.h"
#include "testing/temp_dir.h"

namespace ferrow::plugin::testfix {

inline const std::string kFake = FERROW_FAKEPLUGIN_BIN;
inline const std::string kGo = FERROW_GOPLUGIN_BIN;

#define SKIP_WITHOUT_GO()                                                                     \
  if (::ferrow::plugin::testfix::kGo.empty()) GTEST_SKIP() << "go is not installed: no Go test plugin " \
                                                              "(see scripts/install-deps.sh)"

// `cmd` run with split, the fake's cookie and protocol version 1.
inline configurations::ParserConfig Parser(const std::string& cmd) {
  configurations::ParserConfig p;
  p.cmd = cmd;
  p.split = true;
  p.hand_shake.protocol_version = 1;
  p.hand_shake.magic_cookie_key = "FERROW_PLUGIN";
  p.hand_shake.magic_cookie_value = "parser";
  return p;
}

// Short waits, private directories below `root`.
inline Settings Quick(const testing::TempDir& root) {
  Settings s;
  s.start_timeout = std::chrono::seconds(20);
  s.connect_timeout = std::chrono::seconds(10);
  s.stop_wait = std::chrono::milliseconds(500);
  s.temp_root = root.str();
  return s;
}

// Children of this process (running or not yet reaped).
std::vector<int> ChildPids();

// Nothing below `root` (private directories, sockets).
inline bool Empty(const testing::TempDir& root) {
  return std::filesystem::is_empty(root.path());
}

}  // namespace ferrow::plugin::testfix
