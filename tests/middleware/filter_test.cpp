/*
 * Tests the filter in three parts: which entries it accepts, which lines an entry matches, and how
 * a dotted path becomes a JSON pointer. Filter::New checks the entries once, and Handle then
 * compares a line with them. One flag selects the meaning of a match: as a black list the filter
 * rejects matching lines, as a white list it rejects those without a match. The matching table
 * runs both kinds over the same line, so each row pins down both results.
 */
#include "middleware/filter/filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"
#include "testing/case_name.h"

namespace ferrow::middleware {
namespace {

using testing::FileLine;

// The defaults give an entry with no type, which the filter treats as "string", and one that looks
// at a key rather than the whole line.
configurations::Filter Entry(std::string key, nlohmann::json value, std::string type = "", bool whole = false) {
  return configurations::Filter{std::move(key), std::move(value), std::move(type), whole};
}

// ---- construction ----

struct BuildCase {
  configurations::Filter entry;
  // Empty when the entry must be accepted, otherwise the exact error text.
  std::string want_error;
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.entry.key << " " << c.entry.type << " " << c.entry.value.dump(); }

class FilterBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(FilterBuild, ChecksEachEntry) {
  const auto& c = GetParam();
  auto f = filter::Filter::New({c.entry}, false);
  if (c.want_error.empty()) {
    EXPECT_TRUE(f.ok()) << f.error().text();
  } else {
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().text(), c.want_error);
  }
}

// The value must already have the declared type: "5" is refused for int64 and 5 for string,
// without conversion. 5.0 passes as int64 since any JSON number will do. An empty key is allowed
// only for a whole-line entry. Regular expressions are compiled at this stage, so "a(b" fails here
// and not on the first line. The unknown type "float" is accepted, although it matches nothing
// later.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterBuild,
    ::testing::Values(
        BuildCase{Entry("", "x"), "filter: config.key and config.is_whole can not all be empty"},
        BuildCase{Entry("", "x", "", true), ""},
        BuildCase{Entry("k", nullptr), "filter: config.value can not be empty"},
        BuildCase{Entry("k", 5), "incorrect type of filter configuration, key[k], require[string] given[5]"},
        BuildCase{Entry("k", 5.5, "regex"),
                  "incorrect type of filter configuration, key[k], require[string] given[5.5]"},
        BuildCase{Entry("k", "5", "int64"), "incorrect type of filter configuration, key[k], require[int64] given[5]"},
        BuildCase{Entry("k", 5.0, "int64"), ""},
        BuildCase{Entry("k", 5, "int64"), ""},
        BuildCase{Entry("k", "true", "boolean"),
                  "incorrect type of filter configuration, key[k], require[bool] given[true]"},
        BuildCase{Entry("k", true, "boolean"), ""},
        BuildCase{Entry("k", "a(b", "regex"), "invalid regex of filter configuration, key[k], value[a(b]"},
        BuildCase{Entry("k", 1, "float"), ""}),
    [](const auto& info) {
      const auto& e = info.param.entry;
      // Keys and types repeat between rows, so the index goes into the name too.
      return ferrow::testing::CaseName(info.index, e.key + " " + e.type + " " + e.value.dump());
    });

TEST(FilterBuild, EmptyTypeMeansString) {
  auto f = filter::Filter::New({Entry("k", "v")}, false);
  ASSERT_TRUE(f.ok());
  // The default is written into the stored entry, so code reading entries() sees "string" and not
  // an empty type.
  EXPECT_EQ((*f)->entries().at(0).type, "string");
}

// ---- matching ----

struct MatchCase {
  std::vector<configurations::Filter> entries;
  std::string line;
  // The message names the entry that matched, with the value as the filter stores it: 5.9 for
  // int64 would appear as 5.
  std::string want_black;  // black list: "" = passes, else the rejection
  bool white_passes;       // white list: passes?
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.line; }

class FilterMatch : public ::testing::TestWithParam<MatchCase> {};

