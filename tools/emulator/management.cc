/*
 * Answers the management calls that surround statement execution: listing and reading secrets,
 * listing workgroups, describing clusters and issuing temporary credentials. Each entry function
 * takes the operation name and the parsed input, builds its reply from the read-only Config and
 * returns either the rendered body or an ApiError. JSON replies are written with JsonWriter, XML
 * ones as a pugixml tree. The state that changes here is TempKeys: the STS operations add a key to
 * it, and the server's signature check later finds the key there when a client signs with it.
 */
#include "tools/emulator/management.h"

#include <pugixml.hpp>
#include <regex>
#include <sstream>

#include "core/crypto.h"
#include "core/format.h"
#include "core/time.h"
#include "tools/emulator/statements.h"

namespace vt::emulator {
namespace {

// Returns the empty text when the key is missing, so callers can't tell a missing parameter from
// an empty one. If a key was sent more than once, multimap::find doesn't specify which of its
// values comes back.
std::string Param(const std::multimap<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? "" : it->second;
}

// Renders the tree without indentation or an XML declaration.
std::string Xml(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

// Goes through nanoseconds, so int64_t limits the input to about 9.2 billion seconds, which falls
// in the year 2262.
std::string Iso8601(int64_t unix_seconds) {
  return FormatRFC3339(Time::FromUnixNanos(unix_seconds * 1'000'000'000));
}

}  // namespace

// Purging happens in passing, on each Add, so no timer or background thread is needed. A key stays
// for an hour past its expiry: one with expires_at 10000 is still kept at 13600 and goes with the
// first Add after that. A record with expires_at 0 is exempt from the purge.
void TempKeys::Add(const std::string& access_key_id, aws::KeyRecord record) {
  std::lock_guard<std::mutex> lock(mu_);
  // Drop expired keys so the map stays bounded by the keys alive at once.
  int64_t now = static_cast<int64_t>(NowSeconds());
  std::erase_if(keys_, [&](const auto& kv) {
    return kv.second.expires_at != 0 && kv.second.expires_at + 3600 < now;
  });
  keys_[access_key_id] = std::move(record);
}

// Returns a copy, because another thread's Add may erase the entry as soon as the lock is
// released. Expiry isn't checked here: an expired key that hasn't been purged is returned with its
// expires_at for the caller to judge.
std::optional<aws::KeyRecord> TempKeys::Find(std::string_view access_key_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = keys_.find(access_key_id);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

OpResult SecretsManager(const Config& config, std::string_view op, const JsonValue& in) {
  if (op == "ListSecrets") {
    // Filters: each {Key, Values}; "tag-key" and "name" are modelled.
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
    // A missing or null Filters means no filtering; any other value that isn't a list is refused.
    JsonValue f = in.Get("Filters");
    if (f.valid() && !f.IsNull()) {
      if (!f.IsArray()) return Validation("Filters must be a list.");
      for (const JsonValue& item : f.Elements()) {
        std::string key = item.Get("Key").StringOr();
        // Unknown keys are refused rather than ignored, since ignoring a filter would return more
        // secrets than were asked for.
        if (key != "tag-key" && key != "name" && key != "tag-value" && key != "all") {
          return Validation(Sprintf("Invalid filter key: %s", key));
        }
        // A filter without Values keeps an empty list, which the loop below treats as matching
        // every secret.
        std::vector<std::string> values;
        if (item.Get("Values").valid()) {
          for (const JsonValue& v : item.Get("Values").Elements()) values.push_back(v.StringOr());
        }
        filters.emplace_back(key, std::move(values));
      }
    }
    std::vector<std::string> items;
    for (const Secret& s : config.secrets) {
      // Filters are combined with AND, the values inside one filter with OR. With name ["prod",
      // "dev"] and tag-key ["team"], a secret dev-db tagged team passes both; prod-db without that
      // tag fails the second and is left out.
      bool keep = true;
      for (const auto& [key, values] : filters) {
        bool any = values.empty();
        for (const std::string& v : values) {
          if (key == "tag-key") any |= s.tags.count(v) > 0;
          // Names match by case-sensitive prefix, so "prod" keeps prod-db but not my-prod. Tag
          // keys and tag values have to be equal as a whole.
          if (key == "name" || key == "all") any |= s.name.starts_with(v);
          if (key == "tag-value") {
            for (const auto& [tk, tv] : s.tags) any |= tv == v;
          }
        }
        keep &= any;
      }
      if (!keep) continue;
      JsonWriter w;
      w.BeginObject().Key("ARN").String(s.arn).Key("Name").String(s.name);
      w.Key("Tags").BeginArray();
      for (const auto& [k, v] : s.tags)
        w.BeginObject().Key("Key").String(k).Key("Value").String(v).EndObject();
      w.EndArray().EndObject();
      items.push_back(w.Take());
    }
    // Paging comes after filtering, so pages are cut from the matching secrets only.
    return PageList(items, in, 100, "SecretList", "NextToken");
  }
  if (op == "GetSecretValue") {
    // StringOr gives the empty text for a missing SecretId, so a missing and an empty one get the
    // same validation error.
    std::string id = in.Get("SecretId").StringOr();
    if (id.empty())
      return Validation(
          "1 validation error detected: Value null at 'secretId' failed to satisfy constraint: "
          "Member must not be null");
    for (const Secret& s : config.secrets) {
      // The id may be the ARN or the plain name. The first match in config order wins, so of two
      // secrets with the same name the later one can only be reached by its ARN.
      if (s.arn != id && s.name != id) continue;
      JsonWriter w;
      // The date, version id and stage are constants: a Secret carries a single value and no
      // versions, so repeated calls return the same metadata.
      w.BeginObject().Key("ARN").String(s.arn).Key("CreatedDate").Double(1700000000);
      w.Key("Name")
          .String(s.name)
          .Key("SecretString")
          .String(s.secret_string, JsonEscape::kMinimal);
      w.Key("VersionId").String("00000000-0000-4000-8000-000000000001");
      w.Key("VersionStages").BeginArray().String("AWSCURRENT").EndArray().EndObject();
      return w.Take();
    }
    return ApiError{"ResourceNotFoundException", "Secrets Manager can't find the specified secret.",
                    400, ""};
  }
  return ApiError{"UnknownOperationException",
                  Sprintf("Operation %s is not supported by this emulator.", op), 400, ""};
}

OpResult RedshiftServerless(const Config& config, std::string_view op, const JsonValue& in) {
  if (op != "ListWorkgroups") {
    return ApiError{"UnknownOperationException",
                    Sprintf("Operation %s is not supported by this emulator.", op), 400, ""};
  }
  std::vector<std::string> items;
  for (const Target& t : config.workgroups) {
    JsonWriter w;
    w.BeginObject();
    w.Key("baseCapacity").Int(8);
    w.Key("endpoint")
        .BeginObject()
        .Key("address")
        .String(t.address)
        .Key("port")
        .Int(t.port)
        .EndObject();
    w.Key("namespaceName").String(t.name + "-namespace");
    w.Key("status").String("AVAILABLE");
    w.Key("workgroupArn")
        .String(Sprintf("arn:aws:redshift-serverless:%s:%s:workgroup/%s", config.region,
                        config.account_id, t.name));
    // Derived from the name, so the id stays the same across calls and restarts without being
    // stored. It is the first 32 of the 64 hex digits of the SHA-256.
    w.Key("workgroupId").String(Sha256Hex(t.name).substr(0, 32));
    w.Key("workgroupName").String(t.name);
    w.EndObject();
    items.push_back(w.Take());
  }
  return PageList(items, in, 100, "workgroups", "nextToken");
}

OpResult RedshiftQuery(const Config& config, std::string_view op,
                       const std::multimap<std::string, std::string>& params,
                       std::string_view request_id) {
  if (op != "DescribeClusters") {
    return ApiError{"InvalidAction",
                    Sprintf("The action %s is not valid for this web service.", op), 400, ""};
  }
  std::string only = Param(params, "ClusterIdentifier");
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("DescribeClustersResponse");
  // pugixml wants a terminated C string, which a string_view doesn't promise, hence the
  // std::string. The temporary may die right after the call because pugixml copies the text.
  root.append_attribute("xmlns").set_value(std::string(kRedshiftXmlns).c_str());
  pugi::xml_node clusters = root.append_child("DescribeClustersResult").append_child("Clusters");
  bool found = false;
  for (const Target& t : config.clusters) {
    if (!only.empty() && t.name != only) continue;
    found = true;
    pugi::xml_node c = clusters.append_child("Cluster");
    c.append_child("ClusterIdentifier").text().set(t.name.c_str());
    c.append_child("NodeType").text().set(t.node_type.c_str());
    c.append_child("ClusterStatus").text().set("available");
    c.append_child("ClusterAvailabilityStatus").text().set("Available");
    c.append_child("MasterUsername").text().set(t.master_username.c_str());
    // Reports the first configured database, so a cluster needs at least one: front() on an empty
    // vector is undefined.
    c.append_child("DBName").text().set(t.databases.front().c_str());
    pugi::xml_node ep = c.append_child("Endpoint");
    ep.append_child("Address").text().set(t.address.c_str());
    ep.append_child("Port").text().set(t.port);
    c.append_child("NumberOfNodes").text().set(1);
    c.append_child("PubliclyAccessible").text().set("false");
    c.append_child("Encrypted").text().set("true");
  }
  // Only a cluster asked for by name can be missing. Without a name, an empty configuration gives
  // a successful answer with an empty Clusters element.
  if (!only.empty() && !found) {
    return ApiError{"ClusterNotFound", Sprintf("Cluster %s not found.", only), 404, ""};
  }
  root.append_child("ResponseMetadata")
      .append_child("RequestId")
      .text()
      .set(std::string(request_id).c_str());
  return Xml(doc);
}

namespace {

// Checks the role ARN, the session name and the token in that order, then issues a key with a
// fixed lifetime of one hour. A refused request leaves `keys` unchanged.
OpResult WebIdentity(const Config& config, TempKeys* keys,
                     const std::multimap<std::string, std::string>& params,
                     std::string_view request_id) {
  std::string arn = Param(params, "RoleArn"), session = Param(params, "RoleSessionName");
  std::string token = Param(params, "WebIdentityToken");
  // Group 1 is the 12-digit account, group 2 the role with its path, if any. The static is built
  // once, on the first call, and then shared by the request threads, which only read it.
  static const std::regex kRoleArn(R"(arn:aws[a-z-]*:iam::(\d{12}):role/([\w+=,.@/-]{1,512}))");
  std::smatch m;
  if (!std::regex_match(arn, m, kRoleArn)) {
    return ApiError{"ValidationError",
                    "1 validation error detected: Value at 'roleArn' failed to satisfy constraint",
                    400, ""};
  }
  if (session.empty()) {
    return ApiError{
        "ValidationError",
        "1 validation error detected: Value at 'roleSessionName' failed to satisfy constraint", 400,
        ""};
  }
  // With no tokens configured, any non-empty token is accepted; otherwise it must equal one of the
  // configured ones.
  bool known = config.web_identity_tokens.empty()
                   ? !token.empty()
                   : std::find(config.web_identity_tokens.begin(), config.web_identity_tokens.end(),
                               token) != config.web_identity_tokens.end();
  if (!known)
    return ApiError{"InvalidIdentityToken",
                    "Couldn't retrieve verification key from your identity provider", 400, ""};
  std::string access_key = "ASIA" + RandomHex(8);
  // toupper is undefined for negative char values, hence the cast to unsigned char.
  for (char& c : access_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string secret = RandomHex(20), session_token = "EMUWI" + RandomHex(48);
  // Expiry is set on the emulator's shifted clock, the one the signature check uses as well. With
  // an offset of 600 at time 1000 the key expires at 5200; leaving the offset out would end it 600
  // seconds early.
  int64_t expires = static_cast<int64_t>(NowSeconds()) + config.clock_offset_seconds + 3600;
  // Stored before the reply is built, so the client can sign with the key as soon as it has the
  // answer.
  keys->Add(access_key, aws::KeyRecord{secret, session_token, expires});
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("AssumeRoleWithWebIdentityResponse");
  root.append_attribute("xmlns").set_value(std::string(kStsXmlns).c_str());
  pugi::xml_node result = root.append_child("AssumeRoleWithWebIdentityResult");
  std::string role_name = m[2].str();
  // The assumed-role ARN carries the role name without its path: "team/reader" becomes "reader".
  // For a name without a slash, rfind returns npos, npos + 1 wraps to 0 and the whole name stays.
  role_name = role_name.substr(role_name.rfind('/') + 1);
  result.append_child("AssumedRoleUser")
      .append_child("Arn")
      .text()
      .set(Sprintf("arn:aws:sts::%s:assumed-role/%s/%s", m[1].str(), role_name, session).c_str());
  pugi::xml_node creds = result.append_child("Credentials");
  creds.append_child("AccessKeyId").text().set(access_key.c_str());
  creds.append_child("SecretAccessKey").text().set(secret.c_str());
  creds.append_child("SessionToken").text().set(session_token.c_str());
  creds.append_child("Expiration").text().set(Iso8601(expires).c_str());
  root.append_child("ResponseMetadata")
      .append_child("RequestId")
      .text()
      .set(std::string(request_id).c_str());
  return Xml(doc);
}

}  // namespace

// Web identity requests branch off first, since they have their own checks; after that only
// AssumeRole remains. All validation runs before a key is made, so a refused request adds nothing
// to `keys`.
OpResult StsQuery(const Config& config, TempKeys* keys, std::string_view op,
                  const std::multimap<std::string, std::string>& params,
                  std::string_view request_id) {
  if (op == "AssumeRoleWithWebIdentity") return WebIdentity(config, keys, params, request_id);
  if (op != "AssumeRole") {
    return ApiError{"InvalidAction",
                    Sprintf("Could not find operation %s for version 2011-06-15", op), 400, ""};
  }
  std::string arn = Param(params, "RoleArn"), session = Param(params, "RoleSessionName");
  std::string external_id = Param(params, "ExternalId"),
              duration_text = Param(params, "DurationSeconds");
  static const std::regex kRoleArn(R"(arn:aws[a-z-]*:iam::(\d{12}):role/([\w+=,.@/-]{1,512}))");
  // A session name has 2 to 64 of these characters, so "a" or a name with a space is refused.
  static const std::regex kSession(R"([\w+=,.@-]{2,64})");
  std::smatch m;
  if (!std::regex_match(arn, m, kRoleArn)) {
    return ApiError{"ValidationError",
                    "1 validation error detected: Value at 'roleArn' failed to satisfy constraint",
                    400, ""};
  }
  if (!std::regex_match(session, kSession)) {
    return ApiError{
        "ValidationError",
        "1 validation error detected: Value at 'roleSessionName' failed to satisfy constraint", 400,
        ""};
  }
  int64_t duration = 3600;
  if (!duration_text.empty()) {
    // The length limit keeps stoll from overflowing, and the digit check keeps out signs and
    // trailing text: "-900" and "900s" end here, while "899" parses and then fails the range check
    // below.
    if (duration_text.size() > 6 ||
        duration_text.find_first_not_of("0123456789") != std::string::npos) {
      return ApiError{"ValidationError", "DurationSeconds must be a number", 400, ""};
    }
    duration = std::stoll(duration_text);
    if (duration < 900 || duration > 43200) {
      return ApiError{"ValidationError",
                      "1 validation error detected: Value at 'durationSeconds' failed to satisfy "
                      "constraint: Member must have value between 900 and 43200",
                      400, ""};
    }
  }
  // An empty role list lets any well-formed ARN through. Otherwise the role must be listed and its
  // external id must equal the one sent; for a role configured without one, that means sending
  // none. Both failures give the same answer, so the client can't tell which it was.
  if (!config.roles.empty()) {
    auto role = std::find_if(config.roles.begin(), config.roles.end(),
                             [&](const Role& r) { return r.arn == arn; });
    if (role == config.roles.end() || role->external_id != external_id) {
      return ApiError{
          "AccessDenied",
          Sprintf("User is not authorized to perform: sts:AssumeRole on resource: %s", arn), 403,
          ""};
    }
  }
  std::string access_key = "ASIA" + RandomHex(8);
  for (char& c : access_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string secret = RandomHex(20), token = "EMU" + RandomHex(48);
  // Same shifted clock as in WebIdentity, but with the requested duration: DurationSeconds 900
  // gives a key that lasts 15 minutes.
  int64_t expires = static_cast<int64_t>(NowSeconds()) + config.clock_offset_seconds + duration;
  keys->Add(access_key, aws::KeyRecord{secret, token, expires});

  std::string role_name = m[2].str();
  role_name = role_name.substr(role_name.rfind('/') + 1);
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("AssumeRoleResponse");
  root.append_attribute("xmlns").set_value(std::string(kStsXmlns).c_str());
  pugi::xml_node result = root.append_child("AssumeRoleResult");
  pugi::xml_node user = result.append_child("AssumedRoleUser");
  // The id joins a random part and the session name with a colon. Nothing stores it, so repeated
  // calls for the same role get different ids.
  user.append_child("AssumedRoleId").text().set(("AROA" + RandomHex(8) + ":" + session).c_str());
  user.append_child("Arn").text().set(
      Sprintf("arn:aws:sts::%s:assumed-role/%s/%s", m[1].str(), role_name, session).c_str());
  pugi::xml_node creds = result.append_child("Credentials");
  creds.append_child("AccessKeyId").text().set(access_key.c_str());
  creds.append_child("SecretAccessKey").text().set(secret.c_str());
  creds.append_child("SessionToken").text().set(token.c_str());
  creds.append_child("Expiration").text().set(Iso8601(expires).c_str());
  result.append_child("PackedPolicySize").text().set(0);
  root.append_child("ResponseMetadata")
      .append_child("RequestId")
      .text()
      .set(std::string(request_id).c_str());
  return Xml(doc);
}

}  // namespace vt::emulator
