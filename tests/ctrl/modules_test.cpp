// The JSON bodies of the control API: key order on the wire and what a
// decoder accepts.

#include <gtest/gtest.h>

#include "modules/response.h"

namespace ferrow::modules {
namespace {

// Whole strings are compared, so a change in key order fails the test. The extra parentheses keep
// the macro from splitting the braced values at their commas. The invalid byte 0xFF comes out as
// U+FFFD, the three bytes EF BF BD.
TEST(Modules, EncodedKeyOrder) {
  EXPECT_EQ((Response{0, "host-1"}).ToJSON(), R"({"code":0,"ip":"host-1"})");
  EXPECT_EQ((StopResponse{0, ""}).ToJSON(), R"({"code":0,"ip":""})");
  EXPECT_EQ((StopRequest{"", "d"}).ToJSON(), R"({"source_ip":"","source_role":"d"})");
  EXPECT_EQ((SourceRequest{"10.0.0.1"}).ToJSON(), R"({"source_ip":"10.0.0.1"})");
  // Text that is not UTF-8 does not make encoding fail.
  EXPECT_EQ((Response{0, "a\xff"}).ToJSON(), "{\"code\":0,\"ip\":\"a\xEF\xBF\xBD\"}");
}

// "present" is false only for a bare null, and "has_code" is false when the code is missing or
// null; both still decode, with code 0. A string, a fraction or 18446744073709551615 (2^64 - 1) as
// the code is an error, and so is a non-object such as [0].
TEST(Modules, DecodeResponse) {
  struct Case {
    const char* text;
    bool ok;
    bool present;
    bool has_code;
    RespCode code;
  } cases[] = {
      {R"({"code":0,"ip":"h"})", true, true, true, 0},
      {R"({"code":7})", true, true, true, 7},
      {R"({"code":-1,"msg":"x","data":[1]})", true, true, true, -1},
      {R"({"msg":"ok"})", true, true, false, 0},
      {"null", true, false, false, 0},
      {R"({"code":null})", true, true, false, 0},
      {R"({"code":"0"})", false, false, false, 0},
      {R"({"code":0.5})", false, false, false, 0},
      {R"({"code":18446744073709551615})", false, false, false, 0},
      {R"({"code":0,"ip":5})", false, false, false, 0},
      {"[0]", false, false, false, 0},
      {"", false, false, false, 0},
      {"<html>", false, false, false, 0},
  };
  for (const auto& c : cases) {
    auto d = DecodeResponse(c.text);
    EXPECT_EQ(d.ok(), c.ok) << c.text;
    if (!d.ok() || !c.ok) continue;
    EXPECT_EQ(d->present, c.present) << c.text;
    EXPECT_EQ(d->has_code, c.has_code) << c.text;
    EXPECT_EQ(d->value.code, c.code) << c.text;
  }
}

// Unknown keys are ignored and missing ones keep their defaults, so {} equals a default
// StopRequest. Empty text, which fails here, is what the server logs before it stops anyway.
TEST(Modules, DecodeStopRequest) {
  auto r = DecodeStopRequest(R"({"source_ip":"1.2.3.4","source_role":"t","extra":1})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (StopRequest{"1.2.3.4", "t"}));
  r = DecodeStopRequest("{}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, StopRequest{});
  for (const char* bad : {"", "{", "[]", R"({"source_role":1})"}) EXPECT_FALSE(DecodeStopRequest(bad).ok()) << bad;
}

}  // namespace
}  // namespace ferrow::modules
