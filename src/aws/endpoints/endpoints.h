// Endpoint resolution: the standard host name of a service in a region, its
// FIPS variant, and the overrides of a Config.
//
// Thread-safety: pure functions.
#ifndef VT_AWS_ENDPOINTS_ENDPOINTS_H_
#define VT_AWS_ENDPOINTS_ENDPOINTS_H_

#include <string>
#include <string_view>

#include "core/error.h"

namespace vt::aws {

struct Config;

// What endpoint resolution and signing need to know about a service.
struct ServiceInfo {
  std::string_view name;             // for messages: "Redshift Data"
  std::string_view endpoint_prefix;  // host label: "redshift-data"
  std::string_view signing_name;     // SigV4 service: "redshift-data"
  std::string_view env_id;           // AWS_ENDPOINT_URL_<env_id>: "REDSHIFT_DATA"
};

struct Partition {
  std::string_view id;          // "aws", "aws-cn", "aws-us-gov", "aws-iso", "aws-iso-b"
  std::string_view dns_suffix;  // "amazonaws.com", "amazonaws.com.cn", ...
  bool fips = true;             // whether FIPS endpoints exist
};

// The partition a region belongs to ("cn-*" aws-cn, "us-gov-*" aws-us-gov,
// "us-iso-*" aws-iso, "us-isob-*" aws-iso-b, else aws).
Partition PartitionOf(std::string_view region);

// The region names the SDKs accept: letters, digits and '-', 1..63 bytes,
// not starting or ending with '-'. Guards the host name we build.
bool ValidRegion(std::string_view region);

struct ResolvedEndpoint {
  std::string url;  // scheme://host[:port][/path], no trailing '/'
  // The signing region (the Config's region).
  std::string signing_region;
};

// The URL for `service` under `cfg`: the service's own override, else the
// base endpoint, else https://<prefix>[-fips].<region>.<suffix>. Errors name
// what is wrong: no region, an invalid region, FIPS in a partition without
// FIPS endpoints, a malformed override.
Result<ResolvedEndpoint> ResolveEndpoint(const Config& cfg, const ServiceInfo& service);

// Checks an endpoint override: https, or plain http to a loopback host
// only (signed requests and session tokens must not travel in clear); a
// host, no user information, query or fragment. Returns it without a
// trailing '/'.
Result<std::string> NormalizeEndpointURL(std::string_view url);

// What the host of an endpoint says about the AWS service behind it.
struct EndpointHostName {
  // The host in lower case, without scheme, port or path ("" when the
  // text has none).
  std::string host;
  // The service label: the first label, or the second after an interface
  // VPC endpoint's "vpce-..." label, without a "-fips" ending
  // ("redshift-data"). Empty when the host has a single label.
  std::string service;
  // The service label ends in "-fips".
  bool fips = false;
  // The label after the service label has the form of an AWS region code
  // ("us-east-1", "us-gov-west-1"): the host is shaped like an AWS service
  // endpoint (<service>.<region>..., or vpce-<id>.<service>.<region>...).
  bool regional = false;
  // An AWS public host exactly: <service>[-fips].<region>.<the DNS suffix
  // of the region's partition> ("redshift-data-fips.us-east-1.amazonaws.com").
  bool aws_public = false;
};

// Reads `endpoint` with or without a scheme ("https://h:443/p", "h/p").
// Names are not resolved.
EndpointHostName ParseEndpointHost(std::string_view endpoint);

// Letters, then groups of letters, then a number, joined by '-': the form
// of AWS region codes ("eu-west-1", "us-isob-east-1").
bool LooksLikeRegionCode(std::string_view label);

// "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 loopback ("::1",
// with or without brackets). Names are not resolved.
bool IsLoopbackHost(std::string_view host);

}  // namespace vt::aws

#endif  // VT_AWS_ENDPOINTS_ENDPOINTS_H_
