// Secrets Manager, Redshift Serverless (JSON 1.1) and Redshift (query
// protocol) clients.
#include <pugixml.hpp>

#include "aws/services/clients.h"
#include "aws/services/json_util.h"
#include "core/format.h"

namespace vt::aws {

namespace {

// Turns typed calls for three services into one request each and copies the answers into plain
// output records. Each client class owns a Transport built from the caller's Config and one of
// these protocol constants, and keeps no other state. The JSON clients write a body, send and
// parse it through CallJSONDoc, then pick members with ArrayMember and OptString; the Redshift
// client sends a query call and walks the XML answer with pugixml. Paging tokens are handed back
// in the output and not followed here. The classes are local to this file, so callers get them as
// interfaces from the New functions at the end.
const ServiceProtocol kSecretsManager{
    {"Secrets Manager", "secretsmanager", "secretsmanager", "SECRETS_MANAGER"},
    Protocol::kJSON11,
    "secretsmanager",
    ""};
const ServiceProtocol kRedshift{
    {"Redshift", "redshift", "redshift", "REDSHIFT"}, Protocol::kQuery, "", "2012-12-01"};
const ServiceProtocol kRedshiftServerless{
    {"Redshift Serverless", "redshift-serverless", "redshift-serverless", "REDSHIFT_SERVERLESS"},
    Protocol::kJSON11,
    "RedshiftServerless",
    ""};

// A value that is missing, null or not an object gives no endpoint, while an object without usable
// members gives an Endpoint with both fields absent. Callers have to test both levels.
std::optional<Endpoint> JsonEndpoint(const JsonValue& v) {
  if (!v.valid() || !v.IsObject()) return std::nullopt;
  Endpoint e;
  e.Address = OptString(v, "address");
  // A port sent as text is not converted: Port stays absent and the address is still returned.
  if (JsonValue p = v.Get("port"); p.valid() && p.IsNumber()) {
    e.Port = static_cast<int32_t>(p.Int64Or(0));
  }
  return e;
}

class SecretsManagerClient final : public secretsmanager::Client {
 public:
  explicit SecretsManagerClient(const Config& cfg) : t_(cfg, kSecretsManager) {}

  Result<secretsmanager::ListSecretsOutput> ListSecrets(
      const Context& ctx, const secretsmanager::ListSecretsInput& in) override {
    JsonWriter w;
    w.BeginObject();
    // One filter with two values becomes {"Filters":[{"Key":"name","Values":["a","b"]}]}. With no
    // filters the member is left out, not sent as an empty array.
    if (!in.Filters.empty()) {
      w.Key("Filters").BeginArray();
      for (const auto& f : in.Filters) {
        w.BeginObject().Key("Key").String(f.Key, JsonEscape::kMinimal).Key("Values").BeginArray();
        for (const auto& v : f.Values) w.String(v, JsonEscape::kMinimal);
        w.EndArray().EndObject();
      }
      w.EndArray();
    }
    if (!in.NextToken.empty()) w.Key("NextToken").String(in.NextToken, JsonEscape::kMinimal);
    w.EndObject();
    VT_ASSIGN_OR_RETURN(JsonAnswer a, CallJSONDoc(t_, ctx, "ListSecrets", w.Take()));
    secretsmanager::ListSecretsOutput out;
    VT_ASSIGN_OR_RETURN(std::vector<JsonValue> items, ArrayMember(a, "ListSecrets", "SecretList"));
    for (const JsonValue& item : items) {
      // An entry lacking a name or ARN keeps its place in the list with that field absent.
      out.SecretList.push_back({OptString(item, "Name"), OptString(item, "ARN")});
    }
    out.NextToken = OptString(a.doc.root(), "NextToken");
    return out;
  }

