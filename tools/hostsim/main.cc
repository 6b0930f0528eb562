// vt-hostsim: plays the dashboards host against a plugin executable.
//
//   vt-hostsim --plugin PATH [--settings FILE] [--tls] [--multiplex] [--raw] [--quiet]
//              COMMAND [options]
//
// Commands:
//   query     [--ref A] [--query JSON] [--format arrow|json] [--from MS] [--to MS]
//             [--timeout-ms N] [--cancel-after-ms N] [--expect cancelled]
//             --expect cancelled: the step passes when the call ends
//             cancelled and fails when it is answered (a cancellation that
//             came too late) or fails otherwise
//   chunked   the same options; QueryChunkedData, one block per chunk
//   health
//   resource  [--path P] [--method M] [--body TEXT]
//   metrics   [--diff] [--match TEXT]   with --diff (in a session): only the
//                        series that changed since the previous metrics
//                        command (histogram buckets left out)
//   bench     [--calls N] [--clients C]   QueryData calls; reports calls/s, p50, p99
//   viewers   [--count N] and the query options: N viewers send the same
//             query at the same moment, each on a connection of its own;
//             prints each viewer's answer (rows, error) and time
//   async     [--query JSON] [--poll-ms N] [--cancel-after-ms N]
//             the asynchronous flow: start, poll until the statement ends,
//             fetch; with --cancel-after-ms, cancel it through "/cancel"
//   title     TEXT   prints a heading
//   session   FILE   runs each line of FILE (a command and its options, as on
//                    this command line; # starts a comment) against one
//                    plugin process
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "sdk/data/arrow/reader/ipc_reader.h"
#include "sdk/genproto/pluginv2/backend.grpc.pb.h"
#include "tools/hostsim/frame_table.h"
#include "tools/hostsim/plugin_process.h"

namespace vt::hostsim {
namespace {

// One parsed command line, used for the program's own arguments and for each line of a session
// file. Run reads plugin, settings, tls, multiplex and quiet once, so giving them on a session
// line has no effect there. opts holds option values as text, keyed by name without the leading
// dashes.
struct Args {
  std::string plugin, settings, command = "query";
  std::map<std::string, std::string> opts;
  bool tls = false, multiplex = false, raw = false, quiet = false;
};

// Returns 2, the exit code for a malformed command line, so that callers can return its result
// directly; a command that ran and failed gives 1.
int Usage() {
  std::fprintf(
      stderr,
      "usage: vt-hostsim --plugin PATH [--settings FILE] [--tls] [--multiplex] [--raw] [--quiet] "
      "{query|chunked|health|resource|metrics|bench|async|title|session} [options]\n");
  return 2;
}

// What the commands of one session share.
struct Session {
  std::map<std::string, double> metrics;  // the last metrics snapshot
  // Set by the first "metrics --diff", which only records a baseline. A flag of its own is needed
  // because an empty snapshot is a valid baseline. Metrics without --diff leaves both fields
  // alone.
  bool have_metrics = false;
};

// Builds the context sent with the requests. Without a settings file the defaults set here are
// used as they are; with one, members missing from the file fall back to the same values. An
// unreadable file is an error, which Run reports before it starts a plugin.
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
  // An optional "config" object goes to the context itself, beside the data source settings,
  // because it is not part of the instance.
  for (const auto& [k, v] : root.Get("config").Members()) {
    (*pc.mutable_vantrelconfig())[std::string(k)] = v.StringOr("");
  }
  return pc;
}

// The default stands in only for an absent key. An option given as the last word is stored with an
// empty value, and that empty text is what comes back.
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

// Reports a failed gRPC call on stderr and returns 1, so that callers can use it as their exit
// code. Meant for a status already known not to be OK.
int Fail(const grpc::Status& s) {
  std::fprintf(stderr, "call failed: code %d: %s\n", static_cast<int>(s.error_code()),
               s.error_message().c_str());
  return 1;
}

// Builds a request with a single query. Both default bounds come from one clock reading, so the
// default range is exactly one hour (3600000 ms) ending now. RunAsync calls this again for each
// poll, which moves a default range forward between polls.
pluginv2::QueryDataRequest QueryRequest(const Args& a, const pluginv2::PluginContext& pc) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = pc;
  // Only the exact text "json" selects JSON; other values give Arrow.
  req.set_format(Opt(a, "format", "arrow") == "json" ? pluginv2::JSON : pluginv2::ARROW);
  auto* q = req.add_queries();
  q->set_refid(Opt(a, "ref", "A"));
  q->set_json(Opt(a, "query", "{}"));
  q->set_maxdatapoints(1000);
  q->set_intervalms(1000);
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  q->mutable_timerange()->set_fromepochms(
      std::stoll(Opt(a, "from", std::to_string(now - 3600000))));
  q->mutable_timerange()->set_toepochms(std::stoll(Opt(a, "to", std::to_string(now))));
  return req;
}

