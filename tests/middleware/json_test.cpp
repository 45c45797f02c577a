/*
 * Pins the JSON text helpers one at a time: string quoting, the base64 and number checks, and
 * UTF-8 repair. Inputs and wanted results are built inside each test, and nothing is kept from one
 * to the next. The two helpers that write append to the caller's string, so it starts with a byte
 * already in place to see that it survives.
 */
#include "middleware/json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ferrow::middleware {
namespace {

// Escapes at every position of a word-sized scan, and runs with none.
TEST(AppendString, EscapesOnlyWhatJSONRequires) {
  // The text also holds characters that need no escape, up to a two-byte é at its end. It is 33
  // bytes long, so inserting at 32 splits the é, whose bytes must still be copied as they are.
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
  // On failure at holds the offset of the offending byte, or the length when the text ends inside
  // a group of four, as here.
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

TEST(RepairUtf8, OneReplacementPerMaximalInvalidSubpart) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in, out;
    size_t replaced;
  };
  // The count depends on how far a run could still have been valid: f0 9f 98 begins a four-byte
  // character and gives one, while ed cannot be followed by b0, so those three bytes give one
  // each.
  for (const auto& c : std::vector<Case>{
           {"plain \xe4\xb8\x96 \xf0\x9f\x98\x80", "plain \xe4\xb8\x96 \xf0\x9f\x98\x80", 0},
           {"\x80\xbf", r + r, 2},                    // stray continuation bytes
           {"a\xf0\x9f\x98", "a" + r, 1},              // truncated at the end
           {"\xf0\x9f\x98x", r + "x", 1},               // truncated before ASCII
           {"\xc1\xbf", r + r, 2},                    // overlong two-byte form
           {"\xe0\x80\x80", r + r + r, 3},           // overlong three-byte form
           {"\xed\xb0\x80", r + r + r, 3},           // low surrogate
           {"\xf4\x90\x80\x80", r + r + r + r, 4},  // above U+10FFFF
           {"\xff\xfe", r + r, 2},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json::ValidUtf8(c.in), c.replaced == 0);
    std::string out = ">";
    EXPECT_EQ(json::RepairUtf8(c.in, out), c.replaced);
    EXPECT_EQ(out, ">" + c.out);
    EXPECT_TRUE(json::ValidUtf8(out));
  }
}

}  // namespace
}  // namespace ferrow::middleware
