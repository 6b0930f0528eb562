// Peak resident memory of a large result read through the Redshift driver:
// 1,000,000 rows x 6 mixed columns in 1,000 pages, each page rendered only
// when the cursor asks for it (as from the network), decoded into the
// frame by the SQL framework's FrameFromRows. Reports the process's peak
// resident set beside the frame's bytes (its typed arrays, validity bytes
// and string heap) and the Arrow encoding's size.
//
//   build/<dir>/bench/redshift_memory_bench
//
// Run it alone: the peak resident set is the whole process's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "redshift/driver/rows.h"
#include "redshift/testing/fake_clients.h"
#include "redshift/testing/pages.h"
#include "sdk/data/arrow/marshal_arrow.h"
#include "sdk/data/value.h"
#include "sdk/data/vector.h"
#include "sqlsource/sqlutil/frame_from_rows.h"

namespace vt::redshift {
namespace {

constexpr int64_t kRows = 1'000'000;
constexpr int64_t kPageRows = 1000;

double PeakRssBytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) * 1024.0;
}

size_t FrameBytes(const data::Frame& frame) {
  size_t total = 0;
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    const data::Field& f = frame.field(i);
    data::FieldType ft = f.Type();
    bool nullable = data::IsNullable(ft);
    data::VisitElementType(ft, [&]<class E>(std::type_identity<E>) {
      using S = data::StorageOf<E>;
      size_t n = f.Len();
      total += n * sizeof(S) + (nullable ? n : 0);
      if constexpr (std::is_same_v<E, std::string>) {
        const auto& vals = nullable
                               ? static_cast<const data::NullableVector<E>*>(f.vector())->values()
                               : static_cast<const data::PlainVector<E>*>(f.vector())->values();
        for (const std::string& s : vals) {
          if (s.capacity() > 15) total += s.capacity() + 1;
        }
      }
    });
  }
  return total;
}

void BM_MillionRowsPeakMemory(benchmark::State& state) {
  auto client = std::make_shared<testing::FakeDataClient>();
  client->page_fn = [](const std::string& token) -> Result<std::string> {
    int64_t page = token.empty() ? 0 : std::stoll(token);
    std::string next = (page + 1) * kPageRows < kRows ? std::to_string(page + 1) : "";
    return testing::MixedPage(page * kPageRows, kPageRows, next, kRows);
  };
  double frame_bytes = 0, arrow_bytes = 0;
  for (auto _ : state) {
    auto rows = driver::Rows::Open(Context(), client, "q");
    auto frame = sqlutil::FrameFromRows(**rows, -1, {});
    if (!frame.ok()) {
      state.SkipWithError(frame.error().Message().c_str());
      break;
    }
    frame_bytes = static_cast<double>(FrameBytes(**frame));
    state.counters["peak_rss_after_decode"] = PeakRssBytes();
    auto arrow = data::MarshalArrow(**frame);
    arrow_bytes = static_cast<double>(arrow->size());
  }
  state.counters["frame_bytes"] = frame_bytes;
  state.counters["arrow_bytes"] = arrow_bytes;
  state.counters["peak_rss_after_arrow"] = PeakRssBytes();
  state.counters["rss/frame"] = state.counters["peak_rss_after_decode"].value / frame_bytes;
}
BENCHMARK(BM_MillionRowsPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vt::redshift