void PrintFrame(int i, const std::string& bytes, pluginv2::DataFrameFormat format);

// Prints the error, if there is one, and then still prints the frames, so a partial answer stays
// visible. The responses sit in a protobuf map, whose order is not fixed; that is harmless while
// QueryRequest sends one query.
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
  // The title continues the "frame N: " text, so the indent of the first line is cut off. The 4
  // must match the length of the indent passed to FormatTable. The table ends with its own line
  // break, hence none in the format.
  std::printf("  frame %d: %s", i, FormatTable(*table, "    ").substr(4).c_str());
}

// A chunk carries at most one frame, so the frame number printed is 0 each time. A chunk without a
// frame, such as one that reports an error, prints its heading alone.
void PrintChunk(const pluginv2::QueryChunkedDataResponse& c) {
  std::printf("chunk query %s frame %s: status %d%s%s\n", c.refid().c_str(), c.frameid().c_str(),
              c.status(), c.error().empty() ? "" : " error: ", c.error().c_str());
  if (!c.frame().empty()) PrintFrame(0, c.frame(), c.format());
}

// Fails when a call fails or when an answered call holds a query with an error. The threads share
// the request, which they only read, and each writes to its own slot of lines, so no lock is
// needed; the output is printed after the join, in viewer order.
int RunViewers(PluginProcess& p, const Args& a, const pluginv2::PluginContext& pc) {
  const int count = std::max(1, std::stoi(Opt(a, "count", "2")));
  pluginv2::QueryDataRequest req = QueryRequest(a, pc);
  std::vector<std::unique_ptr<pluginv2::Data::Stub>> stubs;
  // Filled before the first thread starts, because the threads index this vector and it must not
  // grow while they run.
  for (int v = 0; v < count; ++v) stubs.push_back(pluginv2::Data::NewStub(p.NewChannel()));
  std::vector<std::string> lines(static_cast<size_t>(count));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int v = 0; v < count; ++v) {
    // v is copied because the loop changes it while threads start. The rest is captured by
    // reference and stays alive until the join below.
    threads.emplace_back([&, v] {
      grpc::ClientContext ctx;
      pluginv2::QueryDataResponse resp;
      auto t0 = std::chrono::steady_clock::now();
      grpc::Status s = stubs[static_cast<size_t>(v)]->QueryData(&ctx, req, &resp);
      double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      std::string what;
      if (!s.ok()) {
        ++failures;
        what = "call failed: " + s.error_message();
      } else {
        for (const auto& [ref, dr] : resp.responses()) {
          if (!dr.error().empty()) {
            ++failures;
            what += ref + ": error " + dr.error() + " ";
            continue;
          }
          int64_t rows = 0;
          for (const auto& frame : dr.frames()) {
            auto table = data::ReadIpcFile(frame);
            // Rows are summed over the frames of one query; a frame that does not decode as Arrow
            // adds nothing.
            if (table.ok()) rows += table->num_rows;
          }
          what += ref + ": " + std::to_string(rows) + " row(s) ";
        }
      }
      char buf[64];
      std::snprintf(buf, sizeof(buf), "in %.0f ms", ms);
      lines[static_cast<size_t>(v)] = "  viewer " + std::to_string(v + 1) + ": " + what + buf;
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
  return failures.load() == 0 ? 0 : 1;
}

// Runs the calls on parallel clients with a connection each. Every client records its latencies in
// a vector of its own, and these are merged after the join, so the timed loop takes no lock. The
// exit code depends on failed calls only: unlike RunViewers, it does not look at errors inside an
// answer.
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
    // The result is dropped on purpose: a warm-up call is neither timed nor counted, and the clock
    // starts after all of them.
    s->QueryData(&ctx, req, &resp);
  }
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      // Spreads the remainder over the first clients: 10 calls on 3 clients become 4, 3 and 3, so
      // the shares add up to the calls asked for.
      int n = calls / clients + (c < calls % clients ? 1 : 0);
      lat[static_cast<size_t>(c)].reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        grpc::ClientContext ctx;
        pluginv2::QueryDataResponse resp;
        auto t0 = std::chrono::steady_clock::now();
        grpc::Status s = stubs[static_cast<size_t>(c)]->QueryData(&ctx, req, &resp);
        auto t1 = std::chrono::steady_clock::now();
        if (!s.ok()) ++failures;
        // Failed calls are recorded as well, so they count in the percentiles and in calls/s.
        lat[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Picks a sample by its rank, rounded down, without interpolation. With 2000 samples, p50 is
  // index 999 (0.5 * 1999 = 999.5) and p99 is index 1979. Needs the sorted vector.
  auto pct = [&](double q) {
    return all.empty() ? 0 : all[static_cast<size_t>(q * (all.size() - 1))];
  };
  std::printf(
      "QueryData: %d calls, %d clients, %.0f calls/s, p50 %.0f us, p99 %.0f us, %d failed\n", calls,
      clients, calls / secs, pct(0.5), pct(0.99), failures.load());
  return failures.load() == 0 ? 0 : 1;
}

// Splits a session line into words: blanks separate, single and double
// quotes group (no escapes inside single quotes; \" and \\ inside double).
std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string cur;
  // Tells an empty quoted word from no word at all: "" sets it without adding a character, so an
  // option can be given an empty value. Runs of blanks leave it false and produce no words.
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\'' || c == '"') {
      in_word = true;
      // A quoted part joins the text around it, so a"b c"d is the one word ab cd. A quote that is
      // never closed runs to the end of the line.
      for (++i; i < line.size() && line[i] != c; ++i) {
        // The backslash is dropped and the next character taken as it is, whatever it is: \n
        // inside double quotes gives n. JSON with escapes of its own is therefore easier to write
        // in single quotes.
        if (c == '"' && line[i] == '\\' && i + 1 < line.size()) ++i;
        cur.push_back(line[i]);
      }
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(cur));
      // After the move the string's content is unspecified; clear() makes it empty again for the
      // next word.
      cur.clear();
      in_word = false;
    } else {
      cur.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

// Parses flags and the command; false on a malformed command line.
bool ParseArgs(const std::vector<std::string>& words, Args* a) {
  bool have_command = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& arg = words[i];
    // Takes the next word as the value, even one that starts with dashes, and moves i so that the
    // loop does not see it again. At the end of the line the value is empty. arg still refers to
    // the option's own word afterwards.
    auto value = [&]() -> std::string { return i + 1 < words.size() ? words[++i] : ""; };
    if (arg == "--plugin") {
      a->plugin = value();
    } else if (arg == "--settings") {
      a->settings = value();
    } else if (arg == "--tls") {
      a->tls = true;
    } else if (arg == "--multiplex") {
      a->multiplex = true;
    } else if (arg == "--raw") {
      a->raw = true;
    } else if (arg == "--quiet") {
      a->quiet = true;
    } else if (arg == "--diff") {
      // Must come before the general "--" branch, which would take the following word as the value
      // of --diff.
      a->opts["diff"] = "1";
    } else if (arg.rfind("--", 0) == 0) {
      // Names are not checked here. Each command looks up the options it knows, so a misspelled
      // one is ignored without a message.
      a->opts[arg.substr(2)] = value();
    } else if (!have_command) {
      a->command = arg;
      have_command = true;
    } else if (a->command == "title" || a->command == "session") {
      // The remaining bare words are joined with single blanks, so a heading or a file name with
      // blanks needs no quotes, unless it has several blanks in a row.
      a->opts["text"] += (a->opts["text"].empty() ? "" : " ") + arg;
    } else {
      return false;
    }
  }
  return true;
}

