/*
 * Builds the URL a service's requests go to, and reads the parts of a host name back out of an
 * endpoint. ResolveEndpoint checks the region first, then takes an override through
 * NormalizeEndpointURL or composes a host from the region and its PartitionOf suffix.
 * ParseEndpointHost goes the other way, using LooksLikeRegionCode and the same partition table to
 * judge whether a host has the standard shape. The functions share no mutable state, and hosts are
 * judged by their text alone, without a DNS lookup.
 */
#include "aws/endpoints/endpoints.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "aws/config.h"
#include "core/format.h"
#include "core/json.h"
#include "core/text.h"

namespace vt::aws {

// Each prefix ends in '-', so "us-isob-east-1" cannot match "us-iso-" and the order of the tests
// does not matter. An unmatched region, even an empty one, lands in "aws".
Partition PartitionOf(std::string_view region) {
  if (StartsWith(region, "cn-")) return {"aws-cn", "amazonaws.com.cn", false};
  if (StartsWith(region, "us-gov-")) return {"aws-us-gov", "amazonaws.com", true};
  if (StartsWith(region, "us-isob-")) return {"aws-iso-b", "sc2s.sgov.gov", true};
  if (StartsWith(region, "us-iso-")) return {"aws-iso", "c2s.ic.gov", true};
  return {"aws", "amazonaws.com", true};
}

bool ValidRegion(std::string_view region) {
  if (region.empty() || region.size() > 63 || region.front() == '-' || region.back() == '-') {
    return false;
  }
  // Refusing '.', '/', ':' and '@' keeps the region a single label, so it cannot redirect the host
  // ResolveEndpoint builds.
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

bool LooksLikeRegionCode(std::string_view label) {
  std::vector<std::string> parts = Split(label, "-");
  if (parts.size() < 3 || parts.front().size() != 2) return false;
  auto all = [](const std::string& p, auto pred) {
    // An empty part would otherwise pass, since the loop would find nothing to reject.
    if (p.empty()) return false;
    for (char c : p) {
      if (!pred(c)) return false;
    }
    return true;
  };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!all(parts[i], lower)) return false;
  }
  return all(parts.back(), digit);
}

EndpointHostName ParseEndpointHost(std::string_view endpoint) {
  EndpointHostName out;
  std::string_view rest = endpoint;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
  }
  // Cut the path and query before looking for '@', or one inside a path would be taken for the end
  // of user information.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    // Without a closing bracket, npos + 1 wraps to 0 and the host comes out empty.
    out.host = ToLower(rest.substr(0, rest.find(']') + 1));
    return out;  // an IPv6 address names no service
  }
  rest = rest.substr(0, rest.find(':'));
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);  // a rooted name
  out.host = ToLower(rest);
  std::vector<std::string> labels = Split(out.host, ".");
  const bool vpce = labels.size() > 2 && StartsWith(labels[0], "vpce-");
  // For "vpce-1.redshift-data.us-east-1.vpce.amazonaws.com" this is 1, making "redshift-data" the
  // service and "us-east-1" the region label.
  const size_t at = vpce ? 1 : 0;
  if (labels.size() < at + 2) return out;
  std::string_view service = labels[at];
  if (service.size() > 5 && service.substr(service.size() - 5) == "-fips") {
    out.fips = true;
    service.remove_suffix(5);
  }
  out.service = std::string(service);
  out.regional = LooksLikeRegionCode(labels[at + 1]);
  if (!vpce && out.regional) {
    // Rejoins the labels after the region and compares them whole, so "amazonaws.com.example.org"
    // does not pass for "amazonaws.com".
    std::string suffix;
    for (size_t i = 2; i < labels.size(); ++i) suffix += (i > 2 ? "." : "") + labels[i];
    out.aws_public = suffix == PartitionOf(labels[1]).dns_suffix;
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  std::string h(host);
  // inet_pton does not accept the brackets of a URL's IPv6 host.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char ip[16];
  if (inet_pton(AF_INET, h.c_str(), ip) == 1) return ip[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), ip) == 1) {
    static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(ip, kV6Loopback, 16) == 0;
  }
  return false;
}

Result<std::string> NormalizeEndpointURL(std::string_view url) {
  std::string_view rest;
  bool plain = false;
  if (StartsWith(url, "https://")) {
    rest = url.substr(8);
  } else if (StartsWith(url, "http://")) {
    rest = url.substr(7);
    plain = true;
  } else {
    return Errorf("invalid endpoint URL %s: the scheme must be http or https", Quote(url));
  }
  if (url.find_first_of("?# \t\r\n\\") != std::string_view::npos) {
    return Errorf("invalid endpoint URL %s: no query, fragment, blanks or backslashes allowed",
                  Quote(url));
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) {
    return Errorf("invalid endpoint URL %s: no user information allowed", Quote(url));
  }
  std::string_view host;
  // An IPv6 host contains colons, so it ends at its bracket; cutting at the first ':' would split
  // "[::1]:8080" wrongly.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return Errorf("invalid endpoint URL %s: no host", Quote(url));
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return Errorf("invalid endpoint URL %s: no host", Quote(url));
  if (plain && !IsLoopbackHost(host)) {
    return Errorf(
        "invalid endpoint URL %s: plain http is allowed only to a loopback address (127.0.0.0/8, "
        "::1, localhost); use https",
        Quote(url));
  }
  while (url.size() > 1 && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

Result<ResolvedEndpoint> ResolveEndpoint(const Config& cfg, const ServiceInfo& service) {
  ResolvedEndpoint ep;
  ep.signing_region = cfg.Region;
  // The region is required even with an override, because it is also the signing region.
  if (cfg.Region.empty()) {
    return Errorf("%s: no region configured (set the data source region or AWS_REGION)",
                  service.name);
  }
  if (!ValidRegion(cfg.Region)) {
    return Errorf("%s: invalid region %s", service.name, Quote(cfg.Region));
  }
  std::string override_url;
  // An empty per-service entry counts as unset and falls through to BaseEndpoint.
  if (auto it = cfg.ServiceEndpoints.find(std::string(service.env_id));
      it != cfg.ServiceEndpoints.end() && !it->second.empty()) {
    override_url = it->second;
  } else if (!cfg.BaseEndpoint.empty()) {
    override_url = cfg.BaseEndpoint;
  }
  if (!override_url.empty()) {
    VT_ASSIGN_OR_RETURN(ep.url, NormalizeEndpointURL(override_url));
    return ep;
  }
  Partition p = PartitionOf(cfg.Region);
  if (cfg.UseFIPSEndpoint && !p.fips) {
    return Errorf("%s: no FIPS endpoint in region %s (partition %s)", service.name, cfg.Region,
                  p.id);
  }
  ep.url = "https://";
  ep.url += service.endpoint_prefix;
  if (cfg.UseFIPSEndpoint) ep.url += "-fips";
  ep.url += ".";
  ep.url += cfg.Region;
  ep.url += ".";
  ep.url += p.dns_suffix;
  return ep;
}

}  // namespace vt::aws
