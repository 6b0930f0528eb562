// Redshift Data API client over the JSON 1.1 protocol.
#include "aws/services/clients.h"
#include "aws/services/json_util.h"
#include "core/crypto.h"

namespace vt::aws {

namespace {

// Turns each Redshift Data API operation into one signed-service call: the method writes its input
// as a JSON object, sends it through the shared Transport under the protocol settings below, and
// copies the answer into its output struct. A missing required member fails the call, while
// optional members stay empty. GetStatementResult is the exception, handing its body on unparsed.
// Listings fetch one page per call, so the caller follows NextToken itself, for instance with
// CollectPages.
const ServiceProtocol kRedshiftData{
    {"Redshift Data", "redshift-data", "redshift-data", "REDSHIFT_DATA"},
    Protocol::kJSON11,
    "RedshiftData",
    ""};

// Adds the target's members to the object the caller has already opened, so it belongs between
// BeginObject and EndObject.
void WriteTarget(JsonWriter& w, const redshiftdata::Target& t) {
  WriteOpt(w, "ClusterIdentifier", t.ClusterIdentifier);
  WriteOpt(w, "Database", t.Database);
  WriteOpt(w, "DbUser", t.DbUser);
  WriteOpt(w, "SecretArn", t.SecretArn);
  WriteOpt(w, "WorkgroupName", t.WorkgroupName);
}

// An empty token means the first page, so the member is left out altogether. CollectPages relies
// on this, as its first fetch passes an empty token.
void WriteNextToken(JsonWriter& w, const std::string& token) {
  if (!token.empty()) w.Key("NextToken", JsonEscape::kMinimal).String(token, JsonEscape::kMinimal);
}

// The transport is the only member; writers, answers and outputs are locals of each call, so
// concurrent calls share nothing else here.
class RedshiftDataClient final : public redshiftdata::Client {
 public:
  explicit RedshiftDataClient(const Config& cfg) : t_(cfg, kRedshiftData) {}

  Result<redshiftdata::ExecuteStatementOutput> ExecuteStatement(
      const Context& ctx, const redshiftdata::ExecuteStatementInput& in) override {
    JsonWriter w;
    w.BeginObject();
    // Made once per call, so every retry of this call carries the same token
    // and the service runs the statement at most once.
    w.Key("ClientToken")
        .String(in.ClientToken.empty() ? redshiftdata::NewClientToken() : in.ClientToken,
                JsonEscape::kMinimal);
    WriteTarget(w, in.target);
    w.Key("Sql").String(in.Sql, JsonEscape::kMinimal);
    if (in.WaitTimeSeconds) w.Key("WaitTimeSeconds").Int(*in.WaitTimeSeconds);
    w.Key("WithEvent").Bool(in.WithEvent);
    w.EndObject();
    VT_ASSIGN_OR_RETURN(JsonAnswer a, CallJSONDoc(t_, ctx, "ExecuteStatement", w.Take()));
    redshiftdata::ExecuteStatementOutput out;
    // The ID is the only handle for describing, cancelling or reading the statement, so an answer
    // without it is an error.
    VT_ASSIGN_OR_RETURN(out.Id, RequiredString(a, "ExecuteStatement", "Id"));
    out.Status = OptString(a.doc.root(), "Status");
    // Keeps three outcomes apart: true, false and not said. A missing or non-boolean member leaves
    // the optional empty instead of turning into false.
    if (JsonValue v = a.doc.root().Get("HasResultSet"); v.valid() && v.IsBool()) {
      out.HasResultSet = v.BoolOr(false);
    }
    return out;
  }

  Result<redshiftdata::DescribeStatementOutput> DescribeStatement(
      const Context& ctx, const redshiftdata::DescribeStatementInput& in) override {
    JsonWriter w;
    w.BeginObject().Key("Id").String(in.Id, JsonEscape::kMinimal);
    if (in.WaitTimeSeconds) w.Key("WaitTimeSeconds").Int(*in.WaitTimeSeconds);
    w.EndObject();
    VT_ASSIGN_OR_RETURN(JsonAnswer a, CallJSONDoc(t_, ctx, "DescribeStatement", w.Take()));
    redshiftdata::DescribeStatementOutput out;
    JsonValue root = a.doc.root();
    // An answer that does not repeat the ID gets the requested one, so out.Id still names the
    // statement asked about.
    out.Id = root.Get("Id").StringOr(in.Id);
    VT_ASSIGN_OR_RETURN(out.Status, RequiredString(a, "DescribeStatement", "Status"));
    if (JsonValue e = root.Get("Error"); e.valid() && e.IsString())
      out.Error = std::string(*e.GetString());
    // Here a missing member reads as false, unlike in ExecuteStatement, where it stays absent.
    out.HasResultSet = root.Get("HasResultSet").BoolOr(false);
    // -1 marks a count the service did not give, which keeps it distinct from a real result of 0
    // rows.
    out.ResultRows = root.Get("ResultRows").Int64Or(-1);
    return out;
  }