// The samples of a Prometheus text exposition: series (name and labels) to
// value.
std::map<std::string, double> ParseMetrics(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last blank because label values may contain blanks: x{a="b c"} 3 gives the key
    // x{a="b c"} and the value 3. The value must be the last field on the line.
    size_t sp = line.rfind(' ');
    if (sp == std::string::npos) continue;
    out[line.substr(0, sp)] = std::strtod(line.c_str() + sp + 1, nullptr);
  }
  return out;
}

// One resource call; returns status and body.
std::pair<int, std::string> CallResource(const std::shared_ptr<grpc::Channel>& channel,
                                         const pluginv2::PluginContext& pc, const std::string& path,
                                         const std::string& method, const std::string& body,
                                         grpc::Status* status) {
  auto stub = pluginv2::Resource::NewStub(channel);
  grpc::ClientContext ctx;
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = pc;
  req.set_path(path);
  req.set_method(method);
  req.set_url("/" + path);
  req.set_body(body);
  auto reader = stub->CallResource(&ctx, req);
  pluginv2::CallResourceResponse part;
  int code = 0;
  std::string out;
  // The answer arrives as a stream of parts. The code is the first one that is not zero and the
  // bodies are joined in order. Finish may only follow once Read has returned false. Callers must
  // check the status, since a failed call can leave the code at 0 and the body incomplete.
  while (reader->Read(&part)) {
    if (code == 0) code = part.code();
    out += part.body();
  }
  *status = reader->Finish();
  return {code, out};
}

