/*
 * Tests how middlewares are put together and run as a chain. RegisterAll makes them known, PipeFor
 * gives the ordered names for a data type, and Wrapper builds them from the source configuration
 * together with a sender callback. Handle then passes a line through in that order until one of
 * them returns an error, which becomes the result of the chain.
 */
#include "middleware/middleware.h"

#include <gtest/gtest.h>

#include "helpers.h"

namespace ferrow::middleware {
namespace {

using testing::FileLine;
using testing::SenderRecorder;
using testing::Source;

class Chain : public ::testing::Test {
 protected:
  void SetUp() override { RegisterAll(); }
};

TEST_F(Chain, PipeTableByDataType) {
  EXPECT_EQ(PipeFor("qv"), (std::vector<std::string>{"maxbytes", "qv", "filter"}));
  EXPECT_EQ(PipeFor("sensor"), (std::vector<std::string>{"maxbytes", "sensor", "filter"}));
  EXPECT_TRUE(PipeFor("csv").empty());
}

TEST_F(Chain, UnknownDataTypeFails) {
  // The empty sender callback is enough here, because building fails before a line is handled.
  auto chain = Wrapper(Source("csv"), {});
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().text(), "dataType [csv] not found");
}

TEST_F(Chain, MakerErrorNamesTheMiddleware) {
  auto cfg = Source();
  // The number 5 contradicts the type "string". The filter's own message is kept, with the name of
  // the middleware put in front.
  cfg.filters.push_back({"#event_name", 5, "string", false});
  auto chain = Wrapper(cfg, {});
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().text(),
            "'filter' middleware init failed: incorrect type of filter configuration, key[#event_name], "
            "require[string] given[5]");
}

TEST_F(Chain, FilterSeesTheRewrittenEventAndRejectionsStopTheChain) {
  auto cfg = Source();
  cfg.data_source_marker = "edge-1";
  // The input line has no such property, so a match in the filter proves that an earlier
  // middleware wrote the marker into the line first.
  cfg.filters.push_back({"properties.norvane_source_marker", "edge-1", "", false});
  SenderRecorder rec;
  auto chain = Wrapper(cfg, rec.Fn());
  ASSERT_TRUE(chain.ok()) << chain.error().text();
  EXPECT_EQ((*chain)->size(), 3u);

  auto line = FileLine(R"({"#distinct_id":"u1"})");
  Status s = (*chain)->Handle(line);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "filter: match key[properties.norvane_source_marker], string-value[edge-1], filtered");

  // A line the event check rejects never reaches the filter.
  auto bad = FileLine("{\"#distinct_id\":true}");
  Status b = (*chain)->Handle(bad);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text(), "invalid distinct id");
}

TEST_F(Chain, SensorChainPassesAndPicksTheSender) {
  auto cfg = Source("sensor");
  // As a white list the same entry lets matches through and rejects the rest: "buy" passes with
  // its distinct id given to the sender callback, "view" is refused.
  cfg.white_filter = true;
  cfg.filters.push_back({"event", "buy", "", false});
  SenderRecorder rec;
  auto chain = Wrapper(cfg, rec.Fn());
  ASSERT_TRUE(chain.ok()) << chain.error().text();
  auto buy = FileLine(R"({"distinct_id":"u9","event":"buy"})");
  ASSERT_TRUE((*chain)->Handle(buy).ok());
  EXPECT_EQ(rec.keys, std::vector<std::string>{"u9"});
  auto view = FileLine(R"({"distinct_id":"u9","event":"view"})");
  Status s = (*chain)->Handle(view);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "filter user white, filtered");
}

}  // namespace
}  // namespace ferrow::middleware
