// aws-resolve: resolves credentials and region from this process's
// environment and shared files exactly as the plugin does, and prints one
// JSON line: {"accessKeyId","secretAccessKey","sessionToken","region"} or
// {"error"}. The credential oracle test compares it with the AWS SDK for
// JavaScript.
#include <cstdio>

#include "aws/defaults/load.h"
#include "core/json.h"

int main() {
  using namespace vt;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  JsonWriter w;
  w.BeginObject();
  auto cfg = aws::LoadDefaultConfig(ctx, {});
  if (!cfg.ok()) {
    w.Key("error").String(cfg.error().Message());
  } else {
    auto v = cfg->Credentials->Retrieve(ctx);
    if (!v.ok()) {
      w.Key("error").String(v.error().Message());
    } else {
      w.Key("accessKeyId").String(v->keys.access_key_id);
      w.Key("secretAccessKey").String(v->keys.secret_access_key);
      w.Key("sessionToken").String(v->keys.session_token);
    }
    w.Key("region").String(cfg->Region);
  }
  w.EndObject();
  std::printf("%s\n", w.str().c_str());
  cancel();
  return 0;
}