// Both filters handle the same line object, one after the other. That is valid only because
// neither changes it, which the last check confirms.
TEST_P(FilterMatch, BlackAndWhiteLists) {
  const auto& c = GetParam();
  auto black = filter::Filter::New(c.entries, false);
  auto white = filter::Filter::New(c.entries, true);
  ASSERT_TRUE(black.ok() && white.ok());
  auto line = FileLine(c.line);
  Status b = (*black)->Handle(line);
  if (c.want_black.empty()) {
    EXPECT_TRUE(b.ok()) << c.line << ": " << b.error().text();
  } else {
    ASSERT_FALSE(b.ok()) << c.line;
    EXPECT_EQ(b.error().text(), c.want_black);
  }
  Status w = (*white)->Handle(line);
  EXPECT_EQ(w.ok(), c.white_passes) << c.line;
  // The white-list message is the same for every refusal, since there is no matching entry to
  // name.
  if (!w.ok()) {
    EXPECT_EQ(w.error().text(), "filter user white, filtered");
  }
  EXPECT_EQ(line.content(), c.line) << "the filter never changes a line";
}

const std::string kLogin = "filter: match key[#event_name], string-value[login], filtered";

// Strings compare with the field's text: 1.50 keeps its zero, null is "" but a missing key matches
// nothing, and objects are written compactly. int64 cuts towards zero, so -5.9 and -5.2 both
// become -5; "abc" counts as 0 and true as 1. 1e30 and -1e30 are both out of range and end at the
// same minimum. 9007199254740993.0 is no exact double and becomes ...992. As boolean, "1" and 2
// are true and "no" is false. In the last row the first entry fails, so the second names the
// message, though the third would match too.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterMatch,
    ::testing::Values(
        // string
        MatchCase{{Entry("#event_name", "login")}, R"({"#event_name":"login"})", kLogin, true},
        MatchCase{{Entry("#event_name", "login")}, R"({"#event_name":"logout"})", "", false},
        MatchCase{{Entry("#event_name", "login")}, R"({"#distinct_id":"u"})", "", false},
        MatchCase{{Entry("#event_name", "log")}, R"({"#event_name":"login"})", "", false},
        MatchCase{{Entry("#event_name", "lo\"g")}, R"({"#event_name":"lo\"g"})",
                  "filter: match key[#event_name], string-value[lo\"g], filtered", true},
        MatchCase{{Entry("n", "5")}, R"({"n":5})", "filter: match key[n], string-value[5], filtered", true},
        MatchCase{{Entry("n", "1.50")}, R"({"n":1.50})", "filter: match key[n], string-value[1.50], filtered", true},
        MatchCase{{Entry("b", "true")}, R"({"b":true})", "filter: match key[b], string-value[true], filtered", true},
        MatchCase{{Entry("z", "")}, R"({"z":null})", "filter: match key[z], string-value[], filtered", true},
        MatchCase{{Entry("o", R"({"a":1})")}, R"({"o":{ "a" : 1 }})",
                  R"(filter: match key[o], string-value[{"a":1}], filtered)", true},
        // dotted paths, escaped dots and array indexes
        MatchCase{{Entry("properties.level", "error")}, R"({"properties":{"level":"error"}})",
                  "filter: match key[properties.level], string-value[error], filtered", true},
        MatchCase{{Entry("properties.level", "error")}, R"({"level":"error","properties":{}})", "", false},
        MatchCase{{Entry("properties.level", "error")}, R"({"properties":"level"})", "", false},
        MatchCase{{Entry("a.b.c", "x")}, R"({"a":{"b":{"c":"x"}}})",
                  "filter: match key[a.b.c], string-value[x], filtered", true},
        MatchCase{{Entry(R"(a\.b)", "x")}, R"({"a.b":"x","a":{"b":"y"}})",
                  R"(filter: match key[a\.b], string-value[x], filtered)", true},
        MatchCase{{Entry("tags.1", "b")}, R"({"tags":["a","b"]})",
                  "filter: match key[tags.1], string-value[b], filtered", true},
        // regex: a match anywhere in the text
        MatchCase{{Entry("s", "^a", "regex")}, R"({"s":"abc"})", "filter: match key[s], string-value[^a], filtered",
                  true},
        MatchCase{{Entry("s", "^a", "regex")}, R"({"s":"cab"})", "", false},
        MatchCase{{Entry("s", "b", "regex")}, R"({"s":"cab"})", "filter: match key[s], string-value[b], filtered",
                  true},
        MatchCase{{Entry("n", "^12", "regex")}, R"({"n":123})", "filter: match key[n], string-value[^12], filtered",
                  true},
        // int64: integer part
        MatchCase{{Entry("n", 5.0, "int64")}, R"({"n":5})", "filter: match key[n], int64-value[5], filtered", true},
        MatchCase{{Entry("n", 5.0, "int64")}, R"({"n":5.7})", "filter: match key[n], int64-value[5], filtered", true},
        MatchCase{{Entry("n", 5.9, "int64")}, R"({"n":-5.7})", "", false},
        MatchCase{{Entry("n", -5.9, "int64")}, R"({"n":-5.2})", "filter: match key[n], int64-value[-5], filtered",
                  true},
        MatchCase{{Entry("n", 5, "int64")}, R"({"n":"5"})", "filter: match key[n], int64-value[5], filtered", true},
        MatchCase{{Entry("n", 1, "int64")}, R"({"n":true})", "filter: match key[n], int64-value[1], filtered", true},
        MatchCase{{Entry("n", 0, "int64")}, R"({"n":"abc"})", "filter: match key[n], int64-value[0], filtered", true},
        MatchCase{{Entry("n", 1e30, "int64")}, R"({"n":-1e30})",
                  "filter: match key[n], int64-value[-9223372036854775808], filtered", true},
        MatchCase{{Entry("n", 9007199254740993.0, "int64")}, R"({"n":9007199254740992})",
                  "filter: match key[n], int64-value[9007199254740992], filtered", true},
        // boolean
        MatchCase{{Entry("b", true, "boolean")}, R"({"b":true})", "filter: match key[b], boolean-value[true], filtered",
                  true},
        MatchCase{{Entry("b", true, "boolean")}, R"({"b":false})", "", false},
        MatchCase{{Entry("b", true, "boolean")}, R"({"b":"1"})", "filter: match key[b], boolean-value[true], filtered",
                  true},
        MatchCase{{Entry("b", true, "boolean")}, R"({"b":2})", "filter: match key[b], boolean-value[true], filtered",
                  true},
        MatchCase{{Entry("b", false, "boolean")}, R"({"b":"no"})",
                  "filter: match key[b], boolean-value[false], filtered", true},
        // whole line
        MatchCase{{Entry("", "\"x\":1", "regex", true)}, R"({"a":{"x":1}})",
                  R"(filter: match key[], string-value["x":1], filtered)", true},
        // an unknown type never matches
        MatchCase{{Entry("n", 1, "float")}, R"({"n":1})", "", false},
        // the first matching entry decides the message
        MatchCase{{Entry("a", "1"), Entry("b", "2"), Entry("a", "x", "regex")}, R"({"a":"x","b":"2"})",
                  "filter: match key[b], string-value[2], filtered", true}),
    [](const auto& info) {
      // Guards the access to the first entry, as a row may have none.
      const auto& c = info.param;
      return ferrow::testing::CaseName(info.index, (c.entries.empty() ? "" : c.entries[0].type) + " " + c.line);
    });

// With no entries a white list would otherwise refuse everything, as nothing can match. The text
// is not JSON, so an empty filter must let a line pass without needing to parse it.
TEST(FilterMatch, NoEntriesPassesEverythingWhiteOrNot) {
  for (bool white : {false, true}) {
    auto f = filter::Filter::New({}, white);
    ASSERT_TRUE(f.ok());
    auto line = FileLine("not even json");
    EXPECT_TRUE((*f)->Handle(line).ok());
  }
}

TEST(FilterPath, DottedPathsBecomePointers) {
  EXPECT_EQ(filter::PathToPointer("properties.level"), "/properties/level");
  // A backslash keeps the dot as part of the key: a\.b.c has two steps, "a.b" and "c". The
  // matching table uses this to tell the key "a.b" from b inside a.
  EXPECT_EQ(filter::PathToPointer(R"(a\.b.c)"), "/a.b/c");
  // JSON pointers use / as separator and ~ as escape character, so inside a key they are written
  // ~1 and ~0. The ~ has to be replaced first or in the same pass; otherwise the ~ of a fresh ~1
  // would be escaped again.
  EXPECT_EQ(filter::PathToPointer("a/b~c"), "/a~1b~0c");
}

}  // namespace
}  // namespace ferrow::middleware
