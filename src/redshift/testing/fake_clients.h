// Scripted AWS service clients for tests and benchmarks of the Redshift
// client and driver: each operation answers from a script and records the
// requests it was given.
//
// Thread-safety: safe for concurrent use (one lock per client).
#ifndef VT_REDSHIFT_TESTING_FAKE_CLIENTS_H_
#define VT_REDSHIFT_TESTING_FAKE_CLIENTS_H_

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "aws/services/management.h"
#include "aws/services/redshiftdata.h"
#include "sdk/httpclient/contextual_middleware.h"

namespace vt::redshift::testing {

// Result pages by next token ("" is the first page), or a function making
// the page for a token. Records every call as "<Operation> <argument>".
class FakeDataClient final : public aws::redshiftdata::Client {
 public:
  std::map<std::string, std::string> pages;
  std::function<Result<std::string>(const std::string& token)> page_fn;
  std::function<Result<aws::redshiftdata::ExecuteStatementOutput>(
      const aws::redshiftdata::ExecuteStatementInput&)>
      execute_fn;
  // Wins over execute_fn when set: sees the call's context too.
  std::function<Result<aws::redshiftdata::ExecuteStatementOutput>(
      const Context&, const aws::redshiftdata::ExecuteStatementInput&)>
      execute_in_fn;
  std::function<Result<aws::redshiftdata::DescribeStatementOutput>(const std::string&)> describe_fn;
  // Wins over describe_fn when set: sees the whole input, the wait included.
  std::function<Result<aws::redshiftdata::DescribeStatementOutput>(
      const Context&, const aws::redshiftdata::DescribeStatementInput&)>
      describe_in_fn;
  std::function<Error(const Context&, const std::string&)> cancel_fn;
  // Listings: pages by next token.
  std::map<std::string, aws::redshiftdata::NamesPage> databases, schemas;
  std::map<std::string, aws::redshiftdata::ListTablesOutput> tables;
  std::map<std::string, aws::redshiftdata::DescribeTableOutput> columns;
  Error list_error;  // answers every listing call when set
  // Listing calls beyond this many fail, so that a caller that pages
  // forever fails its test instead of hanging it.
  size_t max_list_calls = 1000;

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  std::vector<aws::redshiftdata::ExecuteStatementInput> executed;
  std::vector<aws::redshiftdata::DescribeStatementInput> described;
  std::vector<aws::redshiftdata::ListTablesInput> tables_in;
  std::vector<aws::redshiftdata::DescribeTableInput> columns_in;
  std::vector<aws::redshiftdata::ListInput> list_in;

  using aws::redshiftdata::Client::DescribeStatement;

  // Calls with a wait are recorded with " wait=<seconds>" at the end.
  Result<aws::redshiftdata::ExecuteStatementOutput> ExecuteStatement(
      const Context& ctx, const aws::redshiftdata::ExecuteStatementInput& in) override {
    Record("ExecuteStatement " + in.Sql + WaitText(in.WaitTimeSeconds));
    {
      std::lock_guard<std::mutex> l(mu_);
      executed.push_back(in);
    }
    if (execute_in_fn) return execute_in_fn(ctx, in);
    if (execute_fn) return execute_fn(in);
    return aws::redshiftdata::ExecuteStatementOutput{"stmt-1"};
  }
  Result<aws::redshiftdata::DescribeStatementOutput> DescribeStatement(
      const Context& ctx, const aws::redshiftdata::DescribeStatementInput& in) override {
    Record("DescribeStatement " + in.Id + WaitText(in.WaitTimeSeconds));
    {
      std::lock_guard<std::mutex> l(mu_);
      described.push_back(in);
    }
    if (describe_in_fn) return describe_in_fn(ctx, in);
    if (describe_fn) return describe_fn(in.Id);
    aws::redshiftdata::DescribeStatementOutput out;
    out.Id = in.Id;
    out.Status = "FINISHED";
    out.HasResultSet = true;  // a finished SELECT
    return out;
  }
  Result<aws::redshiftdata::StatementResultPage> GetStatementResult(
      const Context& ctx, const aws::redshiftdata::GetStatementResultInput& in) override {
    Record("GetStatementResult " + in.Id + " " + in.NextToken);
    if (Error e = ctx.Err()) return e;
    std::string body;
    if (page_fn) {
      VT_ASSIGN_OR_RETURN(body, page_fn(in.NextToken));
      body.reserve(body.size() + 64);
    } else {
      auto it = pages.find(in.NextToken);
      if (it == pages.end()) return Error::New("ValidationException: Invalid NextToken.");
      // One copy into a padded buffer, as the HTTP client reads a body.
      body.reserve(it->second.size() + 64);
      body.assign(it->second);
    }
    return aws::redshiftdata::StatementResultPage{std::move(body)};
  }
  Error CancelStatement(const Context& ctx, const std::string& id) override {
    Record("CancelStatement " + id);
    return cancel_fn ? cancel_fn(ctx, id) : nullptr;
  }
  Result<aws::redshiftdata::NamesPage> ListDatabases(
      const Context&, const aws::redshiftdata::ListInput& in) override {
    Record("ListDatabases " + in.NextToken);
    return Lookup(databases, in);
  }
  Result<aws::redshiftdata::NamesPage> ListSchemas(
      const Context&, const aws::redshiftdata::ListInput& in) override {
    Record("ListSchemas " + in.NextToken);
    return Lookup(schemas, in);
  }
  Result<aws::redshiftdata::ListTablesOutput> ListTables(
      const Context&, const aws::redshiftdata::ListTablesInput& in) override {
    Record("ListTables " + in.NextToken);
    {
      std::lock_guard<std::mutex> l(mu_);
      tables_in.push_back(in);
    }
    if (Error e = ListCall()) return e;
    return tables.at(in.NextToken);
  }
  Result<aws::redshiftdata::DescribeTableOutput> DescribeTable(
      const Context&, const aws::redshiftdata::DescribeTableInput& in) override {
    Record("DescribeTable " + in.NextToken);
    {
      std::lock_guard<std::mutex> l(mu_);
      columns_in.push_back(in);
    }
    if (Error e = ListCall()) return e;
    return columns.at(in.NextToken);
  }

