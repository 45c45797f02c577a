#include "middleware/json.h"

#include <string>

#include <gtest/gtest.h>

namespace ferrow::middleware {
namespace {

// Escapes at every position of a word-sized scan, and runs with none.
TEST(AppendString, EscapesOnlyWhatJSONRequires) {
  const std::string plain = "abcdefghijklmnopqrstuvwxyz<>&'/é";
  for (size_t at = 0; at <= plain.size(); ++at) {
    for (const auto& [raw, escaped] : std::initializer_list<std::pair<std::string, std::string>>{
             {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"}}) {
      std::string in = plain;
      in.insert(at, raw);
      std::string want = plain;
      want.insert(at, escaped);
      std::string out = "x";
      json::AppendString(out, in);
      EXPECT_EQ(out, "x\"" + want + "\"") << at;
    }
  }
  std::string out;
  json::AppendString(out, "");
  EXPECT_EQ(out, "\"\"");
}

TEST(IsBase64, StandardAlphabetWithPadding) {
  size_t at = 0;
  EXPECT_TRUE(json::IsBase64("aGVsbG8=", at));
  EXPECT_TRUE(json::IsBase64("aGVs\r\nbA==", at));
  EXPECT_TRUE(json::IsBase64("", at));
  EXPECT_FALSE(json::IsBase64("aGVsbG8", at));
  EXPECT_EQ(at, 7u);
  EXPECT_FALSE(json::IsBase64("aG=sbG8=", at));
  EXPECT_EQ(at, 3u);  // nothing may follow the padding
  EXPECT_FALSE(json::IsBase64("aGVsbG8-", at));
  EXPECT_EQ(at, 7u);
}

TEST(IsNumberText, FollowsTheGrammar) {
  for (const char* ok : {"0", "-0", "12", "1.50", "1e3", "1E+3", "-0.5e-3", "12345678901234567890123"}) {
    EXPECT_TRUE(json::IsNumberText(ok)) << ok;
  }
  for (const char* bad : {"", "-", "01", "1.", ".5", "+1", "1e", "1e+", "0x1", "1 2", "NaN"}) {
    EXPECT_FALSE(json::IsNumberText(bad)) << bad;
  }
}

}  // namespace
}  // namespace ferrow::middleware
