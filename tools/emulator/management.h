// The non-Data-API operations the plugin calls: Secrets Manager (JSON 1.1),
// Redshift Serverless (JSON 1.1), Redshift and STS (query protocol, XML).
//
// Thread-safety: all methods may be called concurrently; `TempKeys` guards
// its map with a mutex.
#ifndef VT_TOOLS_EMULATOR_MANAGEMENT_H_
#define VT_TOOLS_EMULATOR_MANAGEMENT_H_

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "aws/sigv4/sigv4.h"
#include "core/json.h"
#include "tools/emulator/api_error.h"
#include "tools/emulator/config.h"
#include "tools/emulator/data_api.h"

namespace vt::emulator {

inline constexpr std::string_view kRedshiftXmlns = "http://redshift.amazonaws.com/doc/2012-12-01/";
inline constexpr std::string_view kStsXmlns = "https://sts.amazonaws.com/doc/2011-06-15/";

// Temporary credentials issued by AssumeRole.
class TempKeys {
 public:
  void Add(const std::string& access_key_id, aws::KeyRecord record);
  std::optional<aws::KeyRecord> Find(std::string_view access_key_id);

 private:
  std::mutex mu_;
  std::map<std::string, aws::KeyRecord, std::less<>> keys_;  // guarded by mu_
};

OpResult SecretsManager(const Config& config, std::string_view operation, const JsonValue& input);
OpResult RedshiftServerless(const Config& config, std::string_view operation,
                            const JsonValue& input);
// `params` are the decoded form parameters of a query-protocol request.
OpResult RedshiftQuery(const Config& config, std::string_view operation,
                       const std::multimap<std::string, std::string>& params,
                       std::string_view request_id);
OpResult StsQuery(const Config& config, TempKeys* keys, std::string_view operation,
                  const std::multimap<std::string, std::string>& params,
                  std::string_view request_id);

}  // namespace vt::emulator

#endif  // VT_TOOLS_EMULATOR_MANAGEMENT_H_
