// Decoding of Data API result pages, side by side with its ceiling.
//
//   build/<dir>/bench/redshift_page_bench
//
// Pages of 1,000 rows x 6 mixed columns (int4, int8, float8, varchar,
// timestamp, bool) as the Data API sends them.
//   * BM_BareWalk: a bare simdjson On-Demand walk that parses each page and
//     touches every value with the typed getter its member names. The
//     ceiling of any decoder.
//   * BM_PageDecoder: the driver's page decoder on the same resident pages
//     (record decoding with type conversion into cells), no fetching.
//   * BM_DecodeToCells: the driver's cursor over the same pages (first page
//     fetch, page hand-over, record decoding with type conversion) into
//     the cells the SQL framework scans.
//   * BM_PagesToArrow: cursor -> frame (the SQL framework's FrameFromRows)
//     -> Arrow IPC file, on the same pages.
// All report cells/s.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "redshift/driver/rows.h"
#include "redshift/testing/fake_clients.h"
#include "redshift/testing/pages.h"
#include "sdk/data/arrow/marshal_arrow.h"
#include "sqlsource/sqlutil/frame_from_rows.h"

namespace vt::redshift {
namespace {

constexpr int64_t kPageRows = 1000;
constexpr int kPages = 20;

const std::vector<std::string>& Pages() {
  static const auto* pages = [] {
    auto* p = new std::vector<std::string>;
    for (int i = 0; i < kPages; ++i) {
      p->push_back(testing::MixedPage(i * kPageRows, kPageRows,
                                      i + 1 < kPages ? "t" + std::to_string(i + 1) : "",
                                      kPages * kPageRows));
    }
    return p;
  }();
  return *pages;
}

std::shared_ptr<testing::FakeDataClient> Client() {
  auto c = std::make_shared<testing::FakeDataClient>();
  for (int i = 0; i < kPages; ++i) c->pages[i == 0 ? "" : "t" + std::to_string(i)] = Pages()[i];
  return c;
}

void BM_BareWalk(benchmark::State& state) {
  namespace od = simdjson::ondemand;
  od::parser parser;
  // Padded copies, as the HTTP client delivers bodies.
  std::vector<std::string> bodies = Pages();
  for (std::string& b : bodies) b.reserve(b.size() + simdjson::SIMDJSON_PADDING);
  int64_t sum = 0;
  for (auto _ : state) {
    for (std::string& b : bodies) {
      od::document doc =
          parser.iterate(simdjson::padded_string_view(b.data(), b.size(), b.capacity()));
      for (auto record : doc["Records"].get_array()) {
        for (auto field : record.get_array()) {
          for (auto m : field.get_object()) {
            od::raw_json_string key = m.key();
            switch (key.raw()[0]) {
              case 'l':
                sum += int64_t(m.value().get_int64());
                break;
              case 'd':
                sum += static_cast<int64_t>(double(m.value().get_double()));
                break;
              case 's':
                sum += std::string_view(m.value().get_string()).size();
                break;
              case 'b':
                sum += bool(m.value().get_bool());
                break;
              case 'i':
                sum += bool(m.value().get_bool());
                break;
            }
          }
        }
      }
    }
  }
  benchmark::DoNotOptimize(sum);
  int64_t cells = state.iterations() * kPages * kPageRows * testing::kMixedColumns;
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_PageDecoder(benchmark::State& state) {
  std::vector<std::string> bodies = Pages();
  for (std::string& b : bodies) b.reserve(b.size() + simdjson::SIMDJSON_PADDING);
  driver::PageDecoder decoder;
  std::vector<sqlutil::Cell> cells(testing::kMixedColumns);
  int64_t sum = 0;
  for (auto _ : state) {
    for (std::string& b : bodies) {
      if (Error e = decoder.Open(std::move(b))) state.SkipWithError(e.Message().c_str());
      for (;;) {
        Result<bool> got = decoder.Next(cells);
        if (!got.ok()) state.SkipWithError(got.error().Message().c_str());
        if (!got.ok() || !*got) break;
        sum += cells[0].i;
      }
      b = decoder.TakeBody();
    }
  }
  benchmark::DoNotOptimize(sum);
  int64_t n = state.iterations() * kPages * kPageRows * testing::kMixedColumns;
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PageDecoder)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_DecodeToCells(benchmark::State& state) {
  auto client = Client();
  std::vector<sqlutil::Cell> cells(testing::kMixedColumns);
  int64_t sum = 0;
  for (auto _ : state) {
    auto rows = driver::Rows::Open(Context(), client, "q");
    if (!rows.ok()) state.SkipWithError(rows.error().Message().c_str());
    while ((*rows)->Next()) {
      (void)(*rows)->Values(cells);
      sum += cells[0].i;
    }
    if ((*rows)->Err()) state.SkipWithError((*rows)->Err().Message().c_str());
  }
  benchmark::DoNotOptimize(sum);
  int64_t n = state.iterations() * kPages * kPageRows * testing::kMixedColumns;
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeToCells)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_PagesToArrow(benchmark::State& state) {
  auto client = Client();
  size_t bytes = 0;
  for (auto _ : state) {
    auto rows = driver::Rows::Open(Context(), client, "q");
    auto frame = sqlutil::FrameFromRows(**rows, -1, {});
    if (!frame.ok()) state.SkipWithError(frame.error().Message().c_str());
    auto arrow = data::MarshalArrow(**frame);
    if (!arrow.ok()) state.SkipWithError(arrow.error().Message().c_str());
    bytes = arrow->size();
  }
  int64_t n = state.iterations() * kPages * kPageRows * testing::kMixedColumns;
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["arrow_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PagesToArrow)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
}  // namespace vt::redshift
