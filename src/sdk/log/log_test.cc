/*
 * Each test swaps in a sink that keeps records in memory, logs through real `Logger` objects and
 * compares the whole JSON line, so member order, escaping and the final newline are checked
 * together. The sink is process-wide state, so the fixture installs its own before a test and puts
 * the previous one back afterwards.
 */
#include "sdk/log/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <regex>
#include <thread>

#include "core/json.h"

namespace vt::log {
namespace {

// Takes the lock on each write because loggers on several threads share the sink. Tests read
// `records` without the lock, so they must first join the threads that log.
class CaptureSink : public Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> l(mu);
    records.emplace_back(record);
  }
  std::mutex mu;
  std::vector<std::string> records;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { prev_ = SetSink(sink_); }
  void TearDown() override { SetSink(prev_); }
  // The record without its timestamp member, for exact comparison.
  std::string Stripped(size_t i) {
    // The pattern also takes the comma after the member, which keeps the rest valid when another
    // member follows. Were the timestamp last, the comma before it would remain, so expected texts
    // need a later member such as "@warn" or "count".
    static const std::regex ts(R"("@timestamp":"[^"]*",?)");
    return std::regex_replace(sink_->records.at(i), ts, "");
  }
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<Sink> prev_;
};

TEST_F(LogTest, RecordMembersInNameOrder) {
  Logger().Info("Plugin Request Completed",
                {"status", "ok", "duration", std::chrono::milliseconds(250), "count", 3, "error",
                 Error::New("boom <x>"), "ratio", 0.5, "flag", true});
  ASSERT_EQ(sink_->records.size(), 1u);
  EXPECT_EQ(Stripped(0),
            R"({"@level":"info","@message":"Plugin Request Completed","count":3,)"
            R"("duration":"250ms","error":"boom \u003cx\u003e","flag":true,"ratio":0.5,)"
            R"("status":"ok"})"
            "\n");
}

TEST_F(LogTest, TimestampLayout) {
  Logger().Debug("m");
  std::regex layout(
      R"re(.*"@timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d)".*\n)re");
  EXPECT_TRUE(std::regex_match(sink_->records.at(0), layout)) << sink_->records.at(0);
}

// Upper-case letters sort before lower-case ones, so the extra key comes ahead of "a".
TEST_F(LogTest, OddListPutsLastValueUnderExtraKey) {
  Logger().Warn("m", {"a", 1, "b"});
  EXPECT_EQ(Stripped(0), R"({"@level":"warn","@message":"m","EXTRA_VALUE_AT_END":"b","a":1})"
                         "\n");
}

TEST_F(LogTest, UnserializableValueGivesWarningRecord) {
  Logger().Error("m", {"v", std::nan("")});
  EXPECT_EQ(Stripped(0), R"({"@level":"error","@message":"m",)"
                         R"("@warn":"logging contained values that don't serialize to json"})"
                         "\n");
}

TEST_F(LogTest, WithNamedAndContextualAttributes) {
  Context ctx = WithContextualAttributes(Context(), {"pluginId", "p1"});
  ctx = WithContextualAttributes(ctx, {"endpoint", "queryData"});
  Logger l = Logger().Named("sql").With({"dsUid", "u1"}).FromContext(ctx);
  l.Info("x", {"dsUid", "u2"});  // the call's value replaces the attribute
  EXPECT_EQ(Stripped(0), R"({"@level":"info","@message":"x","@module":"sql","dsUid":"u2",)"
                         R"("endpoint":"queryData","pluginId":"p1"})"
                         "\n");
  // Two calls with one pair each give four items, since keys and values are counted separately.
  EXPECT_EQ(ContextualAttributes(ctx).size(), 4u);
}

TEST_F(LogTest, LevelsFilterAndReport) {
  Logger l = Logger().WithLevel(Level::kWarn);
  l.Debug("no");
  l.Info("no");
  l.Warn("yes");
  EXPECT_EQ(sink_->records.size(), 1u);
  EXPECT_EQ(l.GetLevel(), Level::kWarn);
  EXPECT_EQ(Default().GetLevel(), Level::kDebug);
  // Level 6 lies above `kError` (5), so none of the reportable levels is enabled.
  EXPECT_EQ(Logger().WithLevel(static_cast<Level>(6)).GetLevel(), Level::kNoLevel);
}

TEST_F(LogTest, ConcurrentRecordsStayWhole) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Logger().Info("m", {"t", t, "i", i});
    });
  }
  for (auto& t : ts) t.join();
  // 4 threads times 200 records; a lost record changes the count, and a torn one fails to parse
  // below.
  ASSERT_EQ(sink_->records.size(), 800u);
  for (const auto& r : sink_->records) {
    EXPECT_TRUE(JsonDocument::Parse(r).ok()) << r;
  }
}

}  // namespace
}  // namespace vt::log