  Result<redshiftdata::StatementResultPage> GetStatementResult(
      const Context& ctx, const redshiftdata::GetStatementResultInput& in) override {
    JsonWriter w;
    w.BeginObject().Key("Id").String(in.Id, JsonEscape::kMinimal);
    WriteNextToken(w, in.NextToken);
    w.EndObject();
    // Uses CallJSON, not CallJSONDoc, so no document is built here. The next page's token
    // therefore stays inside the body, and the caller has to read it from there.
    VT_ASSIGN_OR_RETURN(RawResponse r, t_.CallJSON(ctx, "GetStatementResult", w.Take()));
    // Handed over as received: the caller decodes it in place.
    return redshiftdata::StatementResultPage{std::move(r.body)};
  }

  Error CancelStatement(const Context& ctx, const std::string& id) override {
    JsonWriter w;
    w.BeginObject().Key("Id").String(id, JsonEscape::kMinimal).EndObject();
    Result<JsonAnswer> a = CallJSONDoc(t_, ctx, "CancelStatement", w.Take());
    // Only failure is reported and the answer's members are dropped; a caller that needs the
    // statement's state afterwards asks DescribeStatement.
    return a.ok() ? Error() : a.error();
  }

  Result<redshiftdata::NamesPage> ListDatabases(const Context& ctx,
                                                const redshiftdata::ListInput& in) override {
    return ListNames(ctx, "ListDatabases", "Databases", in);
  }
  Result<redshiftdata::NamesPage> ListSchemas(const Context& ctx,
                                              const redshiftdata::ListInput& in) override {
    return ListNames(ctx, "ListSchemas", "Schemas", in);
  }

  Result<redshiftdata::ListTablesOutput> ListTables(
      const Context& ctx, const redshiftdata::ListTablesInput& in) override {
    JsonWriter w;
    w.BeginObject();
    WriteTarget(w, in.target);
    WriteNextToken(w, in.NextToken);
    WriteOpt(w, "SchemaPattern", in.SchemaPattern);
    w.EndObject();
    VT_ASSIGN_OR_RETURN(JsonAnswer a, CallJSONDoc(t_, ctx, "ListTables", w.Take()));
    redshiftdata::ListTablesOutput out;
    VT_ASSIGN_OR_RETURN(std::vector<JsonValue> items, ArrayMember(a, "ListTables", "Tables"));
    for (const JsonValue& item : items) {
      // An entry lacking a member is kept with that optional empty, so Tables has one element per
      // array item. The strings are owned copies that outlive the parsed answer.
      redshiftdata::TableMember m;
      m.name = OptString(item, "name");
      m.schema = OptString(item, "schema");
      m.type = OptString(item, "type");
      out.Tables.push_back(std::move(m));
    }
    out.NextToken = OptString(a.doc.root(), "NextToken");
    return out;
  }

  Result<redshiftdata::DescribeTableOutput> DescribeTable(
      const Context& ctx, const redshiftdata::DescribeTableInput& in) override {
    JsonWriter w;
    w.BeginObject();
    WriteTarget(w, in.target);
    WriteNextToken(w, in.NextToken);
    WriteOpt(w, "Schema", in.Schema);
    WriteOpt(w, "Table", in.Table);
    w.EndObject();
    VT_ASSIGN_OR_RETURN(JsonAnswer a, CallJSONDoc(t_, ctx, "DescribeTable", w.Take()));
    redshiftdata::DescribeTableOutput out;
    VT_ASSIGN_OR_RETURN(std::vector<JsonValue> items,
                        ArrayMember(a, "DescribeTable", "ColumnList"));
    for (const JsonValue& item : items) {
      redshiftdata::ColumnMetadata c;
      c.name = OptString(item, "name");
      c.typeName = OptString(item, "typeName");
      // A missing or non-integer value becomes 0, the same as the field's default.
      c.nullable = static_cast<int32_t>(item.Get("nullable").Int64Or(0));
      out.ColumnList.push_back(std::move(c));
    }
    out.NextToken = OptString(a.doc.root(), "NextToken");
    return out;
  }

 private:
  // Shared body of ListDatabases and ListSchemas, which differ only in the operation called and
  // the array member holding the names.
  Result<redshiftdata::NamesPage> ListNames(const Context& ctx, std::string_view op,
                                            std::string_view member,
                                            const redshiftdata::ListInput& in) {
    JsonWriter w;
    w.BeginObject();
    WriteTarget(w, in.target);
    WriteNextToken(w, in.NextToken);
    w.EndObject();
    VT_ASSIGN_OR_RETURN(JsonAnswer a, CallJSONDoc(t_, ctx, op, w.Take()));
    redshiftdata::NamesPage out;
    VT_ASSIGN_OR_RETURN(std::vector<JsonValue> items, ArrayMember(a, op, member));
    for (const JsonValue& item : items) {
      // Items that are not strings are skipped, so ["dev", null, "prod"] yields two names.
      if (item.IsString()) out.Names.emplace_back(*item.GetString());
    }
    // Passed on as a page token for the caller; CollectPages stops on an absent or an empty one
    // alike.
    out.NextToken = OptString(a.doc.root(), "NextToken");
    return out;
  }

  Transport t_;
};

}  // namespace

// Callers can make a token before the call and reuse it when resending a statement whose answer
// was lost.
std::string redshiftdata::NewClientToken() { return NewUUID(); }

std::shared_ptr<redshiftdata::Client> NewRedshiftDataClient(const Config& cfg) {
  return std::make_shared<RedshiftDataClient>(cfg);
}

}  // namespace vt::aws