 private:
  Result<aws::redshiftdata::NamesPage> Lookup(
      std::map<std::string, aws::redshiftdata::NamesPage>& m,
      const aws::redshiftdata::ListInput& in) {
    {
      std::lock_guard<std::mutex> l(mu_);
      list_in.push_back(in);
    }
    if (Error e = ListCall()) return e;
    return m.at(in.NextToken);
  }
  Error ListCall() {
    std::lock_guard<std::mutex> l(mu_);
    if (++list_calls_ > max_list_calls) return Error::New("too many listing calls");
    return list_error;
  }
  static std::string WaitText(const std::optional<int>& wait) {
    return wait ? " wait=" + std::to_string(*wait) : "";
  }
  void Record(std::string c) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  size_t list_calls_ = 0;  // guarded by mu_
};

class FakeSecretsClient final : public aws::secretsmanager::Client {
 public:
  std::map<std::string, aws::secretsmanager::ListSecretsOutput> pages;
  std::vector<aws::secretsmanager::ListSecretsInput> list_in;
  std::function<Result<aws::secretsmanager::GetSecretValueOutput>(const std::string&)> get_fn;
  // How many per-request HTTP middlewares the last GetSecretValue's
  // context carried.
  size_t get_ctx_middlewares = 0;
  Result<aws::secretsmanager::ListSecretsOutput> ListSecrets(
      const Context&, const aws::secretsmanager::ListSecretsInput& in) override {
    list_in.push_back(in);
    // A caller that pages forever fails instead of hanging its test.
    if (list_in.size() > 1000) return Error::New("too many listing calls");
    return pages.at(in.NextToken);
  }
  Result<aws::secretsmanager::GetSecretValueOutput> GetSecretValue(const Context& ctx,
                                                                   const std::string& id) override {
    get_ctx_middlewares = httpclient::ContextualMiddlewareFromContext(ctx).size();
    return get_fn(id);
  }
};

class FakeClustersClient final : public aws::redshift::Client {
 public:
  Result<aws::redshift::DescribeClustersOutput> answer = aws::redshift::DescribeClustersOutput{};
  Result<aws::redshift::DescribeClustersOutput> DescribeClusters(const Context&) override {
    return answer;
  }
};

class FakeWorkgroupsClient final : public aws::redshiftserverless::Client {
 public:
  Result<aws::redshiftserverless::ListWorkgroupsOutput> answer =
      aws::redshiftserverless::ListWorkgroupsOutput{};
  Result<aws::redshiftserverless::ListWorkgroupsOutput> ListWorkgroups(const Context&) override {
    return answer;
  }
};

}  // namespace vt::redshift::testing

#endif  // VT_REDSHIFT_TESTING_FAKE_CLIENTS_H_
