// The AWS shared configuration and credentials files.
//
// The config file holds "[default]" and "[profile NAME]" sections (other
// section kinds such as "[sso-session X]" and "[services X]" are kept under
// their full text); the credentials file holds "[NAME]" sections. Keys of
// the credentials file win over the config file's for the same profile.
// Lines are "key = value"; lines starting with '#' or ';' are comments, as
// is the rest of a value after " #" or " ;" in the config file; indented
// lines after "key =" are sub-properties and are skipped.
//
// Thread-safety: plain values and functions.
#ifndef VT_AWS_CREDENTIALS_SHARED_FILES_H_
#define VT_AWS_CREDENTIALS_SHARED_FILES_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/credentials/environment.h"
#include "core/error.h"

namespace vt::aws {

using Profile = std::map<std::string, std::string>;  // lower-case keys

struct SharedConfig {
  std::map<std::string, Profile> profiles;
  // Files that were read (missing files are skipped silently).
  std::vector<std::string> files_read;

  const Profile* Find(std::string_view name) const;
};

enum class SharedFileKind { kConfig, kCredentials };

// Parses the text of one file into `into`. A line that is not a section,
// a property, a comment or a continuation fails with
// "<path>:<line>: <what is wrong>", never quoting a value.
Error ParseSharedFile(std::string_view text, std::string_view path, SharedFileKind kind,
                      SharedConfig* into);

// The default locations: AWS_CONFIG_FILE / AWS_SHARED_CREDENTIALS_FILE, else
// $HOME/.aws/config and $HOME/.aws/credentials. A leading "~/" is expanded.
std::string DefaultConfigFile(const Environment& env);
std::string DefaultCredentialsFile(const Environment& env);

// Reads and merges the files (config files first, then credentials files).
// Unreadable existing files are errors; missing ones are skipped.
Result<SharedConfig> LoadSharedConfig(const std::vector<std::string>& config_files,
                                      const std::vector<std::string>& credentials_files,
                                      const Environment& env);

}  // namespace vt::aws

#endif  // VT_AWS_CREDENTIALS_SHARED_FILES_H_
