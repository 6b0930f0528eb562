/*
 * Parses INI-style AWS files line by line and merges them into one SharedConfig. LoadSharedConfig
 * expands each path, reads the file whole and hands its text to ParseSharedFile, which writes
 * straight into the shared result. Merging is therefore plain overwriting, key by key, and the
 * order in which files are loaded decides which value wins. The first error ends the load and the
 * partial result is dropped.
 */
#include "aws/credentials/shared_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/format.h"
#include "core/text.h"

namespace vt::aws {

// The pointer refers into `profiles`, so it lives no longer than this SharedConfig. Null means
// that no such section was seen; an empty section gives an empty Profile.
const Profile* SharedConfig::Find(std::string_view name) const {
  auto it = profiles.find(std::string(name));
  return it == profiles.end() ? nullptr : &it->second;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A marker counts only after a blank: "us-east-1 # main" gives "us-east-1", while "a#b" stays
// whole.
std::string StripInlineComment(std::string_view v) {
  for (size_t i = 1; i < v.size(); ++i) {
    if ((v[i] == '#' || v[i] == ';') && IsBlank(v[i - 1]))
      return std::string(TrimSpace(v.substr(0, i)));
  }
  return std::string(TrimSpace(v));
}

}  // namespace

Error ParseSharedFile(std::string_view text, std::string_view path, SharedFileKind kind,
                      SharedConfig* into) {
  std::string section;
  bool in_section = false, skip_section = false, after_empty_key = false;
  size_t line_no = 0;
  size_t pos = 0;
  // Text that ends in a newline yields one last empty line: for "a=1\n" (size 4) the second round
  // starts at 4. The checks of `end` against the size stop the loop there.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      if (end == text.size()) break;
      continue;
    }
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return Errorf("%s:%d: section header without closing ']'", path, line_no);
      }
      std::string_view name = TrimSpace(line.substr(1, close - 1));
      std::string_view rest = TrimSpace(line.substr(close + 1));
      if (!rest.empty() && rest[0] != '#' && rest[0] != ';') {
        return Errorf("%s:%d: unexpected text after the section header", path, line_no);
      }
      if (name.empty()) return Errorf("%s:%d: empty section name", path, line_no);
      skip_section = false;
      if (kind == SharedFileKind::kConfig) {
        // Both prefixes are 8 characters long, hence substr(8) below.
        if (StartsWith(name, "profile ") || StartsWith(name, "profile\t")) {
          section = std::string(TrimSpace(name.substr(8)));
        } else if (name == "default") {
          section = "default";
        } else if (name.find(' ') != std::string_view::npos) {
          // "[sso-session x]", "[services x]": kept under their full name.
          section = std::string(name);
        } else {
          // "[name]" without "profile " is not a profile in the config file.
          skip_section = true;
        }
      } else {
        section = std::string(name);
      }
      // Creates the section even if no property follows. A section that appears again, in this
      // file or a later one, adds to the same Profile.
      if (!skip_section) into->profiles[section];
      in_section = true;
      after_empty_key = false;
      if (end == text.size()) break;
      continue;
    }
    // `after_empty_key` lasts through blank lines, comments and sub-properties until the next
    // header or unindented property. An indented line after a key with a value is read as an
    // ordinary property.
    if (IsBlank(raw[0]) && after_empty_key) {  // sub-property of a nested key
      if (end == text.size()) break;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Errorf("%s:%d: expected \"key = value\"", path, line_no);
    }
    if (!in_section) return Errorf("%s:%d: property outside of any section", path, line_no);
    std::string key = ToLower(TrimSpace(line.substr(0, eq)));
    if (key.empty()) return Errorf("%s:%d: property without a name", path, line_no);
    std::string value = kind == SharedFileKind::kConfig
                            ? StripInlineComment(line.substr(eq + 1))
                            : std::string(TrimSpace(line.substr(eq + 1)));
    after_empty_key = value.empty();
    // Lines of a skipped section are still checked for syntax, but not stored.
    if (!skip_section) into->profiles[section][key] = value;
    if (end == text.size()) break;
  }
  return nullptr;
}

namespace {

std::string Expand(std::string path, const Environment& env) {
  // With HOME=/home/u, "~/x" becomes "/home/u" + "/x". Other forms such as "~user/x" stay as they
  // are.
  if (StartsWith(path, "~/")) path = env.Get("HOME") + path.substr(1);
  return path;
}

}  // namespace

std::string DefaultConfigFile(const Environment& env) {
  std::string p = env.Get("AWS_CONFIG_FILE");
  // A variable set to an empty string counts as unset.
  return p.empty() ? env.Get("HOME") + "/.aws/config" : Expand(p, env);
}

std::string DefaultCredentialsFile(const Environment& env) {
  std::string p = env.Get("AWS_SHARED_CREDENTIALS_FILE");
  return p.empty() ? env.Get("HOME") + "/.aws/credentials" : Expand(p, env);
}

Result<SharedConfig> LoadSharedConfig(const std::vector<std::string>& config_files,
                                      const std::vector<std::string>& credentials_files,
                                      const Environment& env) {
  SharedConfig cfg;
  auto load = [&](const std::string& file, SharedFileKind kind) -> Error {
    std::string path = Expand(file, env);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist
      // either.
      if (errno == ENOENT || errno == ENOTDIR) return nullptr;
      return Errorf("failed to read shared %s file %s: %s",
                    kind == SharedFileKind::kConfig ? "config" : "credentials", path,
                    std::strerror(errno));
    }
    std::stringstream ss;
    ss << in.rdbuf();
    cfg.files_read.push_back(path);
    return ParseSharedFile(ss.str(), path, kind, &cfg);
  };
  // Credentials files come last so that their keys replace those of the config files; keys found
  // only in a config file remain.
  for (const std::string& f : config_files) VT_RETURN_IF_ERROR(load(f, SharedFileKind::kConfig));
  for (const std::string& f : credentials_files)
    VT_RETURN_IF_ERROR(load(f, SharedFileKind::kCredentials));
  return cfg;
}

}  // namespace vt::aws
