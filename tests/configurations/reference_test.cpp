// docs/configuration.md against the configuration record: every key the
// codec knows is documented with its type, nothing stale is documented, the
// documented defaults are what a load gives, and the complete example loads
// the same in JSON, TOML and YAML.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "configurations/ferrow_config.h"
#include "testing/temp_dir.h"

namespace ferrow::configurations {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Comes from a compile-time macro, so the docs and packaging files are found whatever directory
// the test runs in.
const fs::path kSource = FERROW_SOURCE_DIR;
constexpr int64_t kDaemonPort = 26123;

// The cells are kept as trimmed Markdown with their backticks still in place, so readers of a row
// strip or search for them. The line number counts from 1 and serves the failure messages.
struct DocRow {
  std::string type;
  std::string default_;
  std::string meaning;
  int line = 0;
};

// Strips spaces only, not tabs. For "  a b ", b is 2 and e is 4, so three characters, "a b", are
// kept; an all-space or empty string gives "".
std::string Trim(std::string s) {
  const auto b = s.find_first_not_of(' ');
  const auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Cells of a table row; "\|" stays inside its cell.
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cur;
  // Starting at 1 skips the leading pipe and keeps row[i - 1] in range. A cell is stored only when
  // its closing pipe is met, so text after the last pipe is dropped: "| a\|b | c |" gives "a\|b"
  // and "c", with the backslash kept.
  for (size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '|' && row[i - 1] != '\\') {
      cells.push_back(Trim(cur));
      cur.clear();
    } else {
      cur += row[i];
    }
  }
  return cells;
}

// Rows of the key tables: a first cell that is one key path in backticks.
std::map<std::string, DocRow> DocumentedKeys(const std::string& doc, std::vector<std::string>& duplicates) {
  std::map<std::string, DocRow> rows;
  std::istringstream in(doc);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (!line.starts_with("| `")) continue;
    auto cells = Cells(line);
    // Two backticks around at least one character make the minimum of 3.
    if (cells.size() < 4 || cells[0].size() < 3 || cells[0].back() != '`') continue;
    const std::string path = cells[0].substr(1, cells[0].size() - 2);
    // Must come before the assignment below, which replaces the earlier row; the last row for a
    // path wins.
    if (rows.contains(path)) duplicates.push_back(path);
    rows[path] = DocRow{cells[1], cells[2], cells[3], n};
  }
  return rows;
}

// The value at a documented path ("datasource[].filters[].key": first entries).
const json* At(const json& tree, const std::string& path) {
  // Walks down the tree without copying, so the result points into the caller's tree and is valid
  // only as long as that is. For "datasource[].key" it enters "datasource", takes element 0, then
  // enters "key". A missing key or an empty list gives nullptr, while a key holding JSON null
  // gives a valid pointer.
  const json* cur = &tree;
  std::istringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '.')) {
    const bool list = part.ends_with("[]");
    if (list) part.resize(part.size() - 2);
    // The const operator[] below must not be used with an absent key, so presence is checked
    // first.
    if (!cur->is_object() || !cur->contains(part)) return nullptr;
    cur = &(*cur)[part];
    if (list) {
      if (!cur->is_array() || cur->empty()) return nullptr;
      cur = &(*cur)[0];
    }
  }
  return cur;
}

// Each call uses a fresh store, so loads do not affect each other. A parse error is recorded
// without stopping the test, as fatal assertions need a void function, and callers then get an
// empty object they must be ready for.
json Load(const fs::path& file) {
  SettingsStore store;
  RegisterFileDefaults(store, kDaemonPort);
  auto cfg = ParseConfigsFromFile(store, file.string());
  if (!cfg.ok()) {
    ADD_FAILURE() << file << ": " << cfg.error().message;
    return json::object();
  }
  return EncodeRecord(*cfg);
}

// GoogleTest builds a new fixture for each test, so the document is read and parsed again every
// time and files written by one test are not shared with another.
class ReferenceTest : public ::testing::Test {
 protected:
  ReferenceTest() : doc_(ferrow::testing::TempDir::Read(kSource / "docs/configuration.md")) {
    rows_ = DocumentedKeys(doc_, duplicates_);
    for (const auto& k : ListKeys()) keys_[k.path] = k.type;
  }

  fs::path Write(const std::string& name, const std::string& text) { return dir_.Write(name, text); }

  std::string doc_;
  std::map<std::string, DocRow> rows_;
  std::vector<std::string> duplicates_;
  std::map<std::string, std::string> keys_;
  ferrow::testing::TempDir dir_;
};

TEST_F(ReferenceTest, EveryKeyIsDocumentedOnceWithItsTypeAndSpellings) {
  // Guards against a nearly empty key list, with which the loop below would pass while checking
  // little.
  ASSERT_GT(keys_.size(), 100u);
  std::string missing;
  for (const auto& k : ListKeys()) {
    auto row = rows_.find(k.path);
    if (row == rows_.end()) {
      // Gathered into one string so that a single failure prints all absent rows, ready to fill
      // in.
      missing += "| `" + k.path + "` | " + k.type + " | | |\n";
    } else {
      EXPECT_EQ(row->second.type, k.type) << "docs/configuration.md:" << row->second.line << " `" << k.path << "`";
      if (!k.alias.empty()) {
        // The backticks are part of the search, so the alias does not match inside a longer word.
        EXPECT_NE(row->second.meaning.find("`" + k.alias + "`"), std::string::npos)
            << "docs/configuration.md:" << row->second.line << " does not name the other spelling `" << k.alias << "`";
      }
    }
  }
  EXPECT_EQ(missing, "") << "keys of the record missing from docs/configuration.md; add these rows:\n" << missing;
  for (const auto& [path, row] : rows_) {
    EXPECT_TRUE(keys_.contains(path)) << "docs/configuration.md:" << row.line << " documents `" << path
                                      << "`, which the record does not have";
  }
  EXPECT_TRUE(duplicates_.empty()) << "documented more than once: " << ::testing::PrintToString(duplicates_);
}

