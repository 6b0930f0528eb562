// One frame answered to many callers at once (the callers of one shared
// statement, or answers from a cache) is encoded by all of them at the same
// time, each with its own response key, while the frame has no RefID of
// its own. Run under ThreadSanitizer: encoding must only read the frame.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/backend/data.h"
#include "sdk/data/arrow/marshal_arrow.h"
#include "sdk/data/frame.h"
#include "sdk/data/json/frame_json.h"
#include "sdk/transport/chunk_writer.h"
#include "sdk/transport/convert_to_protobuf.h"

namespace vt::transport {
namespace {

std::shared_ptr<data::Frame> Answer() {
  auto f =
      data::NewFrame("A", data::NewField("n", std::nullopt, std::vector<int64_t>{1, 2, 3}),
                     data::NewField("s", std::nullopt, std::vector<std::string>{"x", "y", "z"}));
  auto meta = std::make_shared<data::FrameMeta>();
  meta->executed_query_string = "select n, s from t";
  f->SetMeta(meta);
  return f;
}

TEST(SharedFramesTest, ManyEncodesOfOneFrameWithoutRefId) {
  constexpr int kCallers = 16;
  constexpr int kRounds = 40;
  const std::shared_ptr<const data::Frame> shared = Answer();
  // Half the callers asked with an empty RefID, the others with their own.
  auto key = [](int i) { return i % 2 == 0 ? std::string() : "Q" + std::to_string(i); };
  std::vector<std::string> want_arrow(kCallers), want_json(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    want_arrow[i] = *data::MarshalArrow(*shared, key(i));
    want_json[i] = *data::FrameToJSON(*shared, data::FrameInclude::kAll, key(i));
  }

  std::latch start(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      backend::QueryDataResponse resp;
      resp.Responses[key(i)].Frames = {std::const_pointer_cast<data::Frame>(shared)};
      std::vector<DataChunk> chunks;
      ChunkWriter chunked(FrameFormat::kArrow, [&](DataChunk&& c) {
        chunks.push_back(std::move(c));
        return Error();
      });
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        const bool arrow = (r + i) % 2 == 0;
        auto format = arrow ? backend::DataFrameFormat::kArrow : backend::DataFrameFormat::kJSON;
        Result<pluginv2::QueryDataResponse> out = ToProto(resp, format);
        ASSERT_TRUE(out.ok()) << out.error().Message();
        EXPECT_EQ(out->responses().at(key(i)).frames(0), arrow ? want_arrow[i] : want_json[i]);
        Result<std::vector<std::string>> pieces = ToWirePieces(resp, format);
        ASSERT_TRUE(pieces.ok()) << pieces.error().Message();
        if (i % 2 == 1) {
          ASSERT_FALSE(chunked.WriteFrame(key(i), "f", *shared));
          EXPECT_EQ(chunks.back().frame, want_arrow[i]);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(shared->ref_id, "");
}

}  // namespace
}  // namespace vt::transport
