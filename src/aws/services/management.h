// The Secrets Manager, Redshift and Redshift Serverless operations the
// plugin's editor routes use. Members are named as on the wire.
//
// Thread-safety: clients are safe for concurrent use.
#ifndef VT_AWS_SERVICES_MANAGEMENT_H_
#define VT_AWS_SERVICES_MANAGEMENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vt::aws {

namespace secretsmanager {  // JSON 1.1, target prefix "secretsmanager"

struct Filter {
  std::string Key;  // "tag-key", "name", ...
  std::vector<std::string> Values;
};
struct ListSecretsInput {
  std::vector<Filter> Filters;
  std::string NextToken;
};
struct SecretListEntry {
  std::optional<std::string> Name;
  std::optional<std::string> ARN;
};
struct ListSecretsOutput {
  std::vector<SecretListEntry> SecretList;
  std::optional<std::string> NextToken;
};
// The secret's text. It holds credentials: callers read the members they
// need and drop it; it is never logged or stored.
struct GetSecretValueOutput {
  std::optional<std::string> SecretString;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<ListSecretsOutput> ListSecrets(const Context& ctx, const ListSecretsInput& in) = 0;
  virtual Result<GetSecretValueOutput> GetSecretValue(const Context& ctx,
                                                      const std::string& secret_id) = 0;
};

}  // namespace secretsmanager

struct Endpoint {
  std::optional<std::string> Address;
  std::optional<int32_t> Port;
};

namespace redshift {  // query protocol, version 2012-12-01, XML answers

struct Cluster {
  std::optional<std::string> ClusterIdentifier;
  std::optional<aws::Endpoint> Endpoint;
  std::optional<std::string> DBName;
};
struct DescribeClustersOutput {
  std::vector<Cluster> Clusters;
  std::optional<std::string> Marker;
};

class Client {
 public:
  virtual ~Client() = default;
  // The first page only.
  virtual Result<DescribeClustersOutput> DescribeClusters(const Context& ctx) = 0;
};

}  // namespace redshift

namespace redshiftserverless {  // JSON 1.1, target prefix "RedshiftServerless"

struct Workgroup {
  std::optional<std::string> workgroupName;
  std::optional<Endpoint> endpoint;
};
struct ListWorkgroupsOutput {
  std::vector<Workgroup> workgroups;
  std::optional<std::string> nextToken;
};

class Client {
 public:
  virtual ~Client() = default;
  // The first page only.
  virtual Result<ListWorkgroupsOutput> ListWorkgroups(const Context& ctx) = 0;
};

}  // namespace redshiftserverless

}  // namespace vt::aws

#endif  // VT_AWS_SERVICES_MANAGEMENT_H_
