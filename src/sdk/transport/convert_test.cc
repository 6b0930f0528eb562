/*
 * Checks both directions of the conversion between protocol messages and the backend structs, and
 * how errors become gRPC statuses. On the way out, responses go through ToProto and ToWirePieces,
 * and the joined pieces are compared with the message the library would serialize. On the way in,
 * FromProto is checked for field values, for moved strings keeping their buffers, and for times
 * clamped at the ends of the range. The error tests enrich an error, turn it into a status and
 * unpack the details again.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <map>

#include "core/error_source.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "sdk/backend/grpc_status.h"
#include "sdk/data/arrow/marshal_arrow.h"
#include "sdk/data/frame.h"
#include "sdk/data/json/frame_json.h"
#include "sdk/transport/convert_from_protobuf.h"
#include "sdk/transport/convert_to_protobuf.h"

namespace vt::transport {
namespace {

// The frame has no fields and a fixed name, so two encodings of it differ only through `ref_id`.
std::shared_ptr<data::Frame> NamedFrame(std::string ref_id) {
  auto f = std::make_shared<data::Frame>();
  f->name = "f";
  f->ref_id = std::move(ref_id);
  return f;
}

TEST(ToProtoTest, QueryDataStatusesAndFrames) {
  struct Case {
    const char* ref;
    backend::DataResponse in;
    int want_status;
    const char* want_error;
  };
  // A status of 0 counts as unset and is derived: 200 without an error, 500 with one. The status
  // 700 is not accepted: it gives 0 without an error and 500 with one, while 404 is kept.
  const Case cases[] = {
      {"ok", {{}, nullptr, 0, ""}, 200, ""},
      {"kept", {{}, nullptr, 404, ""}, 404, ""},
      {"derived", {{}, Error::New("boom"), 0, "plugin"}, 500, "boom"},
      {"out of range without error", {{}, nullptr, 700, ""}, 0, ""},
      {"out of range with error", {{}, Error::New("x"), 700, ""}, 500, "x"},
  };
  backend::QueryDataResponse resp;
  for (const Case& c : cases) resp.Responses[c.ref] = c.in;
  resp.Responses["frames"].Frames = {NamedFrame(""), NamedFrame("own")};

  Result<pluginv2::QueryDataResponse> out = ToProto(resp, backend::DataFrameFormat::kJSON);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  for (const Case& c : cases) {
    // Looked up by key, since a protobuf map has no fixed order.
    const pluginv2::DataResponse& r = out->responses().at(c.ref);
    EXPECT_EQ(r.status(), c.want_status) << c.ref;
    EXPECT_EQ(r.error(), c.want_error) << c.ref;
    EXPECT_EQ(r.errorsource(), c.in.ErrorSource) << c.ref;
    EXPECT_EQ(r.format(), pluginv2::JSON) << c.ref;
  }
  const pluginv2::DataResponse& frames = out->responses().at("frames");
  ASSERT_EQ(frames.frames_size(), 2);
  // A frame without its own refId takes the response's key.
  EXPECT_NE(frames.frames(0).find(R"("refId":"frames")"), std::string::npos);
  EXPECT_NE(frames.frames(1).find(R"("refId":"own")"), std::string::npos);
}

// A frame shared by several responses (callers of one statement, answers
// from a cache) is encoded for each with that response's key, in both
// formats, and is itself left as it was.
TEST(ToProtoTest, ASharedFrameWithoutRefIdIsEncodedWithEachResponsesKey) {
  auto shared = NamedFrame("");
  backend::QueryDataResponse resp;
  // All three entries hold the same pointer, so writing a refId into the frame for one key would
  // show in the next.
  for (const char* key : {"A", "B", ""}) resp.Responses[key].Frames = {shared};
  for (auto format : {backend::DataFrameFormat::kArrow, backend::DataFrameFormat::kJSON}) {
    Result<pluginv2::QueryDataResponse> out = ToProto(resp, format);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    for (const char* key : {"A", "B", ""}) {
      // The expected bytes come from a separate frame that has the key as its own refId.
      const std::string want = format == backend::DataFrameFormat::kArrow
                                   ? *data::MarshalArrow(*NamedFrame(key))
                                   : *data::FrameToJSON(*NamedFrame(key), data::FrameInclude::kAll);
      EXPECT_EQ(out->responses().at(key).frames(0), want) << "key " << key;
    }
  }
  EXPECT_EQ(shared->ref_id, "");
}

// A frame that cannot be encoded fails its own query, not the call: the
// other queries of the request keep their answers, in both wire forms.
TEST(ToProtoTest, AFrameThatCannotBeEncodedFailsItsQueryOnly) {
  auto uneven = [] {
    return data::NewFrame("uneven", data::NewField("a", std::nullopt, std::vector<int64_t>{1, 2}),
                          data::NewField("b", std::nullopt, std::vector<int64_t>{1}));
  };
  auto build = [&] {
    backend::QueryDataResponse r;
    r.Responses["A"].Frames = {NamedFrame("")};
    // The valid first frame is dropped along with the nil one: a query gets all its frames or
    // none.
    r.Responses["B"].Frames = {NamedFrame(""), nullptr};
    // A response that already has an error keeps it, with its 400 and source; the encoding failure
    // does not replace them.
    r.Responses["C"] =
        backend::DataResponse{{nullptr}, DownstreamError(Error::New("own")), 400, "downstream"};
    r.Responses["D"].Frames = {uneven()};
    // A preset 200 does not survive: the failed encoding turns it into 500 with the source plugin.
    r.Responses["D"].Status = 200;
    return r;
  };
  struct Want {
    int frames;
    const char* error_prefix;
    int status;
    const char* source;
  };
  const std::map<std::string, Want> want = {
      {"A", {1, "", 200, ""}},
      {"B", {0, "failed to encode the query's frames: frame can not be nil", 500, "plugin"}},
      {"C", {0, "own", 400, "downstream"}},
      {"D", {0, "failed to encode the query's frames: ", 500, "plugin"}},
  };
  for (bool wire : {false, true}) {
    SCOPED_TRACE(wire ? "wire pieces" : "message");
    backend::QueryDataResponse r = build();
    pluginv2::QueryDataResponse out;
    if (wire) {
      Result<std::vector<std::string>> pieces = ToWirePieces(r, backend::DataFrameFormat::kArrow);
      ASSERT_TRUE(pieces.ok()) << pieces.error().Message();
      // The pieces form one message only when joined in order.
      std::string bytes;
      for (const std::string& p : *pieces) bytes += p;
      ASSERT_TRUE(out.ParseFromString(bytes));
    } else {
      Result<pluginv2::QueryDataResponse> proto = ToProto(r, backend::DataFrameFormat::kArrow);
      ASSERT_TRUE(proto.ok()) << proto.error().Message();
      out = *proto;
    }
    ASSERT_EQ(static_cast<size_t>(out.responses_size()), want.size());
    for (const auto& [ref, w] : want) {
      const pluginv2::DataResponse& got = out.responses().at(ref);
      EXPECT_EQ(got.frames_size(), w.frames) << ref;
      EXPECT_EQ(got.error().rfind(w.error_prefix, 0), 0u) << ref << ": " << got.error();
      EXPECT_EQ(got.status(), w.status) << ref;
      EXPECT_EQ(got.errorsource(), w.source) << ref;
    }
    EXPECT_NE(out.responses().at("D").error().find("different field lengths"), std::string::npos);
  }
}

// The format belongs to the whole request, so a bad one is returned as an error of the call and
// not put into a single response. With a bad format even a nil frame fails the call, where a known
// format would fail only its query.
TEST(ToProtoTest, AnUnknownFormatFailsTheCall) {
  backend::QueryDataResponse nil_frame;
  nil_frame.Responses["A"].Frames = {nullptr};
  // The nil frame is found before the format is looked at.
  EXPECT_EQ(ToProto(nil_frame, static_cast<backend::DataFrameFormat>(2)).error().Message(),
            "frame can not be nil");

  backend::QueryDataResponse one;
  one.Responses["A"].Frames = {NamedFrame("")};
  EXPECT_EQ(ToProto(one, static_cast<backend::DataFrameFormat>(2)).error().Message(),
            "unsupported data frame format");
  EXPECT_EQ(ToWirePieces(one, static_cast<backend::DataFrameFormat>(2)).error().Message(),
            "unsupported data frame format");
  backend::QueryDataResponse frameless;
  // Without frames nothing is encoded, so the bad format does not matter.
  frameless.Responses["A"].Status = 204;
  EXPECT_TRUE(ToProto(frameless, static_cast<backend::DataFrameFormat>(2)).ok());
}

// The pieces the data service sends are exactly the serialized message:
// byte for byte for a single response, and the same message for several
// (the library writes map entries in an order of its own).
TEST(ToProtoTest, WirePiecesAreTheSerializedMessage) {
  // 40,000 int64 values take 320,000 bytes of raw data, enough for the Arrow frame to become a
  // piece of its own.
  std::vector<int64_t> many(40000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int64_t>(i * 7);
  auto large = [&] { return data::NewFrame("big", data::NewField("v", std::nullopt, many)); };
  // Cases 0 to 3 hold exactly one response each, and the default case three, which decides below
  // whether bytes can be compared.
  auto build = [&](int which) {
    backend::QueryDataResponse r;
    switch (which) {
      case 0:
        r.Responses["A"].Frames = {large()};
        break;
      case 1:
        // An empty key and a mix of small and large frames exercise the map entry's key and the
        // boundaries between frames.
        r.Responses[""].Frames = {NamedFrame(""), large(), NamedFrame("x")};
        break;
      case 2:
        r.Responses["E"] = backend::DataResponse{{}, Error::New("boom"), 0, "downstream"};
        break;
      case 3:
        // operator[] inserts a default response, so this line alone creates the entry.
        r.Responses["empty"];
        break;
      default:
        r.Responses["A"].Frames = {large(), large()};
        r.Responses["B"] =
            backend::DataResponse{{NamedFrame("")}, Error::New("partial"), 206, "plugin"};
        r.Responses["C"];
    }
    return r;
  };
  for (backend::DataFrameFormat format :
       {backend::DataFrameFormat::kArrow, backend::DataFrameFormat::kJSON}) {
    for (int which = 0; which < 5; ++which) {
      // Each encoder gets a response built for it, so neither sees a trace of the other.
      backend::QueryDataResponse a = build(which), b = build(which);
      Result<pluginv2::QueryDataResponse> proto = ToProto(a, format);
      Result<std::vector<std::string>> pieces = ToWirePieces(b, format);
      ASSERT_TRUE(proto.ok() && pieces.ok());
      std::string wire;
      for (const std::string& p : *pieces) wire += p;
      // With three map entries the library's order may differ from that of the pieces, so only the
      // parsed comparison below applies to that case.
      if (which < 4) {
        EXPECT_EQ(wire, proto->SerializeAsString()) << which;
      }
      pluginv2::QueryDataResponse parsed;
      ASSERT_TRUE(parsed.ParseFromString(wire)) << which;
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, *proto)) << which;
      if (which == 0 && format == backend::DataFrameFormat::kArrow) {
        // The large frame is a piece of its own, between its header and
        // the response's other fields.
        ASSERT_EQ(pieces->size(), 3u);
        EXPECT_EQ((*pieces)[1], proto->responses().at("A").frames(0));
      }
    }
  }
}

// Chunks and resource answers leave as pieces too: their concatenation is
// what the library serializes for the same message, and a large frame or
// body is a piece of its own.
TEST(ToProtoTest, ChunkAndResourceWirePiecesAreTheSerializedMessage) {
  const std::string large(200000, 'f');
  struct Chunk {
    DataChunk chunk;
    size_t own_piece;  // index of the piece that is the frame; 0: none
  };
  // Besides the large frame, the rows cover empty ids, a small frame, a negative status, a format
  // outside the enum and a default chunk, because the pieces must match the library even in which
  // fields it leaves out.
  Chunk chunks[] = {
      {{"A", "f1", large, "", 200, "", FrameFormat::kArrow}, 1},
      {{"A", "f1", "{}", "", 200, "", FrameFormat::kJSON}, 0},
      {{"", "", large, "", 0, "", FrameFormat::kArrow}, 1},  // after its own tag only
      {{"B", "", "", "boom", 500, "downstream", FrameFormat::kArrow}, 0},
      {{"", "", "", "", 501, "", FrameFormat::kArrow}, 0},
      {{"C", "f", "", "odd", -3, "plugin", static_cast<FrameFormat>(7)}, 0},
      {{}, 0},
  };
  for (Chunk& c : chunks) {
    // `want` has to be filled in before the chunk is moved into ToWirePieces, which may take its
    // strings.
    pluginv2::QueryChunkedDataResponse want;
    want.set_refid(c.chunk.ref_id);
    want.set_frameid(c.chunk.frame_id);
    want.set_frame(c.chunk.frame);
    want.set_error(c.chunk.error);
    want.set_status(c.chunk.status);
    want.set_errorsource(c.chunk.error_source);
    want.set_format(static_cast<pluginv2::DataFrameFormat>(c.chunk.format));
    // Cut to 60 characters to keep the 200,000-byte frame out of failure output.
    const std::string label = want.ShortDebugString().substr(0, 60);
    std::vector<std::string> pieces = ToWirePieces(std::move(c.chunk));
    std::string wire;
    for (const std::string& p : pieces) wire += p;
    EXPECT_EQ(wire, want.SerializeAsString()) << label;
    if (c.own_piece != 0) {
      ASSERT_GT(pieces.size(), c.own_piece) << label;
      EXPECT_EQ(pieces[c.own_piece], large) << label;
    }
  }

  struct Resource {
    backend::CallResourceResponse resp;
    bool same_bytes;  // one header key at most: map order cannot differ
  };
  // The last row has three header keys, one of them without values, so its bytes may be ordered
  // differently and only the parsed messages are compared.
  const Resource resources[] = {
      {{200, {{"Content-Type", {"application/json"}}}, large}, true},
      {{404, {}, "not found"}, true},
      {{0, {}, ""}, true},
      {{201, {{"A", {"1", "2"}}, {"B", {}}, {"C", {"3"}}}, "x"}, false},
  };
  for (const Resource& r : resources) {
    const pluginv2::CallResourceResponse want = ToProto(r.resp);
    std::vector<std::string> pieces = ToWirePieces(r.resp);
    std::string wire;
    for (const std::string& p : pieces) wire += p;
    if (r.same_bytes) {
      EXPECT_EQ(wire, want.SerializeAsString()) << r.resp.Status;
    }
    pluginv2::CallResourceResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(wire)) << r.resp.Status;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, want)) << r.resp.Status;
    // Picks out the row with the large body: one piece for the fields before it, then the body
    // itself.
    if (r.resp.Body.size() == large.size()) {
      ASSERT_EQ(pieces.size(), 2u);
      EXPECT_EQ(pieces[1], large);
    }
  }
}

TEST(ErrorSourceTest, QueryErrorsCarryTheirSourceToTheHost) {
  struct Case {
    Error err;
    const char* source;  // nullptr: returned unchanged
  };
  const Error plain = Error::New("plain");
  // The source must be found through an Errorf wrapper too; an error without a source comes back
  // as it was and yields a status without details.
  const Case cases[] = {
      {DownstreamError(Error::New("db down")), "downstream"},
      {PluginError(Error::New("bug")), "plugin"},
      {Errorf("wrapped: %w", PluginError(Error::New("bug"))), "plugin"},
      {plain, nullptr},
  };
  for (const Case& c : cases) {
    Error got = backend::EnrichWithErrorSource(c.err);
    if (c.source == nullptr) {
      EXPECT_EQ(got, c.err);
      EXPECT_EQ(backend::ToGrpcStatus(got).error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(backend::ToGrpcStatus(got).error_details(), "");
      continue;
    }
    grpc::Status st = backend::ToGrpcStatus(got);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << c.source;
    EXPECT_EQ(st.error_message(), c.err.Message()) << c.source;
    // The details bytes are a serialized google.rpc.Status holding one Any, and that unpacks to an
    // ErrorInfo whose metadata names the source.
    google::rpc::Status details;
    ASSERT_TRUE(details.ParseFromString(st.error_details())) << c.source;
    ASSERT_EQ(details.details_size(), 1) << c.source;
    google::rpc::ErrorInfo info;
    ASSERT_TRUE(details.details(0).UnpackTo(&info)) << c.source;
    EXPECT_EQ(info.metadata().at("errorSource"), c.source);
  }
}

// Here the wrapping happens after the enrichment, so the status must be found inside the wrapper:
// code and ErrorInfo come from the inner error, the text from the outer one.
TEST(ErrorSourceTest, WrappedStatusKeepsCodeDetailsAndContext) {
  Error inner = backend::EnrichWithErrorSource(DownstreamError(Error::New("db down")));
  grpc::Status bare = backend::ToGrpcStatus(inner);
  EXPECT_EQ(bare.error_message(), "db down");

  Error wrapped = Errorf("query A: %w", inner);
  grpc::Status st = backend::ToGrpcStatus(wrapped);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), wrapped.Message());
  google::rpc::Status details;
  ASSERT_TRUE(details.ParseFromString(st.error_details()));
  // The message inside the details must follow the wrapper too, or it would still read "db down"
  // without the context.
  EXPECT_EQ(details.message(), wrapped.Message());
  google::rpc::ErrorInfo info;
  ASSERT_TRUE(details.details(0).UnpackTo(&info));
  EXPECT_EQ(info.metadata().at("errorSource"), "downstream");

  // A code other than UNKNOWN shows that the inner status code is kept and is not merely the
  // default.
  EXPECT_EQ(backend::ToGrpcStatus(
                Errorf("ctx: %w", backend::GrpcError(grpc::StatusCode::NOT_FOUND, "gone")))
                .error_code(),
            grpc::StatusCode::NOT_FOUND);
}

TEST(FromProtoTest, QueryDataRequest) {
  pluginv2::QueryDataRequest p;
  // Stored with the http_ prefix and read back below as X-Id, without it.
  p.mutable_headers()->insert({"http_X-Id", "7"});
  pluginv2::DataQuery* q = p.add_queries();
  q->set_refid("A");
  q->set_maxdatapoints(100);
  q->set_intervalms(250);
  q->mutable_timerange()->set_fromepochms(1000);
  q->mutable_timerange()->set_toepochms(61000);
  q->set_json(R"({"rawSql":"select 1"})");
  p.set_format(pluginv2::JSON);

  backend::QueryDataRequest r = FromProto(p);
  ASSERT_EQ(r.Queries.size(), 1u);
  const backend::DataQuery& dq = r.Queries[0];
  EXPECT_EQ(dq.RefID, "A");
  EXPECT_EQ(dq.MaxDataPoints, 100);
  EXPECT_EQ(dq.Interval, std::chrono::milliseconds(250));
  EXPECT_EQ(dq.TimeRange.From.UnixMillis(), 1000);
  // 61000 - 1000 = 60000 ms, hence 60 seconds.
  EXPECT_EQ(dq.TimeRange.Duration(), std::chrono::seconds(60));
  EXPECT_EQ(dq.JSON, R"({"rawSql":"select 1"})");
  EXPECT_EQ(r.Format, backend::DataFrameFormat::kJSON);
  EXPECT_EQ(r.GetHTTPHeader("X-Id"), "7");
}

// A message the adapter no longer needs gives its large fields to the
// request model: the same request as from a copy, holding the same bytes
// rather than a second copy of them.
TEST(FromProtoTest, TakingAMessageApartMovesItsLargeFields) {
  // The strings are a megabyte long so that they live on the heap. Moving such a string hands over
  // its buffer and data() keeps its address, while a short one stored inside the string object
  // would change address even when moved.
  const std::string json = R"({"rawSql":"select 1","pad":")" + std::string(1 << 20, 'p') + "\"}";
  const std::string settings_json = R"({"pad":")" + std::string(1 << 20, 's') + "\"}";
  const std::string name(1 << 20, 'n');
  pluginv2::QueryDataRequest qd;
  qd.mutable_plugincontext()->set_orgid(3);
  pluginv2::DataSourceInstanceSettings* ds =
      qd.mutable_plugincontext()->mutable_datasourceinstancesettings();
  ds->set_id(9);
  ds->set_jsondata(settings_json);
  ds->set_name(name);
  qd.mutable_headers()->insert({"http_X-Id", "7"});
  for (const char* ref : {"A", "B"}) {
    pluginv2::DataQuery* q = qd.add_queries();
    q->set_refid(ref);
    q->set_intervalms(250);
    q->mutable_timerange()->set_toepochms(61000);
    q->set_json(json);
  }
  qd.set_format(pluginv2::JSON);
  pluginv2::QueryChunkedDataRequest chunked;
  // CopyFrom gives this message its own buffers, so its query is tracked by a pointer of its own.
  chunked.mutable_queries()->CopyFrom(qd.queries());
  // Must run before the move below; the lvalue picks the copying overload, so `qd` keeps its
  // buffers.
  const backend::QueryDataRequest copied = FromProto(qd);
  // Addresses are noted while the messages still own the strings; equal addresses after the
  // conversion prove that nothing was copied.
  const char* held[] = {qd.queries(0).json().data(), qd.queries(1).json().data(),
                        chunked.queries(0).json().data()};
  const char* settings_at = ds->jsondata().data();
  const char* name_at = ds->name().data();
  pluginv2::CallResourceRequest cr;
  cr.mutable_plugincontext()->CopyFrom(qd.plugincontext());
  // Taken from `cr` and not from `ds`, because the copied context has its own buffer.
  const char* resource_settings_at =
      cr.plugincontext().datasourceinstancesettings().jsondata().data();

  const backend::QueryDataRequest moved = FromProto(std::move(qd));
  const backend::QueryChunkedDataRequest moved_chunked = FromProto(std::move(chunked));
  ASSERT_EQ(moved.Queries.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(moved.Queries[i].JSON.data(), held[i]) << i;
    EXPECT_EQ(moved.Queries[i].JSON, json) << i;
    EXPECT_EQ(moved.Queries[i].RefID, copied.Queries[i].RefID) << i;
    EXPECT_EQ(moved.Queries[i].Interval, copied.Queries[i].Interval) << i;
    EXPECT_EQ(moved.Queries[i].TimeRange.To.UnixMillis(), 61000) << i;
  }
  EXPECT_EQ(moved.PluginContext.OrgID, 3);
  // The data source's settings JSON and name too; copies of the settings
  // (every module that keeps them has one) share those bytes.
  ASSERT_TRUE(moved.PluginContext.DataSourceInstanceSettings);
  const backend::DataSourceInstanceSettings kept = *moved.PluginContext.DataSourceInstanceSettings;
  EXPECT_EQ(kept.ID, 9);
  EXPECT_EQ(kept.JSONData, settings_json);
  // The address survives both the move out of the message and the copy into `kept`.
  EXPECT_EQ(kept.JSONData.data(), settings_at);
  EXPECT_EQ(kept.Name, name);
  EXPECT_EQ(kept.Name.data(), name_at);
  EXPECT_EQ(copied.PluginContext.DataSourceInstanceSettings->JSONData, settings_json);
  EXPECT_EQ(moved.GetHTTPHeader("X-Id"), "7");
  EXPECT_EQ(moved.Format, backend::DataFrameFormat::kJSON);
  EXPECT_EQ(moved_chunked.Queries.at(0).JSON.data(), held[2]);

  cr.set_path("tables");
  cr.set_method("POST");
  (*cr.mutable_headers())["Accept"].add_values("*/*");
  cr.set_body(json);
  const char* body_at = cr.body().data();
  const backend::CallResourceRequest resource = FromProto(std::move(cr));
  EXPECT_EQ(resource.Body.data(), body_at);
  EXPECT_EQ(resource.Body, json);
  EXPECT_EQ(resource.Path, "tables");
  EXPECT_EQ(resource.Method, "POST");
  EXPECT_EQ(resource.Headers.at("Accept").at(0), "*/*");
  ASSERT_TRUE(resource.PluginContext.DataSourceInstanceSettings);
  // The context inside a resource call goes through the moving overload as well, so its settings
  // JSON keeps its address.
  EXPECT_EQ(resource.PluginContext.DataSourceInstanceSettings->JSONData.data(),
            resource_settings_at);
  EXPECT_EQ(resource.PluginContext.OrgID, 3);
}

