// The standalone developer mode: one copy of the plugin, started by hand
// with -standalone, serves on a loopback TCP address and announces it in
// "standalone.txt" (and its process ID in "pid.txt") in the plugin
// directory; the copy the host starts finds the announcement beside its
// executable and only points the host at that address.
//
// Safety: the server listens on the loopback interface only (an address
// without a host, such as ":10001", binds 127.0.0.1); the announcement
// files are created 0600 without following symbolic links, and a client
// trusts them only when they belong to the current user and nobody else
// may write them. Other running copies are found by the executable of
// processes of the current user, never by matching command lines.
//
// Thread-safety: functions are meant for the start-up of the process,
// from its main thread.
#ifndef VT_SDK_TRANSPORT_STANDALONE_STANDALONE_H_
#define VT_SDK_TRANSPORT_STANDALONE_STANDALONE_H_

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace vt::standalone {

inline constexpr std::string_view kAddressEnvPrefix = "VT_PLUGIN_GRPC_ADDRESS_";
inline constexpr std::string_view kAddressFile = "standalone.txt";
inline constexpr std::string_view kPIDFile = "pid.txt";

// "VT_PLUGIN_GRPC_ADDRESS_" + the plugin ID in upper case, "-" as "_".
std::string AddressEnvName(std::string_view plugin_id);

// The directory holding the "plugin.json" whose "id" is `plugin_id`,
// searched below `start` (its parent when `start` ends in "pkg", then its
// "dist" subdirectory when there is one).
Result<std::filesystem::path> FindPluginDir(const std::filesystem::path& start,
                                            std::string_view plugin_id);

struct ServerSettings {
  std::string address;
  std::filesystem::path dir;
};

// The server mode's settings when `flag` is set: the plugin directory and
// the address from the environment or a free loopback port. nullopt when
// the flag is off; an error when the directory or a port cannot be found.
Result<std::optional<ServerSettings>> ServerModeSettings(std::string_view plugin_id, bool flag);

struct ClientSettings {
  std::string address;
  pid_t pid = 0;  // 0 when "pid.txt" is missing or empty
};

// The client mode's settings from `dir` (the executable's directory):
// nullopt when no server is announced (no "standalone.txt" and no
// environment address); an error for an unusable announcement.
Result<std::optional<ClientSettings>> ClientModeSettings(std::string_view plugin_id,
                                                         const std::filesystem::path& dir);

// Writes both announcement files into `dir`.
Error WriteFiles(const std::filesystem::path& dir, const std::string& address);
// Removes both; a missing file is no error (failures are logged).
void RemoveFiles(const std::filesystem::path& dir);

// Kills (SIGKILL) the other running processes of this user whose
// executable is the one "plugin.json" in `dir` names.
void KillOtherCopies(const std::filesystem::path& dir);

// The standalone server: writes the files, serves the services that
// `configure` registers on `address` until SIGINT or SIGTERM, then removes
// the files. `capabilities` is logged.
Error GracefulStandaloneServe(const std::string& address, const std::filesystem::path& dir,
                              const std::function<void(grpc::ServerBuilder&)>& configure,
                              const std::vector<std::string>& capabilities);

// Prints the handshake line that points the host at `address`, then a
// reminder every 10 seconds. Never returns.
[[noreturn]] void RunDummyLocator(const std::string& address);

}  // namespace vt::standalone

#endif  // VT_SDK_TRANSPORT_STANDALONE_STANDALONE_H_