  Result<secretsmanager::GetSecretValueOutput> GetSecretValue(
      const Context& ctx, const std::string& secret_id) override {
    JsonWriter w;
    w.BeginObject().Key("SecretId").String(secret_id, JsonEscape::kMinimal).EndObject();
    VT_ASSIGN_OR_RETURN(JsonAnswer a, CallJSONDoc(t_, ctx, "GetSecretValue", w.Take()));
    // A secret stored as binary has no SecretString, so a successful result can still hold no
    // text.
    return secretsmanager::GetSecretValueOutput{OptString(a.doc.root(), "SecretString")};
  }

 private:
  Transport t_;
};

class RedshiftServerlessClient final : public redshiftserverless::Client {
 public:
  explicit RedshiftServerlessClient(const Config& cfg) : t_(cfg, kRedshiftServerless) {}

  Result<redshiftserverless::ListWorkgroupsOutput> ListWorkgroups(const Context& ctx) override {
    VT_ASSIGN_OR_RETURN(JsonAnswer a, CallJSONDoc(t_, ctx, "ListWorkgroups", "{}"));
    redshiftserverless::ListWorkgroupsOutput out;
    VT_ASSIGN_OR_RETURN(std::vector<JsonValue> items,
                        ArrayMember(a, "ListWorkgroups", "workgroups"));
    for (const JsonValue& item : items) {
      out.workgroups.push_back(
          {OptString(item, "workgroupName"), JsonEndpoint(item.Get("endpoint"))});
    }
    out.nextToken = OptString(a.doc.root(), "nextToken");
    return out;
  }

 private:
  Transport t_;
};

// Keeps a missing element apart from an empty one: <DBName/> gives an empty string, no DBName
// gives nullopt. The text is copied because pugixml owns it only as long as the document lives.
std::optional<std::string> XmlText(const pugi::xml_node& n, const char* name) {
  pugi::xml_node c = n.child(name);
  if (!c) return std::nullopt;
  return std::string(c.text().get());
}

class RedshiftClient final : public redshift::Client {
 public:
  explicit RedshiftClient(const Config& cfg) : t_(cfg, kRedshift) {}

  Result<redshift::DescribeClustersOutput> DescribeClusters(const Context& ctx) override {
    VT_ASSIGN_OR_RETURN(RawResponse r, t_.CallQuery(ctx, "DescribeClusters", {}));
    pugi::xml_document doc;
    if (!doc.load_buffer(r.body.data(), r.body.size())) {
      return Error::New("DescribeClusters: malformed answer: not XML");
    }
    pugi::xml_node result = doc.child("DescribeClustersResponse").child("DescribeClustersResult");
    // Tells another kind of XML document from an account without clusters. Once the result element
    // exists, a missing Clusters element just makes the loop below run zero times.
    if (!result) return Error::New("DescribeClusters: malformed answer: no DescribeClustersResult");
    redshift::DescribeClustersOutput out;
    for (pugi::xml_node c : result.child("Clusters").children("Cluster")) {
      redshift::Cluster cl;
      cl.ClusterIdentifier = XmlText(c, "ClusterIdentifier");
      cl.DBName = XmlText(c, "DBName");
      if (pugi::xml_node e = c.child("Endpoint")) {
        Endpoint ep;
        ep.Address = XmlText(e, "Address");
        // as_int gives 0 for text that is not a number, so a Port element that is present always
        // sets the field.
        if (pugi::xml_node p = e.child("Port")) ep.Port = p.text().as_int();
        cl.Endpoint = ep;
      }
      out.Clusters.push_back(std::move(cl));
    }
    out.Marker = XmlText(result, "Marker");
    return out;
  }

 private:
  Transport t_;
};

}  // namespace

std::shared_ptr<secretsmanager::Client> NewSecretsManagerClient(const Config& cfg) {
  return std::make_shared<SecretsManagerClient>(cfg);
}
std::shared_ptr<redshift::Client> NewRedshiftClient(const Config& cfg) {
  return std::make_shared<RedshiftClient>(cfg);
}
std::shared_ptr<redshiftserverless::Client> NewRedshiftServerlessClient(const Config& cfg) {
  return std::make_shared<RedshiftServerlessClient>(cfg);
}

}  // namespace vt::aws
