/*
 * Answers AWS-style requests over HTTP, with one catch-all handler for POSTs and a few admin
 * routes beside it. Handle lets Classify fill a Route, checks the signature and credential scope
 * against it, asks the fault injector what to do, and passes the request to Dispatch, which picks
 * the service code. Reply and ReplyError turn the outcome into JSON or XML as the Route says. The
 * handler threads share one Impl, where calls_mu guards the call counts. Start must have succeeded
 * before Serve, which blocks until Stop is called or listening fails.
 */
#include "tools/emulator/server.h"

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "aws/sigv4/sigv4.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/format.h"
#include "core/json.h"
#include "tools/emulator/api_error.h"
#include "tools/emulator/data_api.h"
#include "tools/emulator/faults.h"
#include "tools/emulator/management.h"
#include "tools/emulator/statements.h"

namespace vt::emulator {
namespace {

enum class Protocol { kJson, kQuery };

// Filled in by Classify, then read by the reply and dispatch code. The protocol starts as kJson,
// so a request refused for an unknown target still gets a JSON error.
struct Route {
  Protocol protocol = Protocol::kJson;
  std::string service;    // signing name: redshift-data, secretsmanager, ...
  std::string operation;  // e.g. ExecuteStatement
  std::string xmlns;      // query protocol only
  std::multimap<std::string, std::string> params;  // query protocol only
};

// Splits a form body at '&' and each item at its first '='. An item without '=' becomes a key with
// an empty value, an empty body gives an empty map, and repeated keys are all kept.
std::multimap<std::string, std::string> ParseForm(std::string_view body) {
  std::multimap<std::string, std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('&', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view item = body.substr(pos, end - pos);
    size_t eq = item.find('=');
    std::string key(item.substr(0, eq)),
        value(eq == std::string_view::npos ? "" : item.substr(eq + 1));
    // '+' has to become a space before percent-decoding, or an encoded plus would be lost as well:
    // "1%2B2+3" turns into "1%2B2 3" and then "1+2 3".
    for (std::string* s : {&key, &value}) std::replace(s->begin(), s->end(), '+', ' ');
    out.emplace(PercentDecode(key, false), PercentDecode(value, false));
    pos = end + 1;
  }
  return out;
}

// JSON-protocol code and HTTP status for a failed signature check.
ApiError AuthErrorJson(const aws::VerifyFailure& f) {
  // There is no default label, so a compiler that checks enum switches can point out a reason
  // added later; the return after the switch answers values outside the list.
  switch (f.reason) {
    case aws::AuthFailure::kMissingAuthentication:
      return {"MissingAuthenticationTokenException", f.message, 403, ""};
    case aws::AuthFailure::kIncompleteSignature:
      return {"IncompleteSignatureException", f.message, 400, ""};
    case aws::AuthFailure::kUnknownAccessKey:
    case aws::AuthFailure::kInvalidSessionToken:
      return {"UnrecognizedClientException", f.message, 400, ""};
    case aws::AuthFailure::kExpiredSessionToken:
      return {"ExpiredTokenException", f.message, 400, ""};
    case aws::AuthFailure::kSignatureExpired:
    case aws::AuthFailure::kSignatureMismatch:
      return {"InvalidSignatureException", f.message, 400, ""};
  }
  return {"InvalidSignatureException", f.message, 400, ""};
}

// Query-protocol counterpart of AuthErrorJson. The statuses differ as well as the codes: an
// unknown key or a signature mismatch is 403 here and 400 there.
ApiError AuthErrorQuery(const aws::VerifyFailure& f) {
  switch (f.reason) {
    case aws::AuthFailure::kMissingAuthentication:
      return {"MissingAuthenticationToken", f.message, 403, ""};
    case aws::AuthFailure::kIncompleteSignature:
      return {"IncompleteSignature", f.message, 400, ""};
    case aws::AuthFailure::kUnknownAccessKey:
    case aws::AuthFailure::kInvalidSessionToken:
      return {"InvalidClientTokenId", f.message, 403, ""};
    case aws::AuthFailure::kExpiredSessionToken:
      return {"ExpiredToken", f.message, 400, ""};
    case aws::AuthFailure::kSignatureExpired:
    case aws::AuthFailure::kSignatureMismatch:
      return {"SignatureDoesNotMatch", f.message, 403, ""};
  }
  return {"SignatureDoesNotMatch", f.message, 403, ""};
}

}  // namespace

// "Tue, 15 Dec 2026 12:45:02 GMT".
std::string HttpDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  // gmtime_r fills the local struct, where gmtime would share one static buffer between the
  // handler threads.
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Member order matters. The statement store and the Data API are built from config and faults, so
// those two come first. Destruction runs backwards, so the store joins its workers while the
// injector they use still exists.
struct Server::Impl {
  explicit Impl(Config c)
      : config(std::move(c)), statements(config, &faults), data_api(config, &statements, &faults) {}

