// The host handshake of the plugin-serving protocol: the cookie check, the
// protocol version choice and the handshake line.
//
// Thread-safety: pure functions, except CheckCookieOrExit.
#ifndef VT_SDK_TRANSPORT_GRPCPLUGIN_HANDSHAKE_H_
#define VT_SDK_TRANSPORT_GRPCPLUGIN_HANDSHAKE_H_

#include <string>
#include <string_view>
#include <vector>

namespace vt::grpcplugin {

inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kProtocolVersion = 2;
inline constexpr std::string_view kMagicCookieKey = "vantrel_plugin_type";
inline constexpr std::string_view kMagicCookieValue = "datasource";

inline constexpr std::string_view kEnvProtocolVersions = "PLUGIN_PROTOCOL_VERSIONS";
inline constexpr std::string_view kEnvUnixSocketDir = "PLUGIN_UNIX_SOCKET_DIR";
inline constexpr std::string_view kEnvUnixSocketGroup = "PLUGIN_UNIX_SOCKET_GROUP";
inline constexpr std::string_view kEnvClientCert = "PLUGIN_CLIENT_CERT";
inline constexpr std::string_view kEnvMultiplexGRPC = "PLUGIN_MULTIPLEX_GRPC";

inline constexpr std::string_view kCookieRefusal =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// True when the environment holds the cookie with its value.
bool CookieMatches();
// Writes the refusal to standard error and exits with status 1 unless the
// cookie matches.
void CheckCookieOrExit();

// Chooses the protocol version from the host's comma-separated offer: the
// lowest of `ours` that the host also offers, else our highest. Entries that
// are not integers are reported in `invalid` and skipped.
// REQUIRES: ours is not empty.
int NegotiateVersion(std::string_view offered, std::vector<int> ours,
                     std::vector<std::string>* invalid);

struct HandshakeLine {
  int app_protocol_version = kProtocolVersion;
  std::string network;  // "unix" or "tcp"
  std::string address;
  std::string protocol = "grpc";
  std::string server_cert;        // Base64 (no padding) of the DER certificate, or empty
  bool multiplex_suffix = false;  // PLUGIN_MULTIPLEX_GRPC was non-empty
};
// "1|2|unix|/path|grpc|<cert>[|true]\n".
std::string FormatHandshakeLine(const HandshakeLine& h);

// Go's strconv.ParseBool texts; anything else is false.
bool ParseBoolEnv(std::string_view s);

}  // namespace vt::grpcplugin

#endif  // VT_SDK_TRANSPORT_GRPCPLUGIN_HANDSHAKE_H_
