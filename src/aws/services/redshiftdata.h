// The Redshift Data API operations the plugin uses (JSON 1.1 protocol,
// target prefix "RedshiftData", signing name "redshift-data").
//
// Members are named as on the wire. An absent optional is not sent; a
// present one is sent even when its text is empty.
//
// Thread-safety: a client is shared by every request of a data source and
// is safe for concurrent use.
#ifndef VT_AWS_SERVICES_REDSHIFTDATA_H_
#define VT_AWS_SERVICES_REDSHIFTDATA_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vt::aws::redshiftdata {

// Which database to address, and as whom.
struct Target {
  std::optional<std::string> ClusterIdentifier;
  std::optional<std::string> WorkgroupName;
  std::optional<std::string> Database;
  std::optional<std::string> DbUser;
  std::optional<std::string> SecretArn;
};

struct ExecuteStatementInput {
  std::string Sql;
  Target target;
  bool WithEvent = false;
  // Idempotency token; the client fills a fresh one when empty and keeps it
  // across the retries of one call, so a statement never runs twice. A
  // caller that may send the same statement again (its answer was lost)
  // sets its own: the service answers the same statement ID for it.
  std::string ClientToken;
  // Seconds (1 to 30) the service may hold the answer while the statement
  // runs; absent: the answer comes at once. Not part of what makes two
  // requests with the same ClientToken the same statement.
  std::optional<int> WaitTimeSeconds;
};
struct ExecuteStatementOutput {
  std::string Id;
  // The statement's status when the answer left (after the wait, if one
  // was asked for) and whether it has a result set; absent when the
  // service did not say.
  std::optional<std::string> Status;
  std::optional<bool> HasResultSet;
};

struct DescribeStatementInput {
  std::string Id;
  // Seconds (1 to 30) the service may hold the answer until the statement
  // completes; absent: the answer comes at once.
  std::optional<int> WaitTimeSeconds;
};

struct DescribeStatementOutput {
  std::string Id;
  std::string Status;                // SUBMITTED, PICKED, STARTED, FINISHED, ABORTED, FAILED
  std::optional<std::string> Error;  // the statement's error text
  bool HasResultSet = false;
  int64_t ResultRows = -1;
};

struct GetStatementResultInput {
  std::string Id;
  std::string NextToken;  // empty: first page
};
// One GetStatementResult answer as received: the JSON document, kept whole
// so that the caller can decode it in place ("ColumnMetadata", "Records",
// "NextToken", "TotalNumRows"). `body` has at least kReadAllPadding spare
// bytes of capacity (sdk/httpclient/http.h).
struct StatementResultPage {
  std::string body;
};

struct ListInput {
  Target target;
  std::string NextToken;
};
struct ListTablesInput {
  Target target;
  std::optional<std::string> SchemaPattern;
  std::string NextToken;
};
struct DescribeTableInput {
  Target target;
  std::optional<std::string> Schema;
  std::optional<std::string> Table;
  std::string NextToken;
};

struct NamesPage {
  std::vector<std::string> Names;  // "Databases" or "Schemas"
  std::optional<std::string> NextToken;
};
struct TableMember {
  std::optional<std::string> name;
  std::optional<std::string> schema;
  std::optional<std::string> type;
};
struct ListTablesOutput {
  std::vector<TableMember> Tables;
  std::optional<std::string> NextToken;
};
struct ColumnMetadata {
  std::optional<std::string> name;
  std::optional<std::string> typeName;
  int32_t nullable = 0;
};
struct DescribeTableOutput {
  std::vector<ColumnMetadata> ColumnList;
  std::optional<std::string> NextToken;
};

// A fresh ExecuteStatement idempotency token: a random (version 4) UUID.
std::string NewClientToken();

// A call with WaitTimeSeconds is a long poll: the HTTP client's time limit
// must leave room for the wait (the caller's concern).
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<ExecuteStatementOutput> ExecuteStatement(const Context& ctx,
                                                          const ExecuteStatementInput& in) = 0;
  virtual Result<DescribeStatementOutput> DescribeStatement(const Context& ctx,
                                                            const DescribeStatementInput& in) = 0;
  Result<DescribeStatementOutput> DescribeStatement(const Context& ctx, const std::string& id) {
    return DescribeStatement(ctx, DescribeStatementInput{id, std::nullopt});
  }
  virtual Result<StatementResultPage> GetStatementResult(const Context& ctx,
                                                         const GetStatementResultInput& in) = 0;
  virtual Error CancelStatement(const Context& ctx, const std::string& id) = 0;
  virtual Result<NamesPage> ListDatabases(const Context& ctx, const ListInput& in) = 0;
  virtual Result<NamesPage> ListSchemas(const Context& ctx, const ListInput& in) = 0;
  virtual Result<ListTablesOutput> ListTables(const Context& ctx, const ListTablesInput& in) = 0;
  virtual Result<DescribeTableOutput> DescribeTable(const Context& ctx,
                                                    const DescribeTableInput& in) = 0;
};

}  // namespace vt::aws::redshiftdata

#endif  // VT_AWS_SERVICES_REDSHIFTDATA_H_
