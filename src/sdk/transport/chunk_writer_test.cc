/*
 * Checks ChunkWriter by handing it a send callback that stores the chunks it receives. The first
 * test follows when a JSON frame carries its schema, the second covers Arrow frames, refused
 * input, error chunks and a failing send, and the third shares one writer between four threads and
 * counts the schemas sent.
 */
#include "sdk/transport/chunk_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sdk/data/arrow/marshal_arrow.h"

namespace vt::transport {
namespace {

// The sender holds a pointer to this object, so a Recorder must outlive the writer it feeds. A
// chunk is stored before `result` is returned, and `result` is read at each call, so a test can
// make later sends fail and still look at the chunk.
struct Recorder {
  std::vector<DataChunk> chunks;
  Error result;
  ChunkSender Sender() {
    return [this](DataChunk&& c) {
      chunks.push_back(std::move(c));
      return result;
    };
  }
};

std::shared_ptr<data::Frame> SmallFrame() {
  return data::NewFrame("f", data::NewField<int64_t>("v", std::nullopt, {1, 2}));
}

TEST(ChunkedDataWriterTest, JsonSendsTheSchemaOncePerRefIdAndFrameId) {
  Recorder rec;
  ChunkWriter w(FrameFormat::kJSON, rec.Sender());
  auto f = SmallFrame();
  // Schemas are tracked per pair: A/1 is new, A/1 again is known and sends data only, then A/2 and
  // B/1 are new pairs and carry the schema again.
  ASSERT_FALSE(w.WriteFrame("A", "1", *f));
  ASSERT_FALSE(w.WriteFrame("A", "1", *f));
  ASSERT_FALSE(w.WriteFrame("A", "2", *f));
  ASSERT_FALSE(w.WriteFrame("B", "1", *f));
  ASSERT_EQ(rec.chunks.size(), 4u);
  const std::string data = R"("data":{"values":[[1,2]]})";
  EXPECT_EQ(
      rec.chunks[0].frame,
      R"({"schema":{"name":"f","refId":"A","fields":[{"name":"v","type":"number","typeInfo":{"frame":"int64"}}]},)" +
          data + "}");
  EXPECT_EQ(rec.chunks[1].frame, "{" + data + "}");
  EXPECT_EQ(rec.chunks[2].frame.substr(0, 10), R"({"schema":)");
  EXPECT_EQ(rec.chunks[3].frame.substr(0, 10), R"({"schema":)");
  EXPECT_TRUE(rec.chunks[3].frame.starts_with(R"({"schema":{"name":"f","refId":"B")"))
      << rec.chunks[3].frame;
  EXPECT_EQ(f->ref_id, "");  // the frame is encoded with the RefID, not changed
  for (const DataChunk& c : rec.chunks) {
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.format, FrameFormat::kJSON);
    EXPECT_EQ(c.error, "");
  }
  EXPECT_EQ(rec.chunks[2].ref_id, "A");
  EXPECT_EQ(rec.chunks[2].frame_id, "2");
}

TEST(ChunkedDataWriterTest, ArrowOtherFormatsErrorsAndFailures) {
  Recorder rec;
  ChunkWriter arrow(FrameFormat::kArrow, rec.Sender());
  auto f = SmallFrame();
  ASSERT_FALSE(arrow.WriteFrame("A", "x", *f));
  ASSERT_EQ(rec.chunks.size(), 1u);
  EXPECT_EQ(rec.chunks[0].frame, *data::MarshalArrow(*f, "A"));
  EXPECT_EQ(rec.chunks[0].format, FrameFormat::kArrow);

  EXPECT_EQ(arrow.WriteFrame("", "x", *f).Message(), "missing refID identifier");
  EXPECT_EQ(arrow.WriteFrame("A", "", *f).Message(), "missing frame identifier");
  auto bad = data::NewFrame("b", data::NewField<int64_t>("a", std::nullopt, {1}),
                            data::NewField<int64_t>("b", std::nullopt, {}));
  EXPECT_EQ(arrow.WriteFrame("A", "x", *bad).Message(),
            "frame has different field lengths, field 0 is len 1 but field 1 is len 0");
  EXPECT_EQ(rec.chunks.size(), 1u);  // nothing sent for failures

  ASSERT_FALSE(arrow.WriteError("Q", 504, Error::New("timed out"), "downstream"));
  const DataChunk& e = rec.chunks.back();
  EXPECT_EQ(e.ref_id, "Q");
  EXPECT_EQ(e.status, 504);
  EXPECT_EQ(e.error, "timed out");
  EXPECT_EQ(e.error_source, "downstream");
  EXPECT_EQ(e.frame, "");

  // Set after the writer was built; from here on the send itself fails and its error must reach
  // the caller.
  rec.result = Error::New("stream closed");
  EXPECT_EQ(arrow.WriteError("Q", 500, nullptr).Message(), "stream closed");
  EXPECT_EQ(rec.chunks.back().error, "");

  // A format outside the enum is still sent, with an empty frame and its number unchanged.
  ChunkWriter other(static_cast<FrameFormat>(7), rec.Sender());
  EXPECT_TRUE(other.WriteFrame("A", "x", *f));  // the send error comes back
  EXPECT_EQ(rec.chunks.back().frame, "");
  EXPECT_EQ(static_cast<int>(rec.chunks.back().format), 7);
}

TEST(ChunkedDataWriterTest, ConcurrentWritersSendEachSchemaOnce) {
  std::vector<DataChunk> chunks;  // guarded by the writer's lock
  ChunkWriter w(FrameFormat::kJSON, [&](DataChunk&& c) {
    chunks.push_back(std::move(c));
    return Error();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto f = SmallFrame();
        // The four threads share refId A and frame ids 0 to 4, so the 4 * 50 = 200 chunks hold
        // just five distinct pairs, and five schemas are expected whichever thread comes first.
        ASSERT_FALSE(w.WriteFrame("A", std::to_string(i % 5), *f));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(chunks.size(), 200u);
  int with_schema = 0;
  for (const DataChunk& c : chunks) with_schema += c.frame.starts_with(R"({"schema")");
  EXPECT_EQ(with_schema, 5);
}

}  // namespace
}  // namespace vt::transport
