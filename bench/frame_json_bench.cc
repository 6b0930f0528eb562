// Frame JSON encoding throughput (MB/s of JSON written).
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "sdk/data/json/frame_json.h"

namespace vt::data {
namespace {

constexpr size_t kRows = 200'000;

// A typical query result: time, a float series with nulls and a NaN now
// and then, an integer count and a short label.
std::shared_ptr<Frame> TypicalFrame() {
  std::vector<Time> t(kRows);
  std::vector<std::optional<double>> v(kRows);
  std::vector<int64_t> n(kRows);
  std::vector<std::string> s(kRows);
  for (size_t r = 0; r < kRows; ++r) {
    t[r] =
        Time::FromUnixNanos(1'700'000'000'000'000'000 + static_cast<int64_t>(r) * 15'000'000'123);
    if (r % 10 != 0) v[r] = r % 1000 == 1 ? std::nan("") : static_cast<double>(r) * 1.37;
    n[r] = static_cast<int64_t>(r * 13);
    s[r] = "host-" + std::to_string(r % 100);
  }
  return NewFrame("bench", NewField("time", std::nullopt, t),
                  NewField("value", Labels{{"host", "a"}}, v), NewField("count", std::nullopt, n),
                  NewField("host", std::nullopt, s));
}

void BM_FrameJSONEncode(benchmark::State& state) {
  static const auto frame = TypicalFrame();
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = MarshalJSON(*frame);
    if (!json.ok()) {
      state.SkipWithError(json.error().Message().c_str());
      return;
    }
    bytes = json->size();
    benchmark::DoNotOptimize(json->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FrameJSONEncode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vt::data
