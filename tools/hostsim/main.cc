// vt-hostsim: plays the dashboards host against a plugin executable.
//
//   vt-hostsim --plugin PATH [--settings FILE] [--tls] [--multiplex] [--raw] [--quiet]
//              COMMAND [options]
//
// Commands:
//   query     [--ref A] [--query JSON] [--format arrow|json] [--from MS] [--to MS]
//   chunked   the same options; QueryChunkedData, one block per chunk
//   health
//   resource  [--path P] [--method M] [--body TEXT]
//   metrics
//   bench     [--calls N] [--clients C]   QueryData calls; reports calls/s, p50, p99
//
// --multiplex asks the plugin to multiplex its socket; every gRPC connection
// is then one stream of a single socket connection.
//
// Arrow frames are printed as tables (names, types, values), JSON frames
// as the JSON text the plugin sent; --raw prints whole messages as JSON.
//
// The settings file is a JSON object with "id", "uid", "name", "jsonData"
// (object), "secureJsonData" (object of strings) and "lastUpdatedMS".
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "sdk/genproto/pluginv2/backend.grpc.pb.h"
#include "sdk/data/arrow/reader/ipc_reader.h"
#include "tools/hostsim/frame_table.h"
#include "tools/hostsim/plugin_process.h"

namespace vt::hostsim {
namespace {

struct Args {
  std::string plugin, settings, command = "query";
  std::map<std::string, std::string> opts;
  bool tls = false, multiplex = false, raw = false, quiet = false;
};

int Usage() {
  std::fprintf(stderr,
               "usage: vt-hostsim --plugin PATH [--settings FILE] [--tls] [--multiplex] [--raw] [--quiet] "
               "{query|chunked|health|resource|metrics|bench} [options]\n");
  return 2;
}

Result<pluginv2::PluginContext> LoadPluginContext(const std::string& file) {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid("vantrel-redshift-datasource");
  pc.set_useragent("Vantrel/11.0.0 (linux; amd64)");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("hostsim");
  ds->set_name("hostsim");
  ds->set_jsondata("{}");
  if (file.empty()) return pc;
  std::ifstream in(file);
  if (!in) return Error::New("cannot read settings file " + file);
  std::stringstream ss;
  ss << in.rdbuf();
  VT_ASSIGN_OR_RETURN(JsonDocument doc, JsonDocument::Parse(ss.str()));
  JsonValue root = doc.root();
  ds->set_id(root.Get("id").Int64Or(1));
  ds->set_uid(root.Get("uid").StringOr("hostsim"));
  ds->set_name(root.Get("name").StringOr("hostsim"));
  ds->set_lastupdatedms(root.Get("lastUpdatedMS").Int64Or(0));
  if (root.Get("jsonData").valid()) ds->set_jsondata(root.Get("jsonData").ToJson());
  for (const auto& [k, v] : root.Get("secureJsonData").Members()) {
    (*ds->mutable_decryptedsecurejsondata())[std::string(k)] = v.StringOr("");
  }
  for (const auto& [k, v] : root.Get("config").Members()) {
    (*pc.mutable_vantrelconfig())[std::string(k)] = v.StringOr("");
  }
  return pc;
}

std::string Opt(const Args& a, const std::string& key, const std::string& def) {
  auto it = a.opts.find(key);
  return it == a.opts.end() ? def : it->second;
}

std::string ToJson(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.add_whitespace = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return out;
}

int Fail(const grpc::Status& s) {
  std::fprintf(stderr, "call failed: code %d: %s\n", static_cast<int>(s.error_code()),
               s.error_message().c_str());
  return 1;
}

pluginv2::QueryDataRequest QueryRequest(const Args& a, const pluginv2::PluginContext& pc) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = pc;
  req.set_format(Opt(a, "format", "arrow") == "json" ? pluginv2::JSON : pluginv2::ARROW);
  auto* q = req.add_queries();
  q->set_refid(Opt(a, "ref", "A"));
  q->set_json(Opt(a, "query", "{}"));
  q->set_maxdatapoints(1000);
  q->set_intervalms(1000);
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  q->mutable_timerange()->set_fromepochms(std::stoll(Opt(a, "from", std::to_string(now - 3600000))));
  q->mutable_timerange()->set_toepochms(std::stoll(Opt(a, "to", std::to_string(now))));
  return req;
}

void PrintFrame(int i, const std::string& bytes, pluginv2::DataFrameFormat format);

void PrintQueryResponse(const pluginv2::QueryDataResponse& resp) {
  for (const auto& [ref, r] : resp.responses()) {
    std::printf("query %s: status %d%s%s\n", ref.c_str(), r.status(),
                r.error().empty() ? "" : " error: ", r.error().c_str());
    if (!r.errorsource().empty()) std::printf("  error source: %s\n", r.errorsource().c_str());
    for (int i = 0; i < r.frames_size(); ++i) {
      const std::string& f = r.frames(i);
      PrintFrame(i, f, r.format());
    }
  }
}

// JSON frames are printed as they came; Arrow frames as a table.
void PrintFrame(int i, const std::string& bytes, pluginv2::DataFrameFormat format) {
  if (format == pluginv2::JSON) {
    std::printf("  frame %d (JSON): %s\n", i, bytes.c_str());
    return;
  }
  Result<data::IpcTable> table = data::ReadIpcFile(bytes);
  if (!table.ok()) {
    std::printf("  frame %d: Arrow IPC file, %zu bytes, unreadable: %s\n", i, bytes.size(),
                table.error().Message().c_str());
    return;
  }
  std::printf("  frame %d: %s", i, FormatTable(*table, "    ").substr(4).c_str());
}

void PrintChunk(const pluginv2::QueryChunkedDataResponse& c) {
  std::printf("chunk query %s frame %s: status %d%s%s\n", c.refid().c_str(), c.frameid().c_str(),
              c.status(), c.error().empty() ? "" : " error: ", c.error().c_str());
  if (!c.frame().empty()) PrintFrame(0, c.frame(), c.format());
}

int RunBench(PluginProcess& p, const Args& a, const pluginv2::PluginContext& pc) {
  int calls = std::stoi(Opt(a, "calls", "2000"));
  int clients = std::max(1, std::stoi(Opt(a, "clients", "1")));
  pluginv2::QueryDataRequest req = QueryRequest(a, pc);
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::atomic<int> failures{0};
  std::vector<std::unique_ptr<pluginv2::Data::Stub>> stubs;
  for (int c = 0; c < clients; ++c) stubs.push_back(pluginv2::Data::NewStub(p.NewChannel()));
  // Warm up every connection and the instance.
  for (auto& s : stubs) {
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    s->QueryData(&ctx, req, &resp);
  }
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int n = calls / clients + (c < calls % clients ? 1 : 0);
      lat[static_cast<size_t>(c)].reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        grpc::ClientContext ctx;
        pluginv2::QueryDataResponse resp;
        auto t0 = std::chrono::steady_clock::now();
        grpc::Status s = stubs[static_cast<size_t>(c)]->QueryData(&ctx, req, &resp);
        auto t1 = std::chrono::steady_clock::now();
        if (!s.ok()) ++failures;
        lat[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double q) { return all.empty() ? 0 : all[static_cast<size_t>(q * (all.size() - 1))]; };
  std::printf("QueryData: %d calls, %d clients, %.0f calls/s, p50 %.0f us, p99 %.0f us, %d failed\n",
              calls, clients, calls / secs, pct(0.5), pct(0.99), failures.load());
  return failures.load() == 0 ? 0 : 1;
}

int Run(const Args& a) {
  Result<pluginv2::PluginContext> pc = LoadPluginContext(a.settings);
  if (!pc.ok()) {
    std::fprintf(stderr, "%s\n", pc.error().Message().c_str());
    return 1;
  }
  auto started = PluginProcess::Start(a.plugin, a.tls, a.multiplex);
  if (!started.ok()) {
    std::fprintf(stderr, "start plugin: %s\n", started.error().Message().c_str());
    return 1;
  }
  PluginProcess& p = **started;
  if (!a.quiet) p.StreamStdio();
  auto channel = p.NewChannel();
  int rc = 0;
  if (a.command == "query") {
    auto stub = pluginv2::Data::NewStub(channel);
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    grpc::Status s = stub->QueryData(&ctx, QueryRequest(a, *pc), &resp);
    if (!s.ok()) {
      rc = Fail(s);
    } else if (a.raw) {
      std::printf("%s\n", ToJson(resp).c_str());
    } else {
      PrintQueryResponse(resp);
    }
  } else if (a.command == "chunked") {
    auto stub = pluginv2::Data::NewStub(channel);
    grpc::ClientContext ctx;
    pluginv2::QueryDataRequest q = QueryRequest(a, *pc);
    pluginv2::QueryChunkedDataRequest req;
    *req.mutable_plugincontext() = q.plugincontext();
    *req.mutable_queries() = q.queries();
    req.set_format(q.format());
    auto reader = stub->QueryChunkedData(&ctx, req);
    pluginv2::QueryChunkedDataResponse chunk;
    while (reader->Read(&chunk)) {
      if (a.raw) {
        std::printf("%s\n", ToJson(chunk).c_str());
      } else {
        PrintChunk(chunk);
      }
    }
    grpc::Status s = reader->Finish();
    if (!s.ok()) rc = Fail(s);
  } else if (a.command == "health") {
    auto stub = pluginv2::Diagnostics::NewStub(channel);
    grpc::ClientContext ctx;
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = *pc;
    pluginv2::CheckHealthResponse resp;
    grpc::Status s = stub->CheckHealth(&ctx, req, &resp);
    if (!s.ok()) {
      rc = Fail(s);
    } else if (a.raw) {
      std::printf("%s\n", ToJson(resp).c_str());
    } else {
      std::printf("health: %s: %s\n", pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status()).c_str(),
                  resp.message().c_str());
    }
  } else if (a.command == "metrics") {
    auto stub = pluginv2::Diagnostics::NewStub(channel);
    grpc::ClientContext ctx;
    pluginv2::CollectMetricsRequest req;
    *req.mutable_plugincontext() = *pc;
    pluginv2::CollectMetricsResponse resp;
    grpc::Status s = stub->CollectMetrics(&ctx, req, &resp);
    rc = s.ok() ? (std::printf("%s", resp.metrics().prometheus().c_str()), 0) : Fail(s);
  } else if (a.command == "resource") {
    auto stub = pluginv2::Resource::NewStub(channel);
    grpc::ClientContext ctx;
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = *pc;
    req.set_path(Opt(a, "path", ""));
    req.set_method(Opt(a, "method", "GET"));
    req.set_url("/" + req.path());
    req.set_body(Opt(a, "body", ""));
    auto reader = stub->CallResource(&ctx, req);
    pluginv2::CallResourceResponse part;
    bool first = true;
    while (reader->Read(&part)) {
      if (a.raw) {
        std::printf("%s\n", ToJson(part).c_str());
        continue;
      }
      if (first) {
        std::printf("status %d\n", part.code());
        for (const auto& [k, v] : part.headers()) {
          for (const auto& x : v.values()) std::printf("%s: %s\n", k.c_str(), x.c_str());
        }
        std::printf("\n");
        first = false;
      }
      std::fwrite(part.body().data(), 1, part.body().size(), stdout);
    }
    if (!a.raw) std::printf("\n");
    grpc::Status s = reader->Finish();
    if (!s.ok()) rc = Fail(s);
  } else if (a.command == "bench") {
    rc = RunBench(p, a, *pc);
  } else {
    rc = Usage();
  }
  std::fflush(stdout);
  int status = p.Shutdown();
  if (status != 0) {
    std::fprintf(stderr, "plugin exit status %d\n", status);
    if (rc == 0) rc = 1;
  }
  return rc;
}

}  // namespace
}  // namespace vt::hostsim

int main(int argc, char** argv) {
  vt::hostsim::Args a;
  bool have_command = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--plugin") {
      a.plugin = value();
    } else if (arg == "--settings") {
      a.settings = value();
    } else if (arg == "--tls") {
      a.tls = true;
    } else if (arg == "--multiplex") {
      a.multiplex = true;
    } else if (arg == "--raw") {
      a.raw = true;
    } else if (arg == "--quiet") {
      a.quiet = true;
    } else if (arg.rfind("--", 0) == 0) {
      a.opts[arg.substr(2)] = value();
    } else if (!have_command) {
      a.command = arg;
      have_command = true;
    } else {
      return vt::hostsim::Usage();
    }
  }
  if (a.plugin.empty()) return vt::hostsim::Usage();
  return vt::hostsim::Run(a);
}