  Config config;
  FaultInjector faults;
  StatementStore statements;
  DataApi data_api;
  TempKeys temp_keys;
  httplib::Server http;
  // Calls answered per operation, for benchmarks ("/__admin/calls").
  std::mutex calls_mu;
  std::map<std::string, long> calls;

  // Key lookup for the signature check. Configured keys are tried first, so they would hide a
  // temporary key with the same ID.
  std::optional<aws::KeyRecord> Lookup(std::string_view key) {
    for (const AccessKey& k : config.access_keys) {
      if (k.access_key_id == key) return aws::KeyRecord{k.secret_access_key, "", 0};
    }
    return temp_keys.Find(key);
  }

  void Reply(httplib::Response& res, const Route& route, const std::string& request_id, int status,
             std::string body, const std::string& error_code) {
    res.status = status;
    res.set_header("x-amzn-RequestId", request_id);
    // Uses the same shifted clock as the signature check in Handle, so a client that corrects its
    // clock from this header agrees with that check.
    res.set_header("Date",
                   HttpDate(static_cast<int64_t>(NowSeconds()) + config.clock_offset_seconds));
    if (!error_code.empty() && route.protocol == Protocol::kJson)
      res.set_header("x-amzn-ErrorType", error_code);
    std::string type =
        route.protocol == Protocol::kJson ? "application/x-amz-json-1.1" : "text/xml";
    res.set_content(std::move(body), type.c_str());
  }

  void ReplyError(httplib::Response& res, const Route& route, const std::string& request_id,
                  const ApiError& err) {
    std::string body = route.protocol == Protocol::kJson
                           ? RenderJsonError(err)
                           : RenderQueryError(err, route.xmlns, request_id);
    Reply(res, route, request_id, err.http_status, std::move(body), err.code);
  }

  // Decides the service and operation; an ApiError when the request names
  // none the emulator serves.
  std::optional<ApiError> Classify(const httplib::Request& req, Route* route) {
    std::string target = req.get_header_value("X-Amz-Target");
    if (!target.empty()) {
      // "RedshiftData.ExecuteStatement" splits into the prefix "RedshiftData" and the operation
      // "ExecuteStatement". Without a dot the whole text is the prefix and the operation stays
      // empty.
      size_t dot = target.find('.');
      std::string prefix = target.substr(0, dot);
      route->operation = dot == std::string::npos ? "" : target.substr(dot + 1);
      if (prefix == "RedshiftData")
        route->service = "redshift-data";
      else if (prefix == "secretsmanager")
        route->service = "secretsmanager";
      else if (prefix == "RedshiftServerless")
        route->service = "redshift-serverless";
      else
        return ApiError{"UnknownOperationException", "Unknown target " + target, 400, ""};
      return std::nullopt;
    }
    route->protocol = Protocol::kQuery;
    route->params = ParseForm(req.body);
    auto action = route->params.find("Action");
    route->operation = action == route->params.end() ? "" : action->second;
    // The query protocol has no target header; the credential scope names
    // the service the client meant.
    std::string auth = req.get_header_value("Authorization");
    auto parsed = aws::ParseAuthorization(auth);
    std::string scoped = parsed.ok() ? parsed->scope.service : "";
    // An unsigned AssumeRole has no scope to go by, so its name alone selects STS. Scopes other
    // than "sts" fall to Redshift here and are compared again in Handle: a request signed for
    // "iam" is routed as "redshift" and refused there.
    route->service = scoped == "sts" || (scoped.empty() && route->operation == "AssumeRole")
                         ? "sts"
                         : "redshift";
    // Set before the check for a missing action, since ReplyError needs the namespace to render
    // that error.
    route->xmlns = route->service == "sts" ? kStsXmlns : kRedshiftXmlns;
    if (route->operation.empty()) {
      return ApiError{"MissingAction", "Missing Action", 400, ""};
    }
    return std::nullopt;
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::string request_id = NewUUID();
    Route route;
    if (auto err = Classify(req, &route)) return ReplyError(res, route, request_id, *err);

    // The web identity token is the proof of identity: STS takes this call
    // unsigned.
    if (route.protocol == Protocol::kQuery && route.operation == "AssumeRoleWithWebIdentity") {
      // Classify finds no scope on an unsigned call and picks Redshift for this operation, so the
      // service and namespace are corrected here. The branch returns before the fault injector is
      // asked, so fault rules and latency don't apply to it.
      route.service = "sts";
      route.xmlns = kStsXmlns;
      OpResult result = Dispatch(req, route, request_id);
      if (auto* err = std::get_if<ApiError>(&result))
        return ReplyError(res, route, request_id, *err);
      return Reply(res, route, request_id, 200, std::get<std::string>(std::move(result)), "");
    }

    aws::HttpRequest signed_req;
    signed_req.method = req.method;
    // The raw target is split instead of using httplib's decoded path, because the signature
    // covers the path and query as the client sent them.
    size_t q = req.target.find('?');
    signed_req.path = req.target.substr(0, q);
    signed_req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these itself; they were not on the wire.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        continue;
      signed_req.headers.emplace_back(k, v);
    }
    signed_req.body = req.body;
    // The time used is the real time plus the configured offset, which can make a signature look
    // too old or too new without changing the machine's clock.
    auto verified = aws::Verify(signed_req, [this](std::string_view key) { return Lookup(key); },
                                {static_cast<int64_t>(NowSeconds()) + config.clock_offset_seconds,
                                 config.clock_skew_seconds});
    if (auto* f = std::get_if<aws::VerifyFailure>(&verified)) {
      return ReplyError(res, route, request_id,
                        route.protocol == Protocol::kJson ? AuthErrorJson(*f) : AuthErrorQuery(*f));
    }
    const aws::CredentialScope& scope = std::get<aws::VerifiedRequest>(verified).scope;
    if (scope.service != route.service) {
      aws::VerifyFailure f{
          aws::AuthFailure::kSignatureMismatch,
          "Credential should be scoped to correct service: '" + route.service + "'. "};
      return ReplyError(res, route, request_id,
                        route.protocol == Protocol::kJson ? AuthErrorJson(f) : AuthErrorQuery(f));
    }
    if (scope.region != config.region && route.service != "sts") {
      aws::VerifyFailure f{aws::AuthFailure::kSignatureMismatch,
                           "Credential should be scoped to a valid region. "};
      return ReplyError(res, route, request_id,
                        route.protocol == Protocol::kJson ? AuthErrorJson(f) : AuthErrorQuery(f));
    }

