// Feeds arbitrary bytes as a CallResource request of the host protocol:
// protobuf decoding, conversion to the request model, the resource URL
// checks and the router with the kinds of patterns the plugin registers.
// Every input must end in an answer or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "sdk/backend/resource/httpadapter/adapter.h"
#include "sdk/backend/resource/httpadapter/router.h"
#include "sdk/genproto/pluginv2/backend.pb.h"
#include "sdk/transport/convert_from_protobuf.h"

namespace {

namespace http = vt::backend::httpadapter;

class Discard final : public vt::backend::CallResourceResponseSender {
 public:
  vt::Error Send(const vt::backend::CallResourceResponse&) override { return nullptr; }
};

// Echoes what the router and the request model made of the call.
void Echo(http::ResponseWriter& w, const http::Request& r) {
  std::string out = r.Method + " " + r.Target() + " " + r.PathValue("name") + " " +
                    r.PathValue("rest") + " " + r.QueryValue("q") + " " + r.HeaderValue("X-A");
  w.Header()["X-Route"].push_back(r.Path);
  w.Write(out);
}

std::shared_ptr<vt::backend::CallResourceHandler> NewAdapter() {
  auto router = std::make_shared<http::Router>();
  for (const char* pattern : {"/", "/databases", "GET /schemas", "POST /tables/{name}",
                              "/columns/{name}/x", "/files/{rest...}", "PUT /a/{name}/{rest...}"}) {
    if (router->HandleFunc(pattern, Echo)) __builtin_trap();
  }
  return http::New(router);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<vt::backend::CallResourceHandler> adapter = NewAdapter();
  pluginv2::CallResourceRequest proto;
  if (!proto.ParseFromArray(data, static_cast<int>(size))) return 0;
  vt::backend::CallResourceRequest req = vt::transport::FromProto(proto);
  Discard sender;
  (void)adapter->CallResource(vt::Context::Background(), req, sender);
  return 0;
}