// Absolute ranges beyond what int64 nanoseconds hold (the year 1000, the
// last day of 9999) are clamped to the representable ends, never wrapped.
TEST(FromProtoTest, FarInstantsAreClamped) {
  // Int64 nanoseconds reach about 292 years either side of 1970, hence the ends in 1677 and 2262.
  // The last row is within range; its 123 ms are simply not printed by the format.
  struct Case {
    int64_t from_ms, to_ms;
    const char *from, *to;
  } cases[] = {
      {-30610224000000, 253402300799999, "1677-09-21T00:12:43Z", "2262-04-11T23:47:16Z"},
      {INT64_MIN, INT64_MAX, "1677-09-21T00:12:43Z", "2262-04-11T23:47:16Z"},
      {0, 1714557600123, "1970-01-01T00:00:00Z", "2024-05-01T10:00:00Z"},
  };
  for (const Case& c : cases) {
    pluginv2::TimeRange tr;
    tr.set_fromepochms(c.from_ms);
    tr.set_toepochms(c.to_ms);
    backend::TimeRange r = FromProto(tr);
    EXPECT_EQ(FormatRFC3339(r.From), c.from) << c.from_ms;
    EXPECT_EQ(FormatRFC3339(r.To), c.to) << c.to_ms;
    // The two clamped ends lie about 584 years apart, more than int64 nanoseconds hold, so a
    // difference that wrapped would come out negative.
    EXPECT_GT(r.Duration().count(), 0) << c.to_ms;
  }
  pluginv2::DataSourceInstanceSettings s;
  // The same upper limit applies to a single instant: 253402300799999 ms lies in the year 9999 and
  // comes back as the largest representable value.
  s.set_lastupdatedms(253402300799999);
  EXPECT_EQ(FromProto(s, "p").Updated.UnixMillis(), Time::kMaxUnixMillis);
}

}  // namespace
}  // namespace vt::transport
