// Factories of the AWS service clients, each built from one Config.
//
// A client copies what it needs from the Config (region, credentials, HTTP
// client, endpoints, user agent items, retry settings) when it is made, and
// owns its own retry quota and clock-skew correction.
//
// REQUIRES: `cfg.HTTPClient` is set.
#ifndef VT_AWS_SERVICES_CLIENTS_H_
#define VT_AWS_SERVICES_CLIENTS_H_

#include <memory>

#include "aws/config.h"
#include "aws/services/management.h"
#include "aws/services/redshiftdata.h"
#include "aws/services/sts.h"

namespace vt::aws {

std::shared_ptr<redshiftdata::Client> NewRedshiftDataClient(const Config& cfg);
std::shared_ptr<secretsmanager::Client> NewSecretsManagerClient(const Config& cfg);
std::shared_ptr<redshift::Client> NewRedshiftClient(const Config& cfg);
std::shared_ptr<redshiftserverless::Client> NewRedshiftServerlessClient(const Config& cfg);
std::shared_ptr<sts::Client> NewSTSClient(const Config& cfg);

}  // namespace vt::aws

#endif  // VT_AWS_SERVICES_CLIENTS_H_
