// Feeds arbitrary bytes as QueryData and CheckHealth requests of the host
// protocol: protobuf decoding, conversion to the request model (plugin
// context, instance settings, time ranges, headers) and, for each query,
// the SQL query model read from its JSON. Nothing may crash.
#include <cstddef>
#include <cstdint>

#include "sdk/genproto/pluginv2/backend.pb.h"
#include "sdk/transport/convert_from_protobuf.h"
#include "sqlsource/sqlutil/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pluginv2::QueryDataRequest proto;
  if (proto.ParseFromArray(data, static_cast<int>(size))) {
    vt::backend::QueryDataRequest req = vt::transport::FromProto(proto);
    (void)req.GetHTTPHeaders();
    for (const auto& q : req.Queries) {
      (void)q.TimeRange.Duration();
      (void)vt::sqlutil::GetQuery(q);
    }
  }
  pluginv2::CheckHealthRequest health;
  if (health.ParseFromArray(data, static_cast<int>(size))) {
    (void)vt::transport::FromProto(health);
  }
  return 0;
}
