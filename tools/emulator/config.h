// Emulator configuration, read once at start from a JSON file.
//
// Thread-safety: immutable after `LoadConfig`; shared read-only by all
// request threads.
#ifndef VT_TOOLS_EMULATOR_CONFIG_H_
#define VT_TOOLS_EMULATOR_CONFIG_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace vt::emulator {

struct AccessKey {
  std::string access_key_id;
  std::string secret_access_key;
};

// A provisioned cluster or a serverless workgroup: both map onto the one
// PostgreSQL server; `databases` lists the databases it exposes.
struct Target {
  std::string name;
  std::vector<std::string> databases;
  std::vector<std::string> db_users;  // empty: any DbUser is accepted
  std::string address = "127.0.0.1";
  int port = 5439;
  std::string master_username = "awsuser";
  std::string node_type = "ra3.xlplus";
};

struct Secret {
  std::string name;
  std::string arn;
  std::string secret_string;  // never logged
  std::map<std::string, std::string> tags;
};

struct Role {
  std::string arn;
  std::string external_id;  // empty: none required
};

struct Config {
  std::string listen_host = "127.0.0.1";
  int listen_port = 0;  // 0: any free port
  std::string region = "us-east-1";
  std::string account_id = "123456789012";
  std::string postgres_conninfo;  // libpq connection string, without dbname
  std::vector<AccessKey> access_keys;
  std::vector<Target> clusters;
  std::vector<Target> workgroups;
  std::vector<Secret> secrets;
  std::vector<Role> roles;  // empty: any well-formed role ARN may be assumed
  // Paging.
  int result_page_rows = 1000;
  int64_t result_page_bytes = 1 << 20;
  int list_page_size = 1000;
  // Limits.
  int workers = 4;
  // Requests served at once; a request waiting for a statement's end
  // (WaitTimeSeconds) holds one thread for as long as it waits.
  int http_threads = 64;
  int max_active_statements = 200;
  // Requests that may wait (WaitTimeSeconds) on one statement at once; a
  // DescribeStatement or GetStatementResult beyond that is refused with
  // ActiveWaitingRequestsExceededException.
  int max_waiters_per_statement = 2;
  int64_t max_result_bytes = 100ll << 20;
  int max_stored_statements = 2000;
  int64_t max_request_bytes = 1 << 20;
  int max_sql_bytes = 100 * 1024;
  int64_t clock_skew_seconds = 900;
  // Added to the server's clock (signature checks, the Date header, token
  // expiry): simulates a client whose clock is off by the opposite amount.
  int64_t clock_offset_seconds = 0;
  // Tokens STS accepts for AssumeRoleWithWebIdentity; empty: any token.
  std::vector<std::string> web_identity_tokens;
  // Fault rules applied from the start (same JSON as the admin endpoint).
  std::string faults_json;
};

// Reads and validates the configuration file at `path`.
Result<Config> LoadConfig(const std::string& path);
// Parses configuration JSON text (exposed for tests).
Result<Config> ParseConfig(std::string_view text);

}  // namespace vt::emulator

#endif  // VT_TOOLS_EMULATOR_CONFIG_H_
