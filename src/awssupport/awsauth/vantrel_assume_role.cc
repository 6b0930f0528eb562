#include "awssupport/awsauth/vantrel_assume_role.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/format.h"
#include "core/text.h"

namespace vt::awsauth {

VantrelAssumeRoleProvider::VantrelAssumeRoleProvider(CredentialFilePaths paths,
                                                     std::chrono::nanoseconds expiry,
                                                     std::function<aws::SystemTime()> now)
    : paths_(std::move(paths)), expiry_(expiry), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

namespace {

Result<std::string> ReadTrimmed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Errorf("read %s: %s", path, std::strerror(errno));
  std::string v(TrimSpace(ss.str()));
  if (v.empty()) return Errorf("credential file %s is empty", Quote(path));
  return v;
}

// Why `st` may not be trusted: writable by others, or owned by another
// user than us and root.
std::string Unsafe(const struct stat& st, bool is_dir) {
  const uid_t me = geteuid();
  if (st.st_uid != me && st.st_uid != 0) return "owned by another user";
  if (st.st_mode & S_IWOTH) {
    // A sticky world-writable folder (/tmp) is fine: others cannot replace
    // what they do not own.
    if (!(is_dir && (st.st_mode & S_ISVTX))) return "writable by every user";
  }
  if (st.st_mode & S_IWGRP) {
    if (!(is_dir && (st.st_mode & S_ISVTX))) return "writable by its group";
  }
  return "";
}

}  // namespace

Result<aws::CredentialValue> VantrelAssumeRoleProvider::Retrieve(const Context&) {
  Result<std::string> access = ReadTrimmed(paths_.AccessKeyPath);
  if (!access.ok()) return Errorf("failed to read AWS access key file: %w", access.error());
  Result<std::string> secret = ReadTrimmed(paths_.SecretKeyPath);
  if (!secret.ok()) return Errorf("failed to read AWS secret key file: %w", secret.error());
  aws::CredentialValue v;
  v.keys.access_key_id = std::move(access).value();
  v.keys.secret_access_key = std::move(secret).value();
  v.source = std::string(kVantrelAssumeRoleSource);
  v.expires = now_() + std::chrono::duration_cast<aws::SystemTime::duration>(expiry_);
  return v;
}

Error CheckMountedCredentials(const CredentialFilePaths& paths) {
  for (const std::string& file : {paths.AccessKeyPath, paths.SecretKeyPath}) {
    struct stat st;
    if (lstat(file.c_str(), &st) != 0) return Errorf("%s: %s", file, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Errorf("%s is not a regular file", file);
    if (std::string why = Unsafe(st, false); !why.empty()) return Errorf("%s is %s", file, why);
    // Every folder up to the root: a stranger who may rename entries in any
    // of them could swap the files.
    std::string dir = file.substr(0, file.rfind('/'));
    while (!dir.empty()) {
      if (lstat(dir.c_str(), &st) != 0) return Errorf("%s: %s", dir, std::strerror(errno));
      if (S_ISLNK(st.st_mode)) return Errorf("folder %s is a symbolic link", dir);
      if (std::string why = Unsafe(st, true); !why.empty())
        return Errorf("folder %s is %s", dir, why);
      dir = dir.substr(0, dir.rfind('/'));
    }
  }
  return nullptr;
}

}  // namespace vt::awsauth
