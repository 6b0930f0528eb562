#include "sqlsource/result_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/testing/bounded.h"
#include "sdk/backend/context_values.h"
#include "sqlsource/datasource.h"
#include "sqlsource/testing/test_util.h"

namespace vt::sqlsource {
namespace {

using namespace vt::sqltesting;
using sqlutil::ScanKind;
using sqlutil::ScanType;

std::shared_ptr<data::Frame> NumberFrame(std::string name, size_t rows) {
  auto f = std::make_shared<data::Frame>(std::move(name));
  f->AddField(data::NewField("n", std::nullopt, std::vector<int64_t>(rows, 7)));
  return f;
}

std::shared_ptr<data::FrameMeta> MetaWithSQL(size_t sql_bytes) {
  auto m = std::make_shared<data::FrameMeta>();
  m->executed_query_string = std::string(sql_bytes, 's');
  return m;
}

// What an answer holds besides its columns counts too: the executed SQL
// text, notices, the custom object, field labels and configs.
TEST(ResultCacheTest, TheSizeEstimateCountsMetadata) {
  constexpr size_t kMB = 1'000'000;
  const size_t bare = FramesBytes({NumberFrame("A", 10)});
  struct Case {
    const char* name;
    std::function<void(data::Frame&)> add;
    size_t at_least;  // more than the bare frame
  } cases[] = {
      {"executed SQL", [](data::Frame& f) { f.SetMeta(MetaWithSQL(10 * kMB)); }, 10 * kMB},
      {"custom meta",
       [](data::Frame& f) {
         f.SetMeta(std::make_shared<data::FrameMeta>());
         f.meta->custom = "[" + std::string(kMB, '1') + "]";
       },
       kMB},
      {"notices",
       [](data::Frame& f) {
         f.AppendNotices({data::Notice{data::NoticeSeverity::kWarning, std::string(kMB, 'n')}});
       },
       kMB},
      {"labels",
       [](data::Frame& f) {
         f.field(0).labels = data::Labels{{"host", std::string(kMB, 'h')}};
       },
       kMB},
      {"config",
       [](data::Frame& f) {
         data::FieldConfig c;
         c.description = std::string(kMB, 'd');
         f.field(0).SetConfig(c);
       },
       kMB},
  };
  for (const Case& c : cases) {
    auto f = NumberFrame("A", 10);
    c.add(*f);
    const size_t bytes = FramesBytes({f});
    EXPECT_GE(bytes, bare + c.at_least) << c.name;
    EXPECT_LT(bytes, bare + c.at_least + 4096) << c.name;
  }

  // A metadata object shared by several frames (a long series split into
  // many) is held once.
  auto meta = MetaWithSQL(kMB);
  data::Frames split;
  for (int i = 0; i < 4; ++i) split.push_back(NumberFrame("A", 10)->SetMeta(meta).Clone());
  const size_t four = FramesBytes(split);
  EXPECT_GE(four, 4 * bare + kMB);
  EXPECT_LT(four, 4 * bare + 2 * kMB);

  // So an answer with a 10 MB SQL text is more than a quarter of a 32 MB
  // bound, and is not kept.
  ResultCache cache(32 * kMB);
  auto big_sql = NumberFrame("A", 10);
  big_sql->SetMeta(MetaWithSQL(10 * kMB));
  cache.Put("k", {big_sql}, std::chrono::seconds(60), Clock::now());
  EXPECT_EQ(cache.Len(), 0u);
  EXPECT_EQ(cache.Bytes(), 0u);
}

TEST(ResultCacheTest, TheBoundIsSettledOnce) {
  ResultCache open(1000, /*settled=*/false);
  EXPECT_FALSE(open.Settled());
  EXPECT_EQ(open.SettleMaxBytes(5000), 5000u);
  EXPECT_EQ(open.SettleMaxBytes(10), 5000u);
  EXPECT_EQ(open.MaxBytes(), 5000u);
  // A cache built with its bound keeps it.
  ResultCache fixed(1000);
  EXPECT_EQ(fixed.SettleMaxBytes(10), 1000u);

  struct Case {
    const char* text;
    long long want;  // -1: error
  } cases[] = {{"0", 0}, {"1048576", 1048576}, {"", -1}, {"-1", -1}, {"64MiB", -1}, {" 5", -1}};
  for (const Case& c : cases) {
    Result<size_t> n = ResultCacheMaxBytesFromText(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(n.ok()) << c.text;
      EXPECT_EQ(n.error().Message(), Sprintf("invalid VT_SQL_RESULT_CACHE_MAX_BYTES %q: using "
                                             "67108864 bytes",
                                             c.text));
    } else {
      ASSERT_TRUE(n.ok()) << c.text;
      EXPECT_EQ(*n, static_cast<size_t>(c.want)) << c.text;
    }
  }
}

// Each request carries the host configuration of its tenant; the
// process-wide bound does not follow it.
TEST(ResultCacheTest, RequestsDoNotResetTheProcessWideBound) {
  ResultSet rs{{Col("n", "INT8", ScanType::Plain(ScanKind::kInt64), false)}, {}};
  for (int i = 0; i < 4; ++i) rs.rows.push_back({I(i)});
  auto driver = std::make_shared<testutil::MemDriver>(
      [rs](const std::string&, const sqlutil::Args&) { return Answer{{rs}}; });
  auto ds = SQLDatasource::New(driver);
  backend::DataSourceInstanceSettings settings;
  settings.UID = "uid1";
  settings.Name = "cached";
  settings.JSONData = R"({"resultCacheTTL":"60s"})";
  ASSERT_TRUE(ds->NewDatasource(Context(), settings).ok());
  auto run = [&](int64_t from_ms, const char* bound) {
    backend::QueryDataRequest req;
    backend::DataQuery q;
    q.RefID = "A";
    q.JSON = R"({"rawSql":"select n from t","format":"table"})";
    q.TimeRange.From = Time::FromUnixNanos(from_ms * 1'000'000);
    q.TimeRange.To = Time::FromUnixNanos((from_ms + 60'000) * 1'000'000);
    req.Queries = {q};
    Context ctx = backend::WithVantrelConfig(
        Context(), backend::VantrelCfg({{std::string(kResultCacheMaxBytesKey), bound}}));
    auto r = ds->QueryData(ctx, req);
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE((*r)->Responses["A"].Error);
  };
  run(0, "33554432");
  ResultCache& cache = ResultCache::Default();
  ASSERT_TRUE(cache.Settled());
  const size_t bound = cache.MaxBytes();  // 32 MiB unless an earlier test settled it
  run(1'000'000, "1");                    // a tenant whose host asks for a one-byte cache
  EXPECT_EQ(cache.MaxBytes(), bound);
  // Both answers are still kept.
  run(0, "1");
  run(1'000'000, "1");
  EXPECT_EQ(driver->db.queries, 2);
}

// Many callers whose deadlines and cancels land at one instant, each
// looking up, storing and (through the small bound) evicting answers of a
// few keys while others do, some storing after their caller has gone (a
// shared statement that finishes for nobody), some asking for another bound
// as a request of another tenant would. Every answer found is the one stored
// under its key, the bound stays what was settled first, the bytes stay
// within it and add up at the end.
TEST(ResultCacheStressTest, CallersEndingAtOneInstant) {
  constexpr int kCallers = 24;
  constexpr int kRounds = 5;
  constexpr int kKeys = 12;
  const size_t one = FramesBytes({NumberFrame("k0", 50)}) + 3;
  ResultCache cache(one * 6, /*settled=*/false);  // about six answers
  const size_t bound = cache.SettleMaxBytes(one * 6);
  std::atomic<int> wrong{0};
  std::atomic<int> over{0};
  std::atomic<int> moved{0};
  std::atomic<int> hits{0};
  vt::testing::RunBounded(std::chrono::seconds(60), [&] {
    for (int round = 0; round < kRounds; ++round) {
      const Clock::time_point at = Clock::now() + std::chrono::milliseconds(100);
      std::latch start(kCallers + 1);
      std::vector<std::thread> callers;
      std::vector<CancelFunc> cancels;
      for (int i = 0; i < kCallers; ++i) {
        auto [with_deadline, release] = Context::WithDeadline(Context(), at);
        auto [ctx, cancel] = Context::WithCancel(with_deadline);
        if (i % 2 == 0) cancels.push_back(cancel);
        callers.emplace_back([&, i, ctx = ctx, release = release] {
          // Whoever ends the context looks at the cache as it does.
          Context::Registration watch = ctx.OnCancel([&] { (void)cache.Len(); });
          start.arrive_and_wait();
          unsigned n = static_cast<unsigned>(i) * 7919u;
          auto put = [&](const std::string& key) {
            const size_t rows = 10 + n % 80;  // some answers need room made
            cache.Put(key, {NumberFrame(key, rows)}, std::chrono::milliseconds(50 + n % 100),
                      Clock::now());
            if (cache.Bytes() > cache.MaxBytes()) ++over;
          };
          while (!ctx.Done()) {
            n = n * 1103515245u + 12345u;
            const std::string key = "k" + std::to_string(n % kKeys);
            if (auto hit = cache.Get(key, Clock::now())) {
              ++hits;
              if (hit->size() != 1 || (*hit)[0]->name != key) ++wrong;
            } else {
              put(key);
            }
            if (n % 16 == 0 && cache.SettleMaxBytes(one * (1 + n % 40)) != bound) ++moved;
          }
          put("k" + std::to_string(i % kKeys));  // the statement ends after its caller
          release();
        });
      }
      start.arrive_and_wait();
      std::this_thread::sleep_until(at);
      for (auto& c : cancels) c();
      for (auto& t : callers) t.join();
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(moved.load(), 0);
  EXPECT_GT(hits.load(), 0);
  EXPECT_EQ(cache.MaxBytes(), bound);
  EXPECT_LE(cache.Bytes(), bound);
  // The bytes add up: once every entry has expired, storing one evicts the
  // rest and only its own bytes remain.
  const Clock::time_point later = Clock::now() + std::chrono::hours(1);
  for (int k = 0; k < kKeys; ++k) (void)cache.Get("k" + std::to_string(k), later);
  EXPECT_EQ(cache.Len(), 0u);
  EXPECT_EQ(cache.Bytes(), 0u);
}

}  // namespace
}  // namespace vt::sqlsource