// A default written as a backticked value must be what loading a file that
// does not give the key yields. The first file gives nothing but the receiver
// and one data source; keys of tables and lists it leaves out are looked up
// in the second, which gives each of them empty.
TEST_F(ReferenceTest, DocumentedDefaultsAreWhatALoadGives) {
  const json minimal = Load(Write("minimal.json", R"({
    "push_url": "http://127.0.0.1:8991",
    "datasource": [{}]
  })"));
  const json tables = Load(Write("tables.json", R"({
    "push_url": "http://127.0.0.1:8991",
    "monitor": {}, "app_pipe": {}, "servers": [{}],
    "datasource": [{"parser": {}, "filters": [{}], "custom_json_cfg": {"properties": [{}]}}]
  })"));

  int checked = 0;
  for (const auto& [path, row] : rows_) {
    // Defaults described in prose, or left blank, are not checked.
    if (!row.default_.starts_with('`')) continue;
    const auto end = row.default_.find('`', 1);
    ASSERT_NE(end, std::string::npos) << "docs/configuration.md:" << row.line;
    // Only the first backticked span counts, so "`true` on Linux" yields "true".
    const std::string literal = row.default_.substr(1, end - 1);
    // With exceptions off, bad input gives a discarded value. String defaults need their quotes
    // inside the backticks: "60s" with quotes parses, bare 60s does not.
    const json expected = json::parse(literal, nullptr, false);
    ASSERT_FALSE(expected.is_discarded())
        << "docs/configuration.md:" << row.line << ": the default of `" << path << "` is not a value: " << literal;
    // The minimal load takes precedence; the other is used only when the path cannot be reached
    // there.
    const json* got = At(minimal, path);
    if (!got) got = At(tables, path);
    ASSERT_NE(got, nullptr) << "`" << path << "` is missing from the loaded configuration";
    EXPECT_EQ(*got, expected) << "docs/configuration.md:" << row.line << ": default of `" << path << "`";
    ++checked;
  }
  // Keeps the test from passing with few rows compared, for instance if the table layout stops
  // being recognised.
  EXPECT_GT(checked, 80);
}

// The fenced json, toml and yaml blocks after "## Complete example".
std::map<std::string, std::string> Examples(const std::string& doc) {
  std::map<std::string, std::string> out;
  size_t pos = doc.find("## Complete example");
  while (pos != std::string::npos) {
    pos = doc.find("\n```", pos);
    if (pos == std::string::npos) break;
    // The 4 skips the newline and the three backticks, leaving pos + 4 at the language name.
    const size_t lang_end = doc.find('\n', pos + 4);
    const std::string lang = doc.substr(pos + 4, lang_end - pos - 4);
    const size_t close = doc.find("\n```", lang_end);
    if (lang.empty() || close == std::string::npos) break;
    // The length takes in the newline before the closing fence. With lang_end at 8 and close at
    // 11, the three characters from 9 to 11 are copied.
    out[lang] = doc.substr(lang_end + 1, close - lang_end);
    // Steps past the closing fence, which would otherwise be read as the next opening one.
    pos = close + 4;
  }
  return out;
}

TEST_F(ReferenceTest, CompleteExampleGivesOneConfigurationInEveryFormat) {
  const auto examples = Examples(doc_);
  ASSERT_EQ(examples.size(), 3u) << "expected a json, a toml and a yaml example";
  const json reference = Load(Write("daemon.json", examples.at("json")));
  // Load returns an empty object on failure; value() then supplies an empty array and the test
  // stops here, before the lookup below on a const object.
  ASSERT_EQ(reference.value("datasource", json::array()).size(), 2u);
  EXPECT_EQ(reference["http_compress"], "lz4");
  for (const char* format : {"toml", "yaml"}) {
    ASSERT_TRUE(examples.contains(format)) << format;
    const json loaded = Load(Write(std::string("daemon.") + format, examples.at(format)));
    EXPECT_EQ(loaded, reference) << format << " example differs from the json one:\n" << json::diff(reference, loaded);
  }
}

TEST_F(ReferenceTest, InstalledExampleLoadsAndCompresses) {
  const json loaded = Load(kSource / "packaging/daemon.json");
  // Also stops the test after a failed load, before element 0 is read.
  ASSERT_EQ(loaded.value("datasource", json::array()).size(), 1u);
  EXPECT_EQ(loaded["datasource"][0]["http_compress"], "lz4");
  EXPECT_EQ(loaded["datasource"][0]["http_timeout"], "60s");
}

}  // namespace
}  // namespace ferrow::configurations
