// Reading the offset file the fast way (the records as this agent writes
// them) against the general JSON reading, and writing it in pieces.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "offset/heapoffset/offsets_map.h"
#include "offset/heapoffset/wrapper.h"
#include "offset/meta.h"
#include "offset/offset_file.h"
#include "testing/temp_dir.h"

namespace ferrow::offset {
namespace {

namespace fs = std::filesystem;

// A record in the written form, its members in order.
std::string Record(std::string_view offsets = R"({"Start":0,"End":10})", std::string_view latest = "10",
                   std::string_view fname = R"("/a.log")", std::string_view last_updated = R"("2024-05-01T10:20:30.5Z")",
                   std::string_view fingerprint = R"(,"Fingerprint":"10:00000000000000ff")") {
  // Doubled braces are literal ones to fmt. The arguments are pasted in as raw JSON text, so a
  // case can pass 1.5 or a quoted number as latest. The fingerprint brings its own leading comma,
  // so passing an empty text leaves that member out and the JSON stays valid.
  return fmt::format(R"({{"Offsets":[{}],"Latest":{},"CurrentMax":10,"Size":10,"Fname":{},"Inode":"1_2",)"
                     R"("LastUpdated":{}{}}})",
                     offsets, latest, fname, last_updated, fingerprint);
}

// What each member reads as, decoded the general way (a JSON tree per
// member) or, when the fast reader takes the text, its way: the record's
// JSON form again, or the decoding error.
std::vector<std::string> Decoded(std::string_view object, bool fast, bool* taken = nullptr) {
  std::vector<std::string> out;
  // Both readers report through this function, so their lists can be compared directly, including
  // the order of records and names that occur twice.
  auto add = [&](std::string_view key, ferrow::Result<std::unique_ptr<heapoffset::Wrapper>> w) {
    std::string text = std::string(key) + " -> ";
    if (w) {
      (*w)->AppendJSON(text);
    } else {
      // An error becomes an entry like a record does, because the two readers have to agree on
      // what fails as well as on what decodes.
      text += "error: " + w.error().text();
    }
    out.push_back(std::move(text));
  };
  if (fast) {
    // The return value tells whether the text as a whole has the written form, not whether its
    // records decoded.
    const bool ok = ForEachWrittenRecord(object, [&](const WrittenRecord& r) {
      add(r.key, heapoffset::Wrapper::DecodeWritten(r));
    });
    if (taken) *taken = ok;
    return out;
  }
  Status st = ForEachMember(object, [&](const std::string& key, const nlohmann::json& v) {
    add(key, heapoffset::Wrapper::Decode(v));
  });
  // The extra entry keeps a broken text from comparing equal to a complete one with the same
  // records.
  if (!st) out.push_back("damaged");
  return out;
}

TEST(WrittenRecords, ReadAsTheGeneralReaderReadsThem) {
  struct Case {
    const char* name;
    std::string object;
    bool fast;  // the fast reader takes it
  };
  // A plain valid record, so that in the cases using it the surrounding text or the key decides
  // the outcome.
  const std::string a = Record();
  const Case cases[] = {
      {"empty", "{}", true},
      {"one", "{\"/a.log\":" + a + "}", true},
      {"several, a name twice", "{\"/a.log\":" + a + ",\"/b.log\":" + a + ",\"/a.log\":" + Record("", "0") + "}",
       true},
      {"ranges and extreme numbers",
       "{\"/a.log\":" +
           Record(R"({"Start":-0,"End":5},{"Start":-9223372036854775808,"End":9223372036854775807})",
                  "-9223372036854775808") +
           "}",
       true},
      {"escapes", "{\"\\\"q\\\\b\\/s\\b\\f\\n\\r\\t\\u00e9\\u0000\\ud83d\\ude00\":" + Record("", "1", R"("x\"\u20ac\n")") +
                      "}",
       true},
      {"raw UTF-8", "{\"/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80.log\":" + Record("", "1", "\"\xef\xbf\xbd\"") + "}", true},
      {"no fingerprint, a bad one", "{\"/a\":" + Record("", "1", R"("/a")", R"("2024-05-01T10:20:30Z")", "") +
                                        ",\"/b\":" + Record("", "1", R"("/b")", R"("2024-05-01T10:20:30Z")",
                                                            R"(,"Fingerprint":"nonsense")") +
                                        "}",
       true},
      {"a time that does not parse", "{\"/a\":" + Record("", "1", R"("/a")", R"("yesterday")") + "}", true},
      // Anything else is read the general way.
      {"white space", "{ \"/a.log\":" + a + "}", false},
      {"members in another order", R"({"/a":{"Latest":1,"Offsets":[]}})", false},
      {"another member", "{\"/a.log\":" + Record().insert(1, R"("X":1,)") + "}", false},
      {"a fraction", "{\"/a.log\":" + Record("", "1.5") + "}", false},
      {"an exponent", "{\"/a.log\":" + Record("", "1e3") + "}", false},
      {"beyond int64", "{\"/a.log\":" + Record("", "9223372036854775808") + "}", false},
      {"beyond uint64", "{\"/a.log\":" + Record("", "99999999999999999999") + "}", false},
      {"a leading zero", "{\"/a.log\":" + Record("", "01") + "}", false},
      {"a string for a number", "{\"/a.log\":" + Record("", "\"1\"") + "}", false},
      {"a lone surrogate", "{\"\\udc00\":" + a + "}", false},
      {"a surrogate without its pair", "{\"\\ud83dx\":" + a + "}", false},
      {"invalid UTF-8", "{\"\xc0\xaf\":" + a + "}", false},
      {"an encoded surrogate", "{\"\xed\xa0\x80\":" + a + "}", false},
      {"a control character", "{\"a\tb\":" + a + "}", false},
      {"an unknown escape", "{\"\\x\":" + a + "}", false},
      {"cut short", "{\"/a.log\":" + a + ",\"/b.log\":" + a.substr(0, 30), false},
      {"a second object", "{\"/a.log\":" + a + "}{}", false},
      {"not an object", "[" + a + "]", false},
  };
  // A text is fast only if it keeps the written form throughout. Valid JSON such as a blank after
  // the brace or a Latest of 1e3 goes to the general reader, while odd content in the right form,
  // such as the time "yesterday", is still taken. For Latest the lower int64 limit is taken, and
  // one above the upper limit is not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool taken = false;
    const std::vector<std::string> fast = Decoded(c.object, true, &taken);
    EXPECT_EQ(taken, c.fast) << c.object;
    if (taken) {
      EXPECT_EQ(fast, Decoded(c.object, false)) << c.object;
    } else {
      // The text cut short begins with a complete record, and even that one must be held back: a
      // caller that turns to the general reader afterwards would otherwise receive it twice.
      EXPECT_TRUE(fast.empty()) << "nothing handed over from a text it does not take";
    }

    // Every reader of the file: the text with a blank before its end is read
    // the general way, to the same values.
    const std::string file = c.object + "\ninode\n";
    const std::string general = c.object + " \ninode\n";
    for (const char* type : {"fname", "inode"}) {
      bool damaged = false, general_damaged = false;
      EXPECT_EQ(ParseLatestMap(file, type, &damaged), ParseLatestMap(general, type, &general_damaged)) << type;
      EXPECT_EQ(damaged, general_damaged) << type;
    }
    testing::TempDir dir;
    // Loading a tracker and encoding it again compares the state it rebuilt, which reaches further
    // than the latest map checked above.
    auto restore = [&](const std::string& text) {
      dir.Write("offset.json", text);
      heapoffset::Settings settings;
      settings.journal = false;
      return heapoffset::LoadOffsetsFromFile("app", (dir / "offset.json").string(), (dir / "file.sent").string(),
                                             "inode", 1, nullptr, settings)
          ->EncodeOffsetFile();
    };
    EXPECT_EQ(restore(file), restore(general));
  }
}

TEST(WrittenRecords, WhatTheTrackerWritesIsReadTheFastWay) {
  testing::TempDir dir;
  heapoffset::Settings settings;
  settings.journal = false;
  heapoffset::OffsetsMap m("app", (dir / "offset.json").string(), (dir / "file.sent").string(), "fname", 1, settings);
  // Enough records for several pieces of the written file.
  for (int i = 0; i < 3000; ++i) {
    // The name holds quotes, a backslash, a tab and a byte that is not valid UTF-8. The fast
    // reader refuses raw control characters and invalid UTF-8, so the writer has to escape or
    // replace them for the check below to hold.
    const std::string path = fmt::format("/logs/\"odd\"\\{}\t\xff\xc3\xa9.log", i);
    // Binding first gives the ranges a record to go to, although the test creates no file at this
    // path.
    const IndexKey key = m.Bind(path, path, fmt::format("1_{}", i), {}, 100, false);
    m.SetReadPosition(key, 10);
    std::vector<Offset> ranges(2);
    ranges[0].Name = ranges[1].Name = key;
    // The two ranges leave a gap up to i = 39 and touch or overlap from 40 on. For 0 they are 0 to
    // 10 and 50 to 60; for 40 they are 0 to 50 and 50 to 100. The file therefore gets records with
    // one range as well as with two.
    ranges[0].End = 10 + i;
    ranges[1].Start = 50;
    ranges[1].End = 60 + i;
    m.UpdateOffsetRecords(ranges);
  }
  m.ExportOffsetsMap();
  const std::string written = testing::TempDir::Read(dir / "offset.json");
  // Guards the test itself: with a smaller file no boundary between pieces would be crossed.
  EXPECT_GT(written.size(), size_t{2} * heapoffset::OffsetsMap::kExportPiece);
  // The pieces joined together must equal the encoding made in one go, so no byte is lost or
  // doubled at a boundary.
  EXPECT_EQ(written, m.EncodeOffsetFile());
  size_t members = 0;
  // The callback has nothing to do, since the number of records comes back through members.
  EXPECT_TRUE(ForEachWrittenRecord(SplitOffsetFile(written).object, [](const WrittenRecord&) {}, &members));
  EXPECT_EQ(members, 3000u);
  EXPECT_FALSE(fs::exists(dir / "offset.json.tmp"));
}

TEST(OffsetFileWriter, PiecesReplaceTheFileOnlyWhenFinished) {
  testing::TempDir dir;
  const std::string path = (dir / "offset.json").string();
  ASSERT_TRUE(WriteOffsetFile(path, "{}\nfname\n", 100));
  {
    // The inner block ends this writer's life without Finish, and its destructor has to drop the
    // temporary file.
    OffsetFileWriter w(path, 100);
    w.Append("{\"a\":");
    w.Append("1}\nfname\n");
    // The size counts appended bytes before anything is finished: 5 from the first piece and 9
    // from the second.
    EXPECT_EQ(w.size(), 14);
  }
  EXPECT_EQ(testing::TempDir::Read(path), "{}\nfname\n") << "abandoned: the old file stays";
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  {
    // The same 14 bytes against a limit of 10: the first piece fits, the second goes over, and the
    // failure is reported by Finish.
    OffsetFileWriter w(path, 10);
    w.Append("{\"a\":");
    w.Append("1}\nfname\n");
    EXPECT_FALSE(w.Finish()) << "larger than the limit";
  }
  // A failed Finish leaves the old file as it was, just like an abandoned writer.
  EXPECT_EQ(testing::TempDir::Read(path), "{}\nfname\n");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // Neither earlier writer may leave anything behind that stops a new one on the same path.
  OffsetFileWriter w(path, 100);
  w.Append("{\"a\":");
  w.Append("1}\nfname\n");
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ(testing::TempDir::Read(path), "{\"a\":1}\nfname\n");
  EXPECT_FALSE(NewestRotationCopy(path).empty()) << "the file it replaced is kept";
}

}  // namespace
}  // namespace ferrow::offset
