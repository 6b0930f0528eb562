#include "sdk/instances/automanagement/manager.h"

#include <gtest/gtest.h>

#include <set>

#include "core/error_source.h"
#include "sdk/backend/grpc_status.h"
#include "sdk/data/arrow/marshal_arrow.h"
#include "sdk/instances/instance_provider.h"
#include "sdk/transport/convert_to_protobuf.h"

namespace vt::automanagement {
namespace {

class HealthOnly final : public instancemgmt::Instance, public backend::CheckHealthHandler {
 public:
  Result<backend::CheckHealthResult> CheckHealth(const Context&,
                                                 const backend::CheckHealthRequest&) override {
    return backend::CheckHealthResult{backend::HealthStatus::kOk, "fine", ""};
  }
};

backend::PluginContext PC(int64_t id) {
  backend::PluginContext pc;
  pc.DataSourceInstanceSettings.emplace();
  pc.DataSourceInstanceSettings->ID = id;
  return pc;
}

Manager ManagerWith(instances::InstanceFactoryFunc factory) {
  auto provider = instances::NewInstanceProvider(std::move(factory));
  return Manager(instancemgmt::New(provider));
}

// An instance that cannot be built answers every query of the request with
// the error and its source: a query left without an entry reads to the host
// as one that returned no data.
TEST(ManagerTest, FactoryErrorWithSourceAnswersEveryQuery) {
  struct Case {
    const char* name;
    Error err;
    std::vector<std::string> refs;
    std::string source;
  };
  const Case cases[] = {
      {"downstream",
       DownstreamError(Error::New("no route to cluster")),
       {"A", "B", "C"},
       "downstream"},
      {"plugin", PluginError(Error::New("no route to cluster")), {"A", "B"}, "plugin"},
      {"wrapped",
       Errorf("building: %w", DownstreamError(Error::New("no route to cluster"))),
       {"A", "B"},
       "downstream"},
      {"one query", DownstreamError(Error::New("no route to cluster")), {"A"}, "downstream"},
      {"same RefID twice",
       DownstreamError(Error::New("no route to cluster")),
       {"A", "A", "B"},
       "downstream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m = ManagerWith([&](const Context&, backend::DataSourceInstanceSettings) {
      return Result<instancemgmt::InstancePtr>(c.err);
    });
    backend::QueryDataRequest req;
    req.PluginContext = PC(1);
    std::set<std::string> want;
    for (const std::string& ref : c.refs) {
      req.Queries.push_back(backend::DataQuery{.RefID = ref});
      want.insert(ref);
    }
    auto resp = m.QueryData(Context(), req);
    ASSERT_TRUE(resp.ok());
    std::set<std::string> got;
    for (const auto& [ref, dr] : (*resp)->Responses) {
      got.insert(ref);
      EXPECT_EQ(dr.Error.Message(), c.err.Message()) << ref;
      EXPECT_EQ(dr.ErrorSource, c.source) << ref;
      EXPECT_TRUE(dr.Frames.empty()) << ref;
      EXPECT_EQ(transport::ProtoStatus(dr), 500) << ref;
    }
    EXPECT_EQ(got, want);
  }

  // Health checks turn the failure into an ERROR result.
  Manager m = ManagerWith([](const Context&, backend::DataSourceInstanceSettings) {
    return Result<instancemgmt::InstancePtr>(DownstreamError(Error::New("no route to cluster")));
  });
  backend::CheckHealthRequest health;
  health.PluginContext = PC(1);
  auto h = m.CheckHealth(Context(), health);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Status, backend::HealthStatus::kError);
  EXPECT_EQ(h->Message, "no route to cluster");
}

// Without a source (or without queries to answer) the call itself fails,
// which the host reports for every query of the request.
TEST(ManagerTest, FactoryErrorWithoutSourceFailsTheCall) {
  Manager m = ManagerWith([](const Context&, backend::DataSourceInstanceSettings) {
    return Result<instancemgmt::InstancePtr>(Error::New("boom"));
  });
  backend::QueryDataRequest req;
  req.PluginContext = PC(1);
  req.Queries = {backend::DataQuery{.RefID = "A"}, backend::DataQuery{.RefID = "B"}};
  EXPECT_EQ(m.QueryData(Context(), req).error().Message(), "boom");

  Manager sourced = ManagerWith([](const Context&, backend::DataSourceInstanceSettings) {
    return Result<instancemgmt::InstancePtr>(DownstreamError(Error::New("down")));
  });
  req.Queries.clear();
  EXPECT_EQ(sourced.QueryData(Context(), req).error().Message(), "down");

  // A request without data source settings has no instance key.
  backend::QueryDataRequest no_settings;
  no_settings.Queries = {backend::DataQuery{.RefID = "A"}};
  EXPECT_EQ(m.QueryData(Context(), no_settings).error().Message(),
            "data source instance settings cannot be nil");
}

TEST(ManagerTest, MissingOperationIsUnimplemented) {
  Manager m = ManagerWith([](const Context&, backend::DataSourceInstanceSettings) {
    return Result<instancemgmt::InstancePtr>(std::make_shared<HealthOnly>());
  });
  backend::QueryDataRequest req;
  req.PluginContext = PC(1);
  grpc::Status s = backend::ToGrpcStatus(m.QueryData(Context(), req).error());
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s.error_message(), "unimplemented");
  backend::CheckHealthRequest health;
  health.PluginContext = PC(1);
  EXPECT_EQ(m.CheckHealth(Context(), health)->Message, "fine");
}

TEST(ConvertTest, StatusDerivation) {
  struct Case {
    int status;
    bool error;
    int want;
  };
  for (const Case& c : {Case{0, true, 500}, Case{0, false, 200}, Case{700, false, 0},
                        Case{404, true, 404}, Case{201, false, 201}}) {
    backend::DataResponse r;
    r.Status = c.status;
    if (c.error) r.Error = Error::New("x");
    EXPECT_EQ(transport::ProtoStatus(r), c.want) << c.status << " " << c.error;
  }
}

TEST(ConvertTest, RefIDFillAndUnknownFormat) {
  backend::QueryDataResponse resp;
  auto named = std::make_shared<data::Frame>("f");
  named->ref_id = "own";
  auto unnamed = std::make_shared<data::Frame>("g");
  resp.Responses["A"].Frames = {named, unnamed};
  auto out = transport::ToProto(resp, backend::DataFrameFormat::kArrow);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->responses().at("A").frames(0), *data::MarshalArrow(*named));
  // Encoded with the response's key; the frame, which may be shared, is
  // left as it is.
  EXPECT_EQ(out->responses().at("A").frames(1), *data::MarshalArrow(*unnamed, "A"));
  EXPECT_EQ(named->ref_id, "own");
  EXPECT_EQ(unnamed->ref_id, "");
  EXPECT_EQ(transport::ToProto(resp, static_cast<backend::DataFrameFormat>(7)).error().Message(),
            "unsupported data frame format");
}

TEST(ConvertTest, ErrorSourceEnrichment) {
  grpc::Status s = backend::ToGrpcStatus(
      backend::EnrichWithErrorSource(Errorf("query: %w", DownstreamError(Error::New("timeout")))));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "query: timeout");
  EXPECT_NE(s.error_details().find("errorSource"), std::string::npos);
  EXPECT_NE(s.error_details().find("downstream"), std::string::npos);
  grpc::Status plain = backend::ToGrpcStatus(backend::EnrichWithErrorSource(Error::New("plain")));
  EXPECT_TRUE(plain.error_details().empty());
}

}  // namespace
}  // namespace vt::automanagement
