/*
 * Checks the information modes against the record embedded in the build, so the expected time,
 * plugin id and version have to change together with that record.
 */
#include "sdk/backend/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace vt::buildinfo {
namespace {

TEST(BuildInfoTest, EmbeddedRecordAndModes) {
  std::string out;
  // With both flags set, only the version is printed.
  ASSERT_TRUE(RunInfoMode(true, true, &out).ok());
  EXPECT_EQ(out, "2.5.8\n");
  ASSERT_TRUE(RunInfoMode(false, true, &out).ok());
  EXPECT_EQ(out,
            "{\"time\":1793631840866,\"pluginID\":\"vantrel-redshift-datasource\","
            "\"version\":\"2.5.8\"}\n");
  EXPECT_EQ(RunInfoMode(false, false, &out).Message(), "build info mode not enabled");
}

TEST(BuildInfoTest, EmptyFieldsAreLeftOutAndMissingInfoFails) {
  // The zero time and the empty plugin id drop out.
  EXPECT_EQ(ToJSON(Info{0, "", "1.0"}), "{\"version\":\"1.0\"}");
  EXPECT_EQ(Parse("").error().Message(), "build info was not set when this was compiled");
}

}  // namespace
}  // namespace vt::buildinfo
