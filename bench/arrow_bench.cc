// Arrow encoding of large frames, and the whole QueryData answer built
// around it, against memcpy of the same bytes.
//
// Each encode benchmark reports bytes/s of Arrow output and two ratios,
// measured in the same run:
//   vs_memcpy_fresh: encode time / time to memcpy the column bytes into a
//                    newly allocated buffer (what an encoder that returns
//                    a new buffer must at least do);
//   vs_memcpy_hot:   encode time / time to memcpy them into a buffer that
//                    is reused (pure copy bandwidth, no page faults);
//   min_vs_min_memcpy_hot: the fastest encode / the fastest hot memcpy,
//                    measured alternately in the same loop (the steadiest
//                    figure on a shared machine).
// The "Reused" variants give each encoding's buffer back once it is done
// with, as the data service does once the answer is sent, so that the
// next encoding writes into memory already mapped: the steady state of a
// serving process, and the one to hold against the hot memcpy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/data/arrow/marshal_arrow.h"
#include "sdk/data/arrow/output_buffers.h"
#include "sdk/transport/adapters.h"
#include "sdk/transport/convert_to_protobuf.h"

namespace vt::data {
namespace {

constexpr size_t kRows = 1'000'000;

using Clock = std::chrono::steady_clock;

std::shared_ptr<Frame> FixedWidthFrame() {
  std::vector<int64_t> i(kRows);
  std::vector<double> d(kRows);
  std::vector<std::optional<double>> n(kRows);
  std::vector<Time> t(kRows);
  for (size_t r = 0; r < kRows; ++r) {
    i[r] = static_cast<int64_t>(r * 37);
    d[r] = static_cast<double>(r) * 0.25;
    if (r % 10 != 0) n[r] = static_cast<double>(r) / 3;
    t[r] = Time::FromUnixNanos(1'700'000'000'000'000'000 + static_cast<int64_t>(r) * 1'000'000);
  }
  return NewFrame("bench", NewField("time", std::nullopt, t), NewField("i64", std::nullopt, i),
                  NewField("f64", std::nullopt, d), NewField("nf64", std::nullopt, n));
}

std::shared_ptr<Frame> WithStrings() {
  auto f = FixedWidthFrame();
  std::vector<std::string> host(kRows);
  std::vector<std::optional<std::string>> msg(kRows);
  for (size_t r = 0; r < kRows; ++r) {
    host[r] = "host-" + std::to_string(r % 1000);
    if (r % 7 != 0)
      msg[r] = "request " + std::to_string(r) + " served in " + std::to_string(r % 97) + "ms";
  }
  f->AddField(NewField("host", std::nullopt, host));
  f->AddField(NewField("msg", std::nullopt, msg));
  return f;
}

// Bytes an encoder must move for the frame's columns: the Arrow values
// (8 bytes per instant), validity bitmaps, string offsets and bytes.
size_t ColumnBytes(const Frame& frame) {
  size_t total = 0;
  for (const auto& f : frame.fields) {
    size_t n = f->Len();
    if (f->Nullable()) total += (n + 7) / 8;
    switch (NonNullableType(f->Type())) {
      case FieldType::kString:
        total += 4 * (n + 1);
        for (size_t i = 0; i < n; ++i) {
          auto [v, ok] = f->ConcreteAt(i);
          if (ok) total += std::get<std::string>(v).size();
        }
        break;
      default:
        total += 8 * n;  // every fixed-width column here is 8 bytes wide
    }
  }
  return total;
}

// Mean seconds of one memcpy of `bytes`, fresh destination or reused.
double MemcpySeconds(const std::vector<char>& src, bool fresh) {
  constexpr int kReps = 20;
  std::unique_ptr<char[]> reused(new char[src.size()]);
  std::memcpy(reused.get(), src.data(), src.size());  // fault the pages in once
  auto start = Clock::now();
  for (int i = 0; i < kReps; ++i) {
    if (fresh) {
      std::unique_ptr<char[]> dst(new char[src.size()]);
      std::memcpy(dst.get(), src.data(), src.size());
      benchmark::DoNotOptimize(dst.get());
      benchmark::ClobberMemory();
    } else {
      std::memcpy(reused.get(), src.data(), src.size());
      benchmark::DoNotOptimize(reused.get());
      benchmark::ClobberMemory();
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / kReps;
}

void RunEncode(benchmark::State& state, const Frame& frame, bool reuse) {
  const std::vector<char> src(ColumnBytes(frame), 'x');
  std::unique_ptr<char[]> hot(new char[src.size()]);
  std::memcpy(hot.get(), src.data(), src.size());  // fault the pages in once
  size_t out_bytes = 0;
  double encode_seconds = 0;
  // The fastest encode and the fastest hot memcpy, one of each per
  // iteration, side by side: on a shared machine the minimum of each is
  // what the code costs, and interleaving exposes both to the same load.
  double min_encode = 1e9, min_hot = 1e9;
  for (auto _ : state) {
    auto start = Clock::now();
    auto bytes = MarshalArrow(frame);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    encode_seconds += took;
    min_encode = std::min(min_encode, took);
    if (!bytes.ok()) {
      state.SkipWithError(bytes.error().Message().c_str());
      return;
    }
    out_bytes = bytes->size();
    benchmark::DoNotOptimize(bytes->data());
    if (reuse) GiveBackOutputBuffer(std::move(*bytes));
    state.PauseTiming();
    start = Clock::now();
    std::memcpy(hot.get(), src.data(), src.size());
    benchmark::DoNotOptimize(hot.get());
    benchmark::ClobberMemory();
    min_hot = std::min(min_hot, std::chrono::duration<double>(Clock::now() - start).count());
    state.ResumeTiming();
  }
  double per_encode = encode_seconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out_bytes));
  state.counters["column_MB"] = static_cast<double>(src.size()) / 1e6;
  state.counters["vs_memcpy_fresh"] = per_encode / MemcpySeconds(src, true);
  state.counters["vs_memcpy_hot"] = per_encode / MemcpySeconds(src, false);
  state.counters["min_vs_min_memcpy_hot"] = min_encode / min_hot;
}

// 1M rows of int64, float64, nullable float64 (10% nulls) and time.
void BM_ArrowEncodeFixedWidth(benchmark::State& state) {
  static const auto frame = FixedWidthFrame();
  RunEncode(state, *frame, false);
}
BENCHMARK(BM_ArrowEncodeFixedWidth)->Unit(benchmark::kMillisecond);

void BM_ArrowEncodeFixedWidthReused(benchmark::State& state) {
  static const auto frame = FixedWidthFrame();
  RunEncode(state, *frame, true);
}
BENCHMARK(BM_ArrowEncodeFixedWidthReused)->Unit(benchmark::kMillisecond);

// The same plus a short string column and a nullable message column.
void BM_ArrowEncodeWithStrings(benchmark::State& state) {
  static const auto frame = WithStrings();
  RunEncode(state, *frame, false);
}
BENCHMARK(BM_ArrowEncodeWithStrings)->Unit(benchmark::kMillisecond);

void BM_ArrowEncodeWithStringsReused(benchmark::State& state) {
  static const auto frame = WithStrings();
  RunEncode(state, *frame, true);
}
BENCHMARK(BM_ArrowEncodeWithStringsReused)->Unit(benchmark::kMillisecond);

// The whole answer to a QueryData call, from the frame to the bytes handed
// to gRPC, in the two ways a data service can take:
//   message: the Arrow file moved into the protobuf message, which gRPC
//            then serializes into buffers of its own (a generated
//            service's path);
//   pieces:  the message written around the Arrow file, which goes to
//            gRPC as it stands (the data service's path).
// Ratios as above, against the frame's column bytes.
void RunResponse(benchmark::State& state, const std::shared_ptr<Frame>& frame, bool pieces) {
  const std::vector<char> src(ColumnBytes(*frame), 'x');
  size_t out_bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    backend::QueryDataResponse resp;
    resp.Responses["A"].Frames = {frame};
    auto start = Clock::now();
    grpc::ByteBuffer bb;
    if (pieces) {
      auto wire = transport::ToWirePieces(resp, backend::DataFrameFormat::kArrow);
      if (!wire.ok()) return state.SkipWithError(wire.error().Message().c_str());
      bb = transport::ToByteBuffer(std::move(*wire));
    } else {
      auto msg = transport::ToProto(resp, backend::DataFrameFormat::kArrow);
      if (!msg.ok()) return state.SkipWithError(msg.error().Message().c_str());
      bool own = false;
      if (!grpc::SerializationTraits<pluginv2::QueryDataResponse>::Serialize(*msg, &bb, &own)
               .ok()) {
        return state.SkipWithError("serialization failed");
      }
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    out_bytes = bb.Length();
  }
  double per_call = seconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out_bytes));
  state.counters["vs_memcpy_fresh"] = per_call / MemcpySeconds(src, true);
  state.counters["vs_memcpy_hot"] = per_call / MemcpySeconds(src, false);
}

