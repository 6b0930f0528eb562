/*
 * Turns the emulator's JSON configuration text into a Config, or into the first error met.
 * LoadConfig reads the bytes and hands them to ParseConfig, which starts from a Config holding the
 * struct's defaults and overwrites them section by section, so an omitted setting keeps its
 * default. Checks sit next to the section they concern, except the paging and limit ranges, which
 * are tested together once both sections are merged. A failed check discards the whole Config, so
 * callers never see a half-filled one.
 */
#include "tools/emulator/config.h"

#include <fstream>
#include <sstream>

#include "core/crypto.h"
#include "core/format.h"
#include "core/json.h"

namespace vt::emulator {
namespace {

// An absent member and one that is not an array both give an empty list, which leaves the caller
// to decide whether empty is allowed: ParseTarget refuses it for databases and accepts it for
// dbUsers.
std::vector<std::string> Strings(const JsonValue& v) {
  std::vector<std::string> out;
  if (!v.valid() || !v.IsArray()) return out;
  for (const JsonValue& e : v.Elements()) out.push_back(e.StringOr());
  return out;
}

Result<Target> ParseTarget(const JsonValue& v, std::string_view what) {
  Target t;
  // A present identifier wins over name even when it is empty, in which case the target is refused
  // instead of falling back to name.
  t.name = v["identifier"].valid() ? v["identifier"].StringOr() : v["name"].StringOr();
  if (t.name.empty()) return Errorf("config: %s without a name", what);
  t.databases = Strings(v["databases"]);
  if (t.databases.empty()) return Errorf("config: %s %q lists no databases", what, t.name);
  t.db_users = Strings(v["dbUsers"]);
  if (v["address"].valid()) t.address = v["address"].StringOr();
  if (v["port"].valid()) t.port = static_cast<int>(v["port"].Int64Or(5439));
  if (v["masterUsername"].valid()) t.master_username = v["masterUsername"].StringOr();
  if (v["nodeType"].valid()) t.node_type = v["nodeType"].StringOr();
  return t;
}

}  // namespace

Result<Config> ParseConfig(std::string_view text) {
  VT_ASSIGN_OR_RETURN(JsonDocument doc, JsonDocument::Parse(text));
  JsonValue root = doc.root();
  if (!root.IsObject()) return Error::New("config: the top level must be an object");
  Config c;
  JsonValue listen = root["listen"];
  if (listen.valid()) {
    c.listen_host = listen["host"].StringOr(c.listen_host);
    c.listen_port = static_cast<int>(listen["port"].Int64Or(0));
  }
  // Tested outside the listen block, so the default passes through the same check. The comparison
  // is on exact text: another spelling of a loopback address is refused.
  if (c.listen_host != "127.0.0.1" && c.listen_host != "::1" && c.listen_host != "localhost") {
    return Errorf("config: listen.host must be a loopback address, got %q", c.listen_host);
  }
  c.region = root["region"].StringOr(c.region);
  c.account_id = root["accountId"].StringOr(c.account_id);
  c.postgres_conninfo = root["postgres"]["conninfo"].StringOr();
  if (c.postgres_conninfo.empty()) return Error::New("config: postgres.conninfo is required");
  if (root["accessKeys"].valid()) {
    for (const JsonValue& k : root["accessKeys"].Elements()) {
      AccessKey key{k["accessKeyId"].StringOr(), k["secretAccessKey"].StringOr()};
      if (key.access_key_id.empty() || key.secret_access_key.empty()) {
        return Error::New("config: every access key needs accessKeyId and secretAccessKey");
      }
      c.access_keys.push_back(std::move(key));
    }
  }
  // Catches both an absent accessKeys member and an empty array.
  if (c.access_keys.empty()) return Error::New("config: at least one access key is required");
  // kind is the member to read, the label in ParseTarget's error messages and the choice of the
  // list that receives the target.
  for (const char* kind : {"clusters", "workgroups"}) {
    if (!root[kind].valid()) continue;
    for (const JsonValue& v : root[kind].Elements()) {
      VT_ASSIGN_OR_RETURN(Target t, ParseTarget(v, kind));
      (std::string_view(kind) == "clusters" ? c.clusters : c.workgroups).push_back(std::move(t));
    }
  }
  if (root["secrets"].valid()) {
    for (const JsonValue& v : root["secrets"].Elements()) {
      Secret s;
      s.name = v["name"].StringOr();
      if (s.name.empty()) return Error::New("config: a secret without a name");
      JsonValue str = v["secretString"];
      // A secretString written as a JSON object is stored as its JSON text, so
      // DataApi::ResolveTarget can parse a username out of either form.
      s.secret_string = str.IsString() ? str.StringOr() : str.ToJson();
      // AWS appends six random characters to a secret's name in its ARN; a
      // fixed suffix derived from the name keeps ARNs stable across restarts.
      s.arn = v["arn"].StringOr(Sprintf("arn:aws:secretsmanager:%s:%s:secret:%s-%s", c.region,
                                        c.account_id, s.name, Sha256Hex(s.name).substr(0, 6)));
      if (v["tags"].valid()) {
        for (const auto& [k, tv] : v["tags"].Members()) s.tags[std::string(k)] = tv.StringOr();
      }
      c.secrets.push_back(std::move(s));
    }
  }
  if (root["roles"].valid()) {
    for (const JsonValue& v : root["roles"].Elements()) {
      c.roles.push_back({v["arn"].StringOr(), v["externalId"].StringOr()});
    }
  }
  JsonValue paging = root["paging"];
  if (paging.valid()) {
    // Each fallback is the value already in c, so a section that sets one member leaves the others
    // at their defaults.
    c.result_page_rows = static_cast<int>(paging["resultPageRows"].Int64Or(c.result_page_rows));
    c.result_page_bytes = paging["resultPageBytes"].Int64Or(c.result_page_bytes);
    c.list_page_size = static_cast<int>(paging["listPageSize"].Int64Or(c.list_page_size));
  }
  JsonValue limits = root["limits"];
  if (limits.valid()) {
    c.workers = static_cast<int>(limits["workers"].Int64Or(c.workers));
    c.http_threads = static_cast<int>(limits["httpThreads"].Int64Or(c.http_threads));
    c.max_active_statements =
        static_cast<int>(limits["maxActiveStatements"].Int64Or(c.max_active_statements));
    c.max_waiters_per_statement =
        static_cast<int>(limits["maxWaitersPerStatement"].Int64Or(c.max_waiters_per_statement));
    c.max_result_bytes = limits["maxResultBytes"].Int64Or(c.max_result_bytes);
    c.max_stored_statements =
        static_cast<int>(limits["maxStoredStatements"].Int64Or(c.max_stored_statements));
    c.max_request_bytes = limits["maxRequestBytes"].Int64Or(c.max_request_bytes);
    c.max_sql_bytes = static_cast<int>(limits["maxSqlBytes"].Int64Or(c.max_sql_bytes));
    c.clock_skew_seconds = limits["clockSkewSeconds"].Int64Or(c.clock_skew_seconds);
    c.clock_offset_seconds = limits["clockOffsetSeconds"].Int64Or(c.clock_offset_seconds);
  }
  for (const JsonValue& t : root["webIdentityTokens"].Elements())
    c.web_identity_tokens.push_back(t.StringOr());
  // A page size of 0 would keep PageList from advancing: its end would equal its begin, and the
  // token would repeat the same offset for ever. max_request_bytes has a higher floor, 1024.
  if (c.result_page_rows < 1 || c.result_page_bytes < 1 || c.list_page_size < 1 || c.workers < 1 ||
      c.workers > 256 || c.http_threads < 1 || c.http_threads > 1024 ||
      c.max_active_statements < 1 || c.max_stored_statements < 1 || c.max_request_bytes < 1024 ||
      c.max_waiters_per_statement < 1) {
    return Error::New(
        "config: paging and limit values must be positive (workers <= 256, httpThreads <= 1024)");
  }
  // Kept as JSON text and not interpreted here, so this function does not report a mistake inside
  // a fault rule.
  if (root["faults"].valid()) c.faults_json = root["faults"].ToJson();
  return c;
}

Result<Config> LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("config: cannot open %q", path);
  std::stringstream ss;
  ss << in.rdbuf();
  Result<Config> c = ParseConfig(ss.str());
  // The open failure above already names the path; ParseConfig knows nothing of files, so its
  // errors get the path added here.
  if (!c.ok()) return Wrap(c.error(), path);
  return c;
}

}  // namespace vt::emulator