    int64_t latency_ms = 0;
    // Asked once per request, after authentication, so requests refused above don't reach the
    // injector. Throttle and server_error answer before Dispatch: nothing is carried out or
    // counted. Malformed, drop and truncate act after it, so an ExecuteStatement whose answer is
    // dropped has still been submitted.
    std::optional<FaultRule> fault = faults.Take(route.operation, &latency_ms);
    if (latency_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(latency_ms));
    if (fault && fault->kind == "throttle") {
      ApiError e = route.protocol == Protocol::kJson
                       ? ApiError{"ThrottlingException", "Rate exceeded", 400, ""}
                       : ApiError{"Throttling", "Rate exceeded", 400, ""};
      return ReplyError(res, route, request_id, e);
    }
    if (fault && fault->kind == "server_error") {
      ApiError e = route.protocol == Protocol::kJson
                       ? ApiError{route.service == "secretsmanager" ? "InternalServiceError"
                                                                    : "InternalServerException",
                                  "An internal error occurred.", 500, ""}
                       : ApiError{"InternalFailure", "An internal error occurred.", 500, ""};
      return ReplyError(res, route, request_id, e);
    }

    OpResult result = Dispatch(req, route, request_id);
    // Errors leave here, so the faults below alter successful answers only.
    if (auto* err = std::get_if<ApiError>(&result)) return ReplyError(res, route, request_id, *err);
    std::string body = std::get<std::string>(std::move(result));
    if (fault && fault->kind == "malformed") {
      body = route.protocol == Protocol::kJson ? "{\"Id\": \"unterminated" : "<Response><Unclosed>";
    }
    if (fault && (fault->kind == "drop" || fault->kind == "truncate")) {
      // Announce the full length, then send less (or nothing) and close the
      // connection: the client sees a reset in the middle of the answer.
      size_t keep = fault->kind == "drop" ? 0 : body.size() / 2;
      // The provider runs after Handle has returned, so it shares ownership of the body. With
      // truncate, a body of 101 bytes is announced in full and cut after 50.
      auto shared = std::make_shared<std::string>(std::move(body));
      res.status = 200;
      res.set_header("x-amzn-RequestId", request_id);
      res.set_content_provider(
          shared->size(),
          route.protocol == Protocol::kJson ? "application/x-amz-json-1.1" : "text/xml",
          [shared, keep](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset < keep) sink.write(shared->data() + offset, keep - offset);
            return false;
          });
      return;
    }
    Reply(res, route, request_id, 200, std::move(body), "");
  }

  // Runs the operation for both the signed and the unsigned path and returns a body or an error,
  // leaving the rendering to the caller. Counting comes first, so a call that then fails is
  // counted too.
  OpResult Dispatch(const httplib::Request& req, const Route& route,
                    const std::string& request_id) {
    {
      // The lock covers the count alone, so an operation that takes long doesn't block the others.
      std::lock_guard<std::mutex> l(calls_mu);
      ++calls[route.operation];
    }
    if (route.protocol == Protocol::kQuery) {
      if (route.service == "sts")
        return StsQuery(config, &temp_keys, route.operation, route.params, request_id);
      return RedshiftQuery(config, route.operation, route.params, request_id);
    }
    auto doc =
        JsonDocument::Parse(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
    if (!doc.ok() || !doc->root().IsObject()) {
      return ApiError{"SerializationException",
                      "Start of structure or map found where not expected.", 400, ""};
    }
    JsonValue in = doc->root();
    if (route.service == "redshift-data") return data_api.Handle(route.operation, in);
    if (route.service == "secretsmanager") return SecretsManager(config, route.operation, in);
    return RedshiftServerless(config, route.operation, in);
  }

  void Admin(const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") {
      res.set_content(faults.RulesJson(), "application/json");
    } else if (req.method == "DELETE") {
      faults.Clear();
      res.set_content("{\"rules\":[]}", "application/json");
    } else {
      Error err = faults.SetRules(req.body);
      if (err) {
        res.status = 400;
        std::string body = "{\"error\":";
        AppendJsonString(body, err.Message());
        res.set_content(body + "}", "application/json");
        return;
      }
      res.set_content(faults.RulesJson(), "application/json");
    }
  }
};