// Prints a JSON answer of a resource route readably: lists of texts one
// per line, lists of objects as a table, anything else as it came.
void PrintResourceBody(const std::string& body) {
  auto doc = JsonDocument::Parse(body);
  if (!doc.ok() || !doc->root().IsArray()) {
    std::printf("%s\n", body.c_str());
    return;
  }
  std::vector<JsonValue> items = doc->root().Elements();
  if (items.empty()) {
    std::printf("  (none)\n");
    return;
  }
  // The first element decides the layout for the whole list, and for objects its members become
  // the columns. Later objects show a blank where a member is missing, and members that only they
  // have are not printed.
  if (!items[0].IsObject()) {
    for (const JsonValue& v : items)
      std::printf("  %s\n",
                  v.IsString() ? std::string(*v.GetString()).c_str() : v.ToJson().c_str());
    return;
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : items[0].Members()) keys.emplace_back(k);
  std::vector<std::vector<std::string>> rows{keys};
  for (const JsonValue& item : items) {
    std::vector<std::string> row;
    for (const std::string& k : keys) {
      JsonValue v = item.Get(k);
      row.push_back(!v.valid() ? "" : v.IsString() ? std::string(*v.GetString()) : v.ToJson());
    }
    rows.push_back(std::move(row));
  }
  std::vector<size_t> width(keys.size(), 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  for (size_t ri = 0; ri < rows.size(); ++ri) {
    std::string line = " ";
    for (size_t i = 0; i < rows[ri].size(); ++i) {
      // Each column takes its width plus 3 characters. With width 4, the cell "ab" becomes a
      // blank, ab, three blanks and a bar, 7 in all. Widths are in bytes here, which keeps the
      // subtraction from wrapping.
      line += " " + rows[ri][i] + std::string(width[i] - rows[ri][i].size() + 1, ' ') + "|";
    }
    // Removes the bar after the last column.
    line.pop_back();
    std::printf("%s\n", line.c_str());
    if (ri == 0) {
      std::string rule = " ";
      // One blank, width + 1 dashes and a plus sign make the same width + 3 characters, so each
      // plus sits under a bar.
      for (size_t w : width) rule += " " + std::string(w + 1, '-') + "+";
      rule.pop_back();
      std::printf("%s\n", rule.c_str());
    }
  }
}

// The "custom" object of the first frame's meta: (queryID, status).
std::pair<std::string, std::string> AsyncState(const pluginv2::DataResponse& r) {
  // Returns a pair of empty texts when there is no frame, the frame or its meta cannot be read, or
  // no meta entry exists. RunAsync takes an empty status as "not ended yet" and goes on polling.
  if (r.frames_size() == 0) return {};
  auto table = data::ReadIpcFile(r.frames(0));
  if (!table.ok()) return {};
  for (const auto& [k, v] : table->metadata) {
    if (k != "meta") continue;
    auto doc = JsonDocument::Parse(v);
    if (!doc.ok()) return {};
    JsonValue custom = doc->root().Get("custom");
    return {custom.Get("queryID").StringOr(), custom.Get("status").StringOr()};
  }
  return {};
}

// The asynchronous flow as a client runs it: start, poll, fetch.
int RunAsync(const std::shared_ptr<grpc::Channel>& channel, const Args& a,
             const pluginv2::PluginContext& pc) {
  auto doc = JsonDocument::Parse(Opt(a, "query", "{}"));
  if (!doc.ok() || !doc->root().IsObject()) {
    std::fprintf(stderr, "async: --query must be a JSON object\n");
    return 1;
  }
  // The query with "meta": {"queryFlow": "async"} and the given members.
  JsonWriter w;
  w.BeginObject();
  for (const auto& [k, v] : doc->root().Members()) {
    // The caller's own "meta" and "queryID" are left out, because this flow sets both itself and
    // the object must not hold either key twice.
    if (k != "meta" && k != "queryID") w.Key(k).Raw(v.ToJson());
  }
  w.Key("meta").BeginObject().Key("queryFlow").String("async").EndObject();
  // Taken before the outer object is closed, so that send can add a member. From {"a":1} the base
  // is {"a":1,"meta":{"queryFlow":"async"} and a poll appends ,"queryID":"x"} to it.
  const std::string base = w.str();
  const int poll_ms = std::stoi(Opt(a, "poll-ms", "200"));
  const int cancel_after = std::stoi(Opt(a, "cancel-after-ms", "-1"));
  auto stub = pluginv2::Data::NewStub(channel);
  // Sends the start request when id is empty and a poll for that statement otherwise. It works on
  // a copy of the arguments, so only the query text differs and the ref, format and time options
  // still apply.
  auto send = [&](const std::string& id, pluginv2::QueryDataResponse* resp) {
    Args qa = a;
    qa.opts["query"] = id.empty() ? base + "}" : base + ",\"queryID\":" + [&] {
      std::string q;
      AppendJsonString(q, id);
      return q;
    }() + "}";
    grpc::ClientContext ctx;
    return stub->QueryData(&ctx, QueryRequest(qa, pc), resp);
  };
  // Must have the same default as in QueryRequest, since answers are looked up under the ref id
  // that was sent.
  const std::string ref = Opt(a, "ref", "A");
  pluginv2::QueryDataResponse resp;
  grpc::Status s = send("", &resp);
  if (!s.ok()) return Fail(s);
  const pluginv2::DataResponse& first = resp.responses().at(ref);
  if (!first.error().empty()) {
    PrintQueryResponse(resp);
    return 1;
  }
  auto [id, status] = AsyncState(first);
  std::printf("started: queryID %s (status %s)\n", id.c_str(), status.c_str());
  // Time counts from the answer to the start request, so --cancel-after-ms does not include the
  // start call itself.
  auto t0 = std::chrono::steady_clock::now();
  std::string last;
  bool canceled = false;
  // Bounds the wait: at the default 200 ms the sleeps alone add up to 20000 s, about five and a
  // half hours, before the flow gives up with 1.
  for (int polls = 0; polls < 100000; ++polls) {
    double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Checked once per pass, before the sleep, so the cancel can come later than asked: with 300
    // ms and a 200 ms poll it goes out on the third pass, after 400 ms or more. The default -1
    // turns it off; 0 cancels before the first poll.
    if (cancel_after >= 0 && !canceled && elapsed >= cancel_after) {
      std::string body;
      AppendJsonString(body, id);
      grpc::Status rs;
      auto [code, answer] =
          CallResource(channel, pc, "cancel", "POST", "{\"queryId\":" + body + "}", &rs);
      std::printf("cancel after %.0f ms: POST /cancel -> status %d %s\n", elapsed, code,
                  answer.c_str());
      canceled = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    pluginv2::QueryDataResponse poll;
    s = send(id, &poll);
    if (!s.ok()) return Fail(s);
    const pluginv2::DataResponse& r = poll.responses().at(ref);
    if (!r.error().empty()) {
      PrintQueryResponse(poll);
      return 1;
    }
    std::string st = AsyncState(r).second;
    // Prints a status only when it changes, so a long statement does not fill the output with
    // equal lines.
    if (st != last) {
      std::printf(
          "poll %d (%.0f ms): status %s\n", polls + 1,
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
          st.c_str());
      last = st;
    }
    // The poll that reports "finished" also carries the result frames, so they are printed from it
    // without another call.
    if (st == "finished") {
      PrintQueryResponse(poll);
      return 0;
    }
    // These states end the flow too. Being canceled is a success only if this run asked for it; a
    // statement canceled by someone else gives 1.
    if (st == "canceled" || st == "failed" || st == "unknown")
      return canceled && st == "canceled" ? 0 : 1;
  }
  return 1;
}

// Declared ahead because RunSession and RunCommand call each other.
int RunCommand(PluginProcess& p, const std::shared_ptr<grpc::Channel>& channel, const Args& a,
               const pluginv2::PluginContext& pc_in, Session& session);

// Runs the steps in order on one plugin process and one Session. A failed step does not stop the
// rest, and the code of the last failed step is returned. A malformed line ends the session at
// once with 2, leaving the later lines unrun.
int RunSession(PluginProcess& p, const std::shared_ptr<grpc::Channel>& channel, const Args& a,
               const pluginv2::PluginContext& pc, Session& session) {
  std::ifstream in(Opt(a, "text", ""));
  if (!in) {
    std::fprintf(stderr, "session: cannot read %s\n", Opt(a, "text", "").c_str());
    return 1;
  }
  int rc = 0;
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    // The # counts only as the first character that is not blank; further along the line it is
    // part of a word.
    if (start == std::string::npos || line[start] == '#') continue;
    Args step;
    // --raw on the program's command line applies to each step; a line may also set it for itself.
    step.raw = a.raw;
    // A session inside a session is refused; a file that named itself would otherwise recurse
    // without end.
    if (!ParseArgs(SplitWords(line), &step) || step.command == "session") {
      std::fprintf(stderr, "session: bad line: %s\n", line.c_str());
      return 2;
    }
    // Pushes out the "step failed" line of the previous step, which is printed after RunCommand's
    // own flush, before the next step starts.
    std::fflush(stdout);
    int r = RunCommand(p, channel, step, pc, session);
    if (r != 0) {
      std::printf("  -> step failed (exit %d)\n", r);
      rc = r;
    }
  }
  return rc;
}

// Runs one command and returns its exit code: 0 for success, 1 for a failure, 2 for wrong usage.
// Commands share the given channel, except bench and viewers, which open their own through p. Only
// "metrics --diff" changes the session.
int RunCommand(PluginProcess& p, const std::shared_ptr<grpc::Channel>& channel, const Args& a,
               const pluginv2::PluginContext& pc_in, Session& session) {
  const pluginv2::PluginContext* pc = &pc_in;
  int rc = 0;
  if (a.command == "title") {
    std::printf("\n== %s\n", Opt(a, "text", "").c_str());
  } else if (a.command == "session") {
    rc = RunSession(p, channel, a, *pc, session);
  } else if (a.command == "async") {
    rc = RunAsync(channel, a, *pc);
  } else if (a.command == "query") {
    auto stub = pluginv2::Data::NewStub(channel);
    grpc::ClientContext ctx;
    // The deadline is a point in time fixed here, shortly before the call. When it passes, gRPC
    // ends the call with DEADLINE_EXCEEDED, which --expect cancelled does not accept.
    if (a.opts.count("timeout-ms")) {
      ctx.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::milliseconds(std::stoi(Opt(a, "timeout-ms", "0"))));
    }
    // --cancel-after-ms: the host cancels the call, as when a user leaves
    // the dashboard.
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::thread canceller;
    if (a.opts.count("cancel-after-ms")) {
      auto after = std::chrono::milliseconds(std::stoi(Opt(a, "cancel-after-ms", "0")));
      // after is copied because it goes out of scope before the thread ends; the rest outlives the
      // join.
      canceller = std::thread([&, after] {
        std::unique_lock<std::mutex> l(mu);
        // The wait returns false only if the time ran out with finished still false, so a call
        // that ended earlier is not cancelled. The condition also covers spurious wakeups and a
        // call that ends before the wait begins.
        if (!cv.wait_for(l, after, [&] { return finished; })) ctx.TryCancel();
      });
    }
    pluginv2::QueryDataResponse resp;
    grpc::Status s = stub->QueryData(&ctx, QueryRequest(a, *pc), &resp);
    // The thread must be joined before ctx, mu and cv go out of scope, and destroying a joinable
    // std::thread would end the program. Setting finished under the lock wakes it early, so a
    // quick answer does not wait out the full delay.
    if (canceller.joinable()) {
      {
        std::lock_guard<std::mutex> l(mu);
        finished = true;
      }
      cv.notify_all();
      canceller.join();
    }
    const std::string expect = Opt(a, "expect", "");
    if (!expect.empty() && expect != "cancelled") {
      std::fprintf(stderr, "query: --expect takes only \"cancelled\"\n");
      rc = 2;
    } else if (!expect.empty() && s.error_code() == grpc::StatusCode::CANCELLED) {
      std::printf("cancelled, as expected (code %d: %s)\n", static_cast<int>(s.error_code()),
                  s.error_message().c_str());
    } else if (!expect.empty()) {
      std::printf("expected the call to end cancelled, but it %s\n",
                  s.ok() ? "was answered" : "failed otherwise");
      if (s.ok()) PrintQueryResponse(resp);
      rc = s.ok() ? 1 : Fail(s);
    } else if (!s.ok()) {
      rc = Fail(s);
    } else if (a.raw) {
      std::printf("%s\n", ToJson(resp).c_str());
    } else {
      PrintQueryResponse(resp);
    }
  } else if (a.command == "chunked") {
    auto stub = pluginv2::Data::NewStub(channel);
    grpc::ClientContext ctx;
    // Reuses QueryRequest and copies its fields, so chunked takes the same options and defaults as
    // query.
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
      // The exit code tells whether the call worked; the health state the plugin reports is
      // printed but does not change it.
      std::printf("health: %s: %s\n",
                  pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status()).c_str(),
                  resp.message().c_str());
    }
  } else if (a.command == "metrics") {
    auto stub = pluginv2::Diagnostics::NewStub(channel);
    grpc::ClientContext ctx;
    pluginv2::CollectMetricsRequest req;
    *req.mutable_plugincontext() = *pc;
    pluginv2::CollectMetricsResponse resp;
    grpc::Status s = stub->CollectMetrics(&ctx, req, &resp);
    if (!s.ok()) {
      rc = Fail(s);
    } else if (a.opts.count("diff")) {
      auto now = ParseMetrics(resp.metrics().prometheus());
      if (!session.have_metrics) {
        std::printf("  (baseline: %zu series)\n", now.size());
      } else {
        const std::string filter = Opt(a, "match", "");
        for (const auto& [series, v] : now) {
          if (!filter.empty() && series.find(filter) == std::string::npos) continue;
          // Histogram buckets move with their count; the count says it.
          if (series.find("_bucket{") != std::string::npos) continue;
          // A series missing from the previous snapshot counts as 0 before, so a new counter at 3
          // prints 0 -> 3 and a new one at 0 prints nothing. Series that have disappeared are not
          // reported, since the loop goes over the new snapshot.
          auto it = session.metrics.find(series);
          double before = it == session.metrics.end() ? 0 : it->second;
          if (v != before) std::printf("  %-100s %g -> %g\n", series.c_str(), before, v);
        }
      }
      // The whole snapshot is kept, including series that --match left out, so the next command
      // may use another filter.
      session.metrics = std::move(now);
      session.have_metrics = true;
    } else {
      std::printf("%s", resp.metrics().prometheus().c_str());
    }
  } else if (a.command == "resource") {
    // Without --raw the parts are joined and shown as one answer, and a code outside 200 to 299
    // makes the step fail. With --raw each part is printed as it arrives, and only a failed call
    // gives 1.
    if (!a.raw) {
      grpc::Status s;
      auto [code, body] = CallResource(channel, *pc, Opt(a, "path", ""), Opt(a, "method", "GET"),
                                       Opt(a, "body", ""), &s);
      if (!s.ok()) return Fail(s);
      std::printf("%s /%s -> status %d\n", Opt(a, "method", "GET").c_str(),
                  Opt(a, "path", "").c_str(), code);
      PrintResourceBody(body);
      return code >= 200 && code < 300 ? 0 : 1;
    }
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
    while (reader->Read(&part)) std::printf("%s\n", ToJson(part).c_str());
    grpc::Status s = reader->Finish();
    if (!s.ok()) rc = Fail(s);
  } else if (a.command == "bench") {
    rc = RunBench(p, a, *pc);
  } else if (a.command == "viewers") {
    rc = RunViewers(p, a, *pc);
  } else {
    rc = Usage();
  }
  std::fflush(stdout);
  return rc;
}

// Loads the settings first, so a bad file is reported without a process being started. The plugin
// then runs for exactly one command, which may be a whole session, and is shut down whether or not
// that command succeeded.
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
  // started owns the process, so it must outlive this reference.
  PluginProcess& p = **started;
  if (!a.quiet) p.StreamStdio();
  Session session;
  int rc = RunCommand(p, p.NewChannel(), a, *pc, session);
  int status = p.Shutdown();
  if (status != 0) {
    std::fprintf(stderr, "plugin exit status %d\n", status);
    // A bad plugin exit turns a successful run into a failure but does not replace the code of a
    // command that already failed.
    if (rc == 0) rc = 1;
  }
  return rc;
}

}  // namespace
}  // namespace vt::hostsim

// Skips the program name and requires --plugin. A malformed line and a missing plugin path both
// print the usage and exit with 2.
int main(int argc, char** argv) {
  vt::hostsim::Args a;
  if (!vt::hostsim::ParseArgs(std::vector<std::string>(argv + 1, argv + argc), &a)) {
    return vt::hostsim::Usage();
  }
  if (a.plugin.empty()) return vt::hostsim::Usage();
  return vt::hostsim::Run(a);
}
