/*
 * Writes answers and reads them back, feeds the decoder bytes it must refuse, and checks how the
 * keys relate to the identity. It all happens in memory, with no store running.
 */
#include "sqlsource/sharedstore/answer_codec.h"

#include <gtest/gtest.h>

#include "core/error_source.h"
#include "sdk/data/field.h"

namespace vt::sqlsource::sharedstore {
namespace {

// Holds the awkward cases together: a null frame between two real ones, a null string beside an
// empty one, and a frame without fields.
data::Frames TwoFrames() {
  auto a = std::make_shared<data::Frame>("a");
  a->ref_id = "A";
  a->AddField(data::NewField<int64_t>("n", std::nullopt, {1, 2, 3}));
  a->AddField(
      data::NewField<std::optional<std::string>>("s", std::nullopt, {"x", std::nullopt, ""}));
  auto b = std::make_shared<data::Frame>("b");
  b->ref_id = "A";
  return {a, nullptr, b};
}

TEST(AnswerCodecTest, FramesErrorsAndRunAloneComeBackAsWritten) {
  auto bytes = EncodeAnswer(TwoFrames(), nullptr, 1234);
  ASSERT_TRUE(bytes.ok());
  auto a = DecodeAnswer(*bytes);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->kind, Answer::Kind::kFrames);
  EXPECT_EQ(a->expires_unix_ms, 1234);
  EXPECT_FALSE(a->err);
  ASSERT_EQ(a->frames.size(), 2u);  // the null frame is left out
  EXPECT_EQ(a->frames[0]->name, "a");
  EXPECT_EQ(a->frames[0]->ref_id, "A");
  // Row 1 of "s" is null and row 2 is empty; the null must not come back as an empty string.
  EXPECT_EQ(a->frames[0]->field(1).At(1), data::Value(std::optional<std::string>()));
  EXPECT_EQ(a->frames[1]->fields.size(), 0u);

  // The cause is the same in both rounds, so the source check passes only if the source byte
  // survives.
  for (bool downstream : {false, true}) {
    Error cause = Error::New("relation \"x\" does not exist");
    Error err = downstream ? DownstreamError(cause) : PluginError(cause);
    auto e = DecodeAnswer(*EncodeAnswer({}, err, 5));
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->kind, Answer::Kind::kError);
    ASSERT_TRUE(e->err);
    EXPECT_EQ(e->err.Message(), err.Message());
    EXPECT_EQ(IsDownstreamError(e->err), downstream);
  }

  auto alone = DecodeAnswer(EncodeRunAlone(9));
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(alone->kind, Answer::Kind::kRunAlone);
}

TEST(AnswerCodecTest, DamagedOrForeignBytesAreErrors) {
  const std::string good = *EncodeAnswer(TwoFrames(), nullptr, 1);
  std::string other_version = good;
  // Offset 4 is the version and offset 5 the kind; 2 is not the current version, and 9 lies
  // outside 1 to 3.
  other_version[4] = 2;
  std::string bad_kind = good;
  bad_kind[5] = 9;
  std::string damaged_frame = good;
  damaged_frame[good.size() / 2] ^= 0x40;
  // "VTSA" has the right magic but ends before the 16-byte header does. Dropping the last byte
  // cuts the final frame short, and adding "x" leaves one byte over.
  const std::string cases[] = {
      "",         "garbage",
      "VTSA",     other_version,
      bad_kind,   good.substr(0, good.size() - 1),
      good + "x", "{\"frames\":[]}",
  };
  for (const std::string& c : cases) EXPECT_FALSE(DecodeAnswer(c).ok()) << c.size();
  (void)DecodeAnswer(damaged_frame);  // an error or a frame, never a crash
}

TEST(AnswerCodecTest, KeysHideTheIdentityAndDifferWithIt) {
  StoreKeys a = KeysFor("SELECT secret_column FROM t");
  StoreKeys b = KeysFor("SELECT secret_column FROM u");
  EXPECT_EQ(a.answer.find("secret"), std::string::npos);
  EXPECT_NE(a.answer, b.answer);
  EXPECT_NE(a.answer, a.lease);
  EXPECT_NE(a.lease, a.want);
  // Equal identities must give equal keys, or two processes with the same query would never meet
  // in the store.
  EXPECT_EQ(KeysFor("SELECT secret_column FROM t").answer, a.answer);
}

}  // namespace
}  // namespace vt::sqlsource::sharedstore
