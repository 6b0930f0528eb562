// FrameFromRows over an in-memory cursor: 1M rows x 6 columns (int32,
// int64, float64, bool, timestamp, string), every column nullable with
// some NULLs. Reports cells per second and heap bytes allocated per cell
// (counted by replacing the global allocation functions in this binary).
//
//   build/<dir>/bench/sqlsource_bench
//
// Each iteration builds a fresh ~75 MB frame. With glibc's defaults the
// large column arrays are fresh mmaps, so first-touch page faults are part
// of the figure; a process with a warm heap (as a long-running plugin has)
// is measured with
//   GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=2147483647
#include <benchmark/benchmark.h>

// GCC pairs our replaced operator new with the free() below and warns; the
// pairing is intended (both sides are replaced together).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "sqlsource/sqlutil/frame_from_rows.h"

namespace {

std::atomic<uint64_t> g_alloc_bytes{0};

}  // namespace

void* operator new(std::size_t n) {
  g_alloc_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vt::sqlutil {
namespace {

constexpr int64_t kRows = 1'000'000;
constexpr int kCols = 6;

// Column data prepared once; the cursor only hands out views.
struct Table {
  std::vector<int64_t> i32, i64;
  std::vector<double> f64;
  std::vector<uint8_t> b;
  std::vector<Time> ts;
  std::vector<std::string> s;
  std::vector<uint8_t> null;  // row % 10 == 3: every column NULL in that row
};

const Table& Data() {
  static const Table* t = [] {
    auto* t = new Table;
    t->i32.resize(kRows);
    t->i64.resize(kRows);
    t->f64.resize(kRows);
    t->b.resize(kRows);
    t->ts.resize(kRows);
    t->s.resize(kRows);
    t->null.resize(kRows);
    for (int64_t r = 0; r < kRows; ++r) {
      t->i32[r] = r % 100000;
      t->i64[r] = r * 1000003;
      t->f64[r] = r * 0.25;
      t->b[r] = r & 1;
      t->ts[r] = Time{1700000000000000000LL + r * 1000000000LL, 0};
      t->s[r] = "host-" + std::to_string(r % 1000);
      t->null[r] = r % 10 == 3;
    }
    return t;
  }();
  return *t;
}

class BenchRows final : public Rows {
 public:
  explicit BenchRows(const Table& t) : t_(t) {}
  Result<std::vector<std::string>> Columns() override {
    return std::vector<std::string>{"i32", "i64", "f64", "b", "ts", "s"};
  }
  Result<std::vector<ColumnType>> ColumnTypes() override {
    return std::vector<ColumnType>{
        {"i32", "INT4", true, ScanType::Plain(ScanKind::kInt32)},
        {"i64", "INT8", true, ScanType::Plain(ScanKind::kInt64)},
        {"f64", "FLOAT8", true, ScanType::Plain(ScanKind::kFloat64)},
        {"b", "BOOL", true, ScanType::Plain(ScanKind::kBool)},
        {"ts", "TIMESTAMP", true, ScanType::Plain(ScanKind::kTime)},
        {"s", "VARCHAR", true, ScanType::Plain(ScanKind::kString)},
    };
  }
  bool Next() override { return ++row_ < kRows; }
  Error Values(std::span<Cell> cells) override {
    const size_t r = static_cast<size_t>(row_);
    if (t_.null[r]) {
      for (Cell& c : cells) c = Cell::Null();
      return nullptr;
    }
    cells[0] = Cell::Int(t_.i32[r]);
    cells[1] = Cell::Int(t_.i64[r]);
    cells[2] = Cell::Float(t_.f64[r]);
    cells[3] = Cell::Bool(t_.b[r] != 0);
    cells[4] = Cell::Timestamp(t_.ts[r]);
    cells[5] = Cell::String(t_.s[r]);
    return nullptr;
  }
  bool NextResultSet() override { return false; }
  Error Err() override { return nullptr; }
  Error Close() override { return nullptr; }

 private:
  const Table& t_;
  int64_t row_ = -1;
};

void BM_FrameFromRows(benchmark::State& state) {
  const Table& t = Data();
  const int64_t capacity = state.range(0) ? kRows : 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    BenchRows rows(t);
    uint64_t before = g_alloc_bytes.load(std::memory_order_relaxed);
    auto frame = FrameFromRowsWithCapacity(rows, -1, capacity, {});
    bytes += g_alloc_bytes.load(std::memory_order_relaxed) - before;
    if (!frame.ok() || (*frame)->Rows() != static_cast<size_t>(kRows)) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(frame);
  }
  const double cells = static_cast<double>(state.iterations()) * kRows * kCols;
  state.counters["cells/s"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
  state.counters["alloc_bytes/cell"] = static_cast<double>(bytes) / cells;
}
BENCHMARK(BM_FrameFromRows)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("capacity_hint")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vt::sqlutil