// Building Impl starts the store's worker threads, before Start is called. The destructor is
// defined in this file because unique_ptr needs the complete Impl to delete it.
Server::Server(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Server::~Server() = default;

Result<int> Server::Start() {
  Impl* impl = impl_.get();
  const Config& c = impl->config;
  // The count is copied into the lambda because httplib calls it later, when listening begins;
  // httplib owns the pool it returns.
  impl->http.new_task_queue = [n = c.http_threads] { return new httplib::ThreadPool(n); };
  impl->http.set_payload_max_length(static_cast<size_t>(c.max_request_bytes));
  impl->http.set_keep_alive_max_count(1000);
  // Answers go out as headers and body in separate writes: with Nagle's
  // algorithm on, the body waits for the client's delayed ACK (~40 ms).
  impl->http.set_tcp_nodelay(true);
  impl->http.set_read_timeout(30, 0);
  impl->http.Get("/__admin/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"ok\"}", "application/json");
  });
  for (auto method : {&httplib::Server::Get, &httplib::Server::Put, &httplib::Server::Post,
                      &httplib::Server::Delete}) {
    (impl->http.*method)(
        "/__admin/faults",
        [impl](const httplib::Request& req, httplib::Response& res) { impl->Admin(req, res); });
  }
  // GET: {"Operation": calls, ...} since the start or the last DELETE,
  // with the answers of the server-side waits ("WaitTimeSecondsRefused",
  // "ActiveWaitingRequestsExceeded") among them.
  impl->http.Get("/__admin/calls", [impl](const httplib::Request&, httplib::Response& res) {
    // Both sources are added up by name. The sorted map gives a body such as
    // {"DescribeStatement":3,"ExecuteStatement":1}.
    std::map<std::string, long> all = impl->data_api.Counters();
    std::lock_guard<std::mutex> l(impl->calls_mu);
    for (const auto& [op, n] : impl->calls) all[op] += n;
    std::string body = "{";
    for (const auto& [op, n] : all) {
      if (body.size() > 1) body += ",";
      AppendJsonString(body, op);
      body += ":" + std::to_string(n);
    }
    res.set_content(body + "}", "application/json");
  });
  impl->http.Delete("/__admin/calls", [impl](const httplib::Request&, httplib::Response& res) {
    impl->data_api.ResetCounters();
    std::lock_guard<std::mutex> l(impl->calls_mu);
    impl->calls.clear();
    res.set_content("{}", "application/json");
  });
  // Has to be registered after the admin routes: httplib takes the first match, and this pattern
  // would otherwise swallow POSTs to /__admin/faults.
  impl->http.Post(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Handle(req, res);
  });
  // Fault rules that don't parse end the start before a port is taken.
  if (!c.faults_json.empty()) {
    if (Error err = impl->faults.SetRules(c.faults_json)) return Wrap(err, "config");
  }
  int port = c.listen_port;
  // Port 0 asks the system for a free port, and the number chosen is returned so that main can
  // print it and write it to the ready file. Both ways of binding end in -1 on failure, which the
  // check below turns into an error naming the configured port.
  if (port == 0) {
    port = impl->http.bind_to_any_port(c.listen_host);
  } else if (!impl->http.bind_to_port(c.listen_host, port)) {
    port = -1;
  }
  if (port <= 0) return Errorf("cannot listen on %s:%d", c.listen_host, c.listen_port);
  return port;
}

void Server::Serve() { impl_->http.listen_after_bind(); }

// Makes listen_after_bind return, which ends Serve. main calls this from the thread that waits for
// signals.
void Server::Stop() { impl_->http.stop(); }

}  // namespace vt::emulator
