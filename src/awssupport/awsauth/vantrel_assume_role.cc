#include "awssupport/awsauth/vantrel_assume_role.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/format.h"
#include "core/syscall.h"
#include "core/text.h"

namespace vt::awsauth {

VantrelAssumeRoleProvider::VantrelAssumeRoleProvider(CredentialFilePaths paths,
                                                     std::chrono::nanoseconds expiry,
                                                     std::function<aws::SystemTime()> now)
    : paths_(std::move(paths)), expiry_(expiry), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

namespace {

// Links followed on one path at most, as the kernel allows.
constexpr int kMaxLinks = 40;

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Why `st` may not be trusted: writable by others, or owned by another
// user than us and root.
std::string Unsafe(const struct stat& st, bool is_dir) {
  if (!TrustedOwner(st.st_uid)) return "owned by another user";
  if (st.st_mode & S_IWOTH) {
    // A sticky world-writable folder (/tmp) is fine: others cannot replace
    // what they do not own (checked for each entry looked up in it).
    if (!(is_dir && (st.st_mode & S_ISVTX))) return "writable by every user";
  }
  if (st.st_mode & S_IWGRP) {
    if (!(is_dir && (st.st_mode & S_ISVTX))) return "writable by its group";
  }
  return "";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void PushComponents(std::string_view path, std::vector<std::string>& todo) {
  // `todo` is a stack: the next component to look up is at the back.
  std::vector<std::string> parts;
  for (const std::string& p : Split(path, "/")) {
    if (!p.empty() && p != ".") parts.push_back(p);
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
}

// Resolves `path` one name at a time, following symbolic links (Kubernetes
// mounts secrets as links into a `..data` folder), and checks everything a
// stranger could use to put other contents at the end of it: each folder
// looked into must belong to root or us and be writable by no one else
// (unless sticky, like /tmp: there only an entry's owner may rename it),
// and each entry on the way must belong to root or us. Returns the resolved
// path and the status of what it names.
Result<std::string> ResolveTrusted(const std::string& path, struct stat* out) {
  std::vector<std::string> todo;
  PushComponents(path, todo);
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return Errorf("%s: %s", path, std::strerror(errno));
    PushComponents(cwd, todo);
  }
  struct stat st;
  if (lstat("/", &st) != 0) return Errorf("/: %s", std::strerror(errno));
  if (std::string why = Unsafe(st, true); !why.empty()) return Errorf("folder / is %s", why);
  std::string cur;  // resolved so far, without links; "" is the root
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == "..") {
      if (!cur.empty()) cur.erase(cur.rfind('/'));
      continue;
    }
    std::string next = cur + "/" + name;
    if (lstat(next.c_str(), &st) != 0) return Errorf("%s: %s", next, std::strerror(errno));
    if (S_ISLNK(st.st_mode)) {
      if (!TrustedOwner(st.st_uid))
        return Errorf("symbolic link %s is owned by another user", next);
      if (++links > kMaxLinks) return Errorf("%s: too many levels of symbolic links", path);
      std::string target(PATH_MAX + 1, '\0');
      ssize_t n = readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return Errorf("%s: %s", next, std::strerror(errno));
      if (static_cast<size_t>(n) == target.size()) return Errorf("%s: link too long", next);
      target.resize(static_cast<size_t>(n));
      if (!target.empty() && target[0] == '/') cur.clear();
      PushComponents(target, todo);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (std::string why = Unsafe(st, true); !why.empty())
        return Errorf("folder %s is %s", next, why);
      cur = std::move(next);
      continue;
    }
    if (!todo.empty()) return Errorf("%s: %s", next, std::strerror(ENOTDIR));
    *out = st;
    return next;
  }
  return Errorf("%s is not a regular file", path);
}

// Opens `path` for reading when it can be trusted (see ResolveTrusted), and
// checks the file actually opened: a regular file of root or us that no
// stranger may write, the same one the checked path names.
Result<std::unique_ptr<Fd>> OpenTrusted(const std::string& path) {
  struct stat named {};
  VT_ASSIGN_OR_RETURN(std::string resolved, ResolveTrusted(path, &named));
  // O_NONBLOCK: a FIFO put in the file's place must not block the open.
  auto fd = std::make_unique<Fd>(RetryOnEintr(
      [&] { return open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); }));
  if (fd->get() < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  // Named as read, and as resolved when links led elsewhere.
  const std::string what = resolved == path ? path : path + " -> " + resolved;
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return Errorf("stat %s: %s", what, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Errorf("%s is not a regular file", what);
  if (std::string why = Unsafe(st, false); !why.empty()) return Errorf("%s is %s", what, why);
  if (st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
    return Errorf("%s changed while it was checked", what);
  }
  return fd;
}

// The trimmed contents of the trusted file `path`.
Result<std::string> ReadTrimmed(const std::string& path) {
  VT_ASSIGN_OR_RETURN(std::unique_ptr<Fd> fd, OpenTrusted(path));
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = RetryOnEintr([&] { return read(fd->get(), buf, sizeof buf); });
    if (n < 0) return Errorf("read %s: %s", path, std::strerror(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  std::string v(TrimSpace(data));
  if (v.empty()) return Errorf("credential file %s is empty", Quote(path));
  return v;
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
    Result<std::unique_ptr<Fd>> fd = OpenTrusted(file);
    if (!fd.ok()) return fd.error();
  }
  return nullptr;
}

}  // namespace vt::awsauth
