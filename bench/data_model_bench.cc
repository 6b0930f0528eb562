// Row appends to typical fields and the long-to-wide conversion.
#include <benchmark/benchmark.h>

#include <string>

#include "sdk/data/frame.h"
#include "sdk/data/timeseries.h"

namespace vt::data {
namespace {

constexpr int64_t kRows = 1 << 20;

void BM_AppendInt64(benchmark::State& state) {
  PlainVector<int64_t> v;
  for (auto _ : state) {
    v.Clear();  // keeps the capacity: measures appends, not page faults
    for (int64_t i = 0; i < kRows; ++i) v.Append(i);
    benchmark::DoNotOptimize(v.values().data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_AppendInt64);

// The same with a fresh vector per iteration: includes growth and the
// kernel's page faults for the new memory.
void BM_AppendInt64Fresh(benchmark::State& state) {
  for (auto _ : state) {
    PlainVector<int64_t> v;
    for (int64_t i = 0; i < kRows; ++i) v.Append(i);
    benchmark::DoNotOptimize(v.values().data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_AppendInt64Fresh);

void BM_AppendFloat64(benchmark::State& state) {
  PlainVector<double> v;
  for (auto _ : state) {
    v.Clear();  // keeps the capacity: measures appends, not page faults
    for (int64_t i = 0; i < kRows; ++i) v.Append(static_cast<double>(i) * 0.5);
    benchmark::DoNotOptimize(v.values().data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_AppendFloat64);

void BM_AppendNullableFloat64(benchmark::State& state) {
  NullableVector<double> v;
  for (auto _ : state) {
    v.Clear();  // keeps the capacity: measures appends, not page faults
    for (int64_t i = 0; i < kRows; ++i) {
      if (i % 8 == 0) {
        v.AppendNull();
      } else {
        v.Append(static_cast<double>(i));
      }
    }
    benchmark::DoNotOptimize(v.values().data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_AppendNullableFloat64);

void BM_AppendTime(benchmark::State& state) {
  PlainVector<Time> v;
  for (auto _ : state) {
    v.Clear();  // keeps the capacity: measures appends, not page faults
    for (int64_t i = 0; i < kRows; ++i) v.Append(Time::FromUnixNanos(i * 1'000'000));
    benchmark::DoNotOptimize(v.values().data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_AppendTime);

void BM_AppendString(benchmark::State& state) {
  const std::string text = "host-0001.eu-west-1";
  PlainVector<std::string> v;
  for (auto _ : state) {
    v.Clear();  // keeps the capacity: measures appends, not page faults
    for (int64_t i = 0; i < kRows; ++i) v.Append(text);
    benchmark::DoNotOptimize(v.values().data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_AppendString);

// The boxed path, for comparison: one row of (time, *float64, string) per
// AppendRow through the Value interface.
void BM_AppendRowBoxed(benchmark::State& state) {
  const int64_t rows = kRows / 4;
  for (auto _ : state) {
    auto f = NewFrame("", NewFieldFromFieldType(FieldType::kTime, 0),
                      NewFieldFromFieldType(FieldType::kNullableFloat64, 0),
                      NewFieldFromFieldType(FieldType::kString, 0));
    for (int64_t i = 0; i < rows; ++i) {
      f->AppendRow(Time::FromUnixNanos(i), std::optional<double>(1.5), std::string("a"));
    }
    benchmark::DoNotOptimize(f.get());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_AppendRowBoxed);

// 1M long rows: 10 series ("host" factor) per timestamp, one float64 value.
void BM_LongToWide(benchmark::State& state) {
  constexpr int64_t kSeries = 10;
  auto f = NewFrame("", NewFieldFromFieldType(FieldType::kTime, 0),
                    NewFieldFromFieldType(FieldType::kString, 0),
                    NewFieldFromFieldType(FieldType::kFloat64, 0));
  f->fields[0]->name = "time";
  f->fields[1]->name = "host";
  f->fields[2]->name = "value";
  auto& t = f->fields[0]->Typed<Time>();
  auto& h = f->fields[1]->Typed<std::string>();
  auto& v = f->fields[2]->Typed<double>();
  std::string hosts[kSeries];
  for (int64_t s = 0; s < kSeries; ++s) hosts[s] = "host-" + std::to_string(s);
  for (int64_t i = 0; i < kRows; ++i) {
    t.Append(Time::FromUnixNanos((i / kSeries) * 1'000'000'000));
    h.Append(hosts[i % kSeries]);
    v.Append(static_cast<double>(i));
  }
  FillMissing fill{FillMode::kNull, 0};
  const FillMissing* fill_ptr = state.range(0) ? &fill : nullptr;
  for (auto _ : state) {
    auto wide = LongToWide(*f, fill_ptr);
    if (!wide.ok()) state.SkipWithError(wide.error().Message().c_str());
    benchmark::DoNotOptimize(wide);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_LongToWide)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vt::data
