// The driver behind the SQL framework: Data API pages become typed frame
// fields through the framework's own scanning and conversion.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "redshift/driver/driver.h"
#include "redshift/testing/fake_clients.h"
#include "sqlsource/datasource.h"

namespace vt::redshift::driver {
namespace {

using data::FieldType;

// Returns the file's bytes untrimmed, which matters for the token file: its whole content becomes
// a page key, so a trailing newline would be part of it. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadTestdata(const std::string& name) {
  std::ifstream f(std::string(VT_TESTDATA_DIR) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A SQL framework driver whose pool is the Redshift driver's connection.
class FrameworkDriver final : public sqlsource::Driver {
 public:
  explicit FrameworkDriver(std::shared_ptr<driver::Driver> d) : d_(std::move(d)) {}
  Result<std::shared_ptr<sqlutil::Connection>> Connect(const Context&,
                                                       const backend::DataSourceInstanceSettings&,
                                                       std::string_view) override {
    // The settings and query arguments are ignored, so each connect gets the same connection, and
    // with it the pages scripted in data_.
    return d_->OpenDB();
  }
  Result<sqlsource::DriverSettings> Settings(const Context&,
                                             const backend::DataSourceInstanceSettings&) override {
    return sqlsource::DriverSettings{};
  }
  // With no converters and no macros added here, the field types the tests see come from the
  // driver's columns and the framework's own defaults.
  std::vector<sqlutil::Converter> Converters() override { return {}; }
  sqlutil::Macros Macros() override { return {}; }

 private:
  std::shared_ptr<driver::Driver> d_;
};

class FrameworkTest : public ::testing::Test {
 protected:
  // The data source must be registered before Run can query it. The API holds the same fake client
  // as the fixture, so pages set after SetUp are still served.
  void SetUp() override {
    auto api = std::make_shared<api::API>(data_, nullptr, nullptr, nullptr,
                                          std::make_shared<const api::Settings>());
    auto d = Driver::New(Context(), api);
    ASSERT_TRUE(d.ok());
    ds_ = sqlsource::SQLDatasource::New(std::make_shared<FrameworkDriver>(*d));
    backend::DataSourceInstanceSettings s;
    s.UID = "rs";
    s.Name = "rs";
    ASSERT_TRUE(ds_->NewDatasource(Context(), s).ok());
  }
  void TearDown() override { ds_->Dispose(); }

  backend::DataResponse Run(const std::string& sql) {
    backend::QueryDataRequest req;
    backend::DataQuery q;
    q.RefID = "A";
    // The SQL is pasted into the JSON without escaping, so callers must pass text free of double
    // quotes and backslashes.
    q.JSON = R"({"format":"table","rawSql":")" + sql + "\"}";
    req.Queries = {q};
    auto r = ds_->QueryData(Context(), req);
    // A failed query still gives an ok result here; its error travels in the response for "A",
    // which is why the tests check r.Error themselves.
    EXPECT_TRUE(r.ok());
    return (*r)->Responses["A"];
  }

  std::shared_ptr<testing::FakeDataClient> data_ = std::make_shared<testing::FakeDataClient>();
  std::shared_ptr<sqlsource::SQLDatasource> ds_;
};

TEST_F(FrameworkTest, EveryEmulatorTypeLandsInATypedFieldWithNulls) {
  data_->pages[""] = ReadTestdata("all_types_page1.json");
  // The second page is stored under the token kept in its own file, so it is reached only when the
  // driver follows the token from the first page.
  data_->pages[ReadTestdata("all_types_token.txt")] = ReadTestdata("all_types_page2.json");
  auto r = Run("SELECT * FROM all_types ORDER BY c_int4 NULLS LAST");
  ASSERT_FALSE(r.Error) << r.Error.Message();
  const data::Frame& f = *r.Frames[0];
  // All rows must land in a single frame, whichever page they came from.
  ASSERT_EQ(f.Rows(), 3u);
  struct Want {
    std::string name;
    FieldType type;
  };
  // Some types change on the way: numeric becomes a double, while date and super stay text.
  const Want want[] = {
      {"c_int2", FieldType::kNullableInt16},       {"c_int4", FieldType::kNullableInt32},
      {"c_int8", FieldType::kNullableInt64},       {"c_float4", FieldType::kNullableFloat32},
      {"c_float8", FieldType::kNullableFloat64},   {"c_numeric", FieldType::kNullableFloat64},
      {"c_bool", FieldType::kNullableBool},        {"c_char", FieldType::kNullableString},
      {"c_varchar", FieldType::kNullableString},   {"c_text", FieldType::kNullableString},
      {"c_date", FieldType::kNullableString},      {"c_time", FieldType::kNullableTime},
      {"c_timetz", FieldType::kNullableTime},      {"c_timestamp", FieldType::kNullableTime},
      {"c_timestamptz", FieldType::kNullableTime}, {"c_super", FieldType::kNullableString},
  };
  // Checked with an assert because the loop below indexes want by the frame's field count.
  ASSERT_EQ(f.fields.size(), std::size(want));
  for (size_t i = 0; i < f.fields.size(); ++i) {
    EXPECT_EQ(f.field(i).name, want[i].name);
    EXPECT_EQ(f.field(i).Type(), want[i].type)
        << want[i].name << " " << data::ToString(f.field(i).Type());
    // Row 2 is the all-null row, so each type is also tested for a null.
    EXPECT_TRUE(f.field(i).NilAt(2)) << want[i].name;
  }
  EXPECT_EQ(f.field(0).Typed<std::optional<int16_t>>().Get(1), int16_t{1});
  EXPECT_EQ(f.field(3).Typed<std::optional<float>>().Get(1), 1.5f);
  EXPECT_EQ(f.field(5).Typed<std::optional<double>>().Get(1), 12.345);
  // A date is delivered as the text of its midnight in UTC, not as a time value.
  EXPECT_EQ(f.field(10).Typed<std::optional<std::string>>().Get(1), "2024-01-02T00:00:00Z");
  // 946684799 seconds is 1999-12-31 23:59:59 UTC; the added 500000000 nanoseconds check that the
  // fraction survives.
  EXPECT_EQ(f.field(14).Typed<std::optional<Time>>().Get(0),
            (Time{946684799LL * 1000000000LL + 500000000, 0}));
  EXPECT_EQ(f.field(15).Typed<std::optional<std::string>>().Get(1), R"({"a": [1, 2], "b": "x"})");
}

TEST_F(FrameworkTest, EpochColumnsNamedTimeBecomeTimestamps) {
  // The column's name, not only its type, selects the epoch reading: as a plain numeric column the
  // same value would become a double. The fraction is cut off, so 86400.5 gives 86400 seconds, one
  // day after the epoch.
  data_->pages[""] = R"({"ColumnMetadata":[{"name":"time","typeName":"numeric","nullable":1}],)"
                     R"("Records":[[{"stringValue":"86400.5"}],[{"isNull":true}]]})";
  auto r = Run("SELECT 86400.5::numeric AS time");
  ASSERT_FALSE(r.Error) << r.Error.Message();
  const data::Field& t = r.Frames[0]->field(0);
  ASSERT_EQ(t.Type(), FieldType::kNullableTime);
  EXPECT_EQ(t.Typed<std::optional<Time>>().Get(0), (Time{86400LL * 1000000000LL, 0}));

  // Replaces the page under the same key, so the next Run reads this one. With nullable 0 the
  // field is expected as plain kTime, and 60.5 is truncated to 60 seconds.
  data_->pages[""] = R"({"ColumnMetadata":[{"name":"time","typeName":"float4","nullable":0}],)"
                     R"("Records":[[{"doubleValue":60.5}]]})";
  r = Run("SELECT 60.5::float4 AS time");
  ASSERT_FALSE(r.Error) << r.Error.Message();
  ASSERT_EQ(r.Frames[0]->field(0).Type(), FieldType::kTime);
  EXPECT_EQ(r.Frames[0]->field(0).Typed<Time>().Get(0), (Time{60LL * 1000000000LL, 0}));
}

TEST_F(FrameworkTest, ConversionErrorFailsTheQuery) {
  // The type name is given in lower case, while the error below shows it in upper case, because
  // the decoder reports its upper-cased copy.
  data_->pages[""] = R"({"ColumnMetadata":[{"name":"b","typeName":"varbyte","nullable":1}],)"
                     R"("Records":[[{"stringValue":"00"}]]})";
  auto r = Run("SELECT 'x'::varbyte AS b");
  ASSERT_TRUE(r.Error);
  // Searches for the text instead of comparing the whole message, so the check holds if the
  // framework adds words around the driver's error.
  EXPECT_NE(r.Error.Message().find("unsupported type VARBYTE"), std::string::npos)
      << r.Error.Message();
}

}  // namespace
}  // namespace vt::redshift::driver