void BM_ResponseFixedWidthThroughMessage(benchmark::State& state) {
  static const auto frame = FixedWidthFrame();
  RunResponse(state, frame, false);
}
BENCHMARK(BM_ResponseFixedWidthThroughMessage)->Unit(benchmark::kMillisecond);

void BM_ResponseFixedWidthAsPieces(benchmark::State& state) {
  static const auto frame = FixedWidthFrame();
  RunResponse(state, frame, true);
}
BENCHMARK(BM_ResponseFixedWidthAsPieces)->Unit(benchmark::kMillisecond);

void BM_ResponseWithStringsThroughMessage(benchmark::State& state) {
  static const auto frame = WithStrings();
  RunResponse(state, frame, false);
}
BENCHMARK(BM_ResponseWithStringsThroughMessage)->Unit(benchmark::kMillisecond);

void BM_ResponseWithStringsAsPieces(benchmark::State& state) {
  static const auto frame = WithStrings();
  RunResponse(state, frame, true);
}
BENCHMARK(BM_ResponseWithStringsAsPieces)->Unit(benchmark::kMillisecond);

// Reference: memcpy of the fixed-width frame's column bytes into a new
// buffer, as a benchmark of its own.
void BM_MemcpyFixedWidthColumnsFresh(benchmark::State& state) {
  static const auto frame = FixedWidthFrame();
  const std::vector<char> src(ColumnBytes(*frame), 'x');
  for (auto _ : state) {
    std::unique_ptr<char[]> dst(new char[src.size()]);
    std::memcpy(dst.get(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyFixedWidthColumnsFresh)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vt::data
