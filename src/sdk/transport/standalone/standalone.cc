/*
 * Runs one copy of a plugin as a hand-started server and lets a second copy find it. The two sides
 * meet through two small files in the plugin directory: the server path picks a directory and
 * address, writes the files, serves until a stop signal and removes them, while the client path
 * reads them back and checks the process ID. An address in the environment takes precedence over a
 * picked port on one side and over the address file on the other. The directory has to be known
 * before anything else, since both files and the executable's name are looked up in it. The
 * serving function owns the process's stop signals while it runs and puts the earlier handling
 * back before it returns.
 */
#include "sdk/transport/standalone/standalone.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/format.h"
#include "core/json.h"
#include "core/syscall.h"
#include "core/text.h"
#include "sdk/log/log.h"

namespace vt::standalone {
namespace fs = std::filesystem;
namespace {

// Announcement files are tiny; anything larger is not ours.
constexpr std::uintmax_t kMaxFileBytes = 4096;
// The plugin directory walk stops this deep below its start.
constexpr int kMaxWalkDepth = 8;

// Write end of the pipe the standalone server's signal handler wakes its
// waiting thread through.
int g_signal_pipe = -1;

// Reads a small file; nullopt when it does not exist.
Result<std::optional<std::string>> ReadSmallFile(const fs::path& p) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so a link is
  // reported as an error and not as a missing file.
  int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Errorf("open %s: %s", p.string(), std::strerror(errno));
  }
  std::string out;
  char buf[1024];
  ssize_t n;
  // The size is tested after each read, so memory stays bounded however long the file is. With
  // 1024-byte chunks, a file of exactly 4096 bytes passes the test after four chunks, and the
  // fifth read returns 0. One byte more makes the size 4097, which ends the loop and is refused
  // below.
  while ((n = read(fd, buf, sizeof(buf))) > 0 && out.size() <= kMaxFileBytes) {
    out.append(buf, static_cast<size_t>(n));
  }
  // close may overwrite errno, so the read's value is kept for the message.
  int saved = errno;
  close(fd);
  if (n < 0) return Errorf("read %s: %s", p.string(), std::strerror(saved));
  if (out.size() > kMaxFileBytes) return Errorf("%s is too large", p.string());
  // An empty file gives an empty string, which callers can tell apart from the nullopt of a
  // missing file.
  return std::optional<std::string>(std::move(out));
}

// A file another local user could have written must not steer the host.
Error CheckTrusted(const fs::path& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return nullptr;  // reported by the read
  // lstat looks at the link itself, so a symbolic link fails the regular-file test. Mode 0644
  // passes, while 0664 fails because the group may write.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    return Errorf("%s must be a regular file of this user that nobody else can write", p.string());
  }
  return nullptr;
}

Error WriteFile0600(const fs::path& p, const std::string& text) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New(std::strerror(errno));
  // The mode given to open applies only when the file is created, so fchmod also tightens a file
  // left over from an earlier run. It comes before the write, so the text never sits in a file
  // with wider permissions. A short write counts as a failure.
  bool ok = fchmod(fd, 0600) == 0 &&
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int saved = errno;
  close(fd);
  return ok ? nullptr : Error::New(std::strerror(saved));
}

// A listen address on the loopback interface: an empty host (":port")
// becomes 127.0.0.1.
std::string LoopbackAddress(const std::string& address) {
  if (!address.empty() && address.front() == ':') return "127.0.0.1" + address;
  return address;
}

// Lets the kernel choose a port by binding to port 0, then asks the socket which one it got. The
// socket is closed again before returning, so the number is a pick and not a reservation.
Result<int> FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(std::strerror(errno));
  // Zero initialisation leaves sin_port at 0, which is what asks the kernel for a free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd, 1) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    // The port arrives in network byte order. It stays -1 when a step above failed, which is how
    // the error is recognised after the close.
    port = ntohs(addr.sin_port);
  }
  int saved = errno;
  close(fd);
  if (port < 0) return Error::New(std::strerror(saved));
  return port;
}

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

// The executable named in the plugin directory's "plugin.json", or in
// "datasource/plugin.json" as "../name".
Result<std::string> ExecutableName(const fs::path& dir) {
  // Reads one candidate file. A missing file and a missing or empty "executable" give the same
  // message, while read and parse errors pass through unchanged.
  auto member = [](const fs::path& p) -> Result<std::string> {
    VT_ASSIGN_OR_RETURN(std::optional<std::string> text, ReadSmallFile(p));
    if (!text) return Errorf("plugin.json is missing: %s", p.string());
    VT_ASSIGN_OR_RETURN(JsonDocument doc, JsonDocument::Parse(*text));
    std::string exe = doc.root().Get("executable").StringOr("");
    if (exe.empty()) return Errorf("plugin.json is missing: %s", p.string());
    return exe;
  };
  // Any failure in the root file, a parse error included, leads on to the nested one, so the error
  // a caller sees is then the nested file's.
  if (Result<std::string> exe = member(dir / "plugin.json"); exe.ok()) return exe;
  VT_ASSIGN_OR_RETURN(std::string exe, member(dir / "datasource" / "plugin.json"));
  if (!StartsWith(exe, "../"))
    return Error::New("datasource should reference executable in root folder");
  // Drops the "../", so "../my_plugin" becomes "my_plugin", relative to the root directory.
  return exe.substr(3);
}

}  // namespace

std::string AddressEnvName(std::string_view plugin_id) {
  std::string name(kAddressEnvPrefix);
  // "my-plugin" gives the suffix "MY_PLUGIN"; other punctuation stays as it is. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  for (char c : plugin_id)
    name.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return name;
}

Result<fs::path> FindPluginDir(const fs::path& start, std::string_view plugin_id) {
  fs::path dir = start;
  // Started in "/p/pkg", the search begins at "/p", or at "/p/dist" when that directory exists.
  if (dir.filename() == "pkg") dir = dir.parent_path();
  std::error_code ec;
  if (fs::is_directory(dir / "dist", ec)) dir /= "dist";
  Error not_found = Errorf("plugin directory not found for plugin ID: %s", plugin_id);
  // A walk error is reported and counts as not found.
  auto walk_failed = [&not_found](const std::error_code& e) {
    std::fprintf(stderr, "findPluginDir error: %s\n", e.message().c_str());
    return not_found;
  };
  auto it =
      fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return walk_failed(ec);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return walk_failed(ec);
    // Direct children of the start have depth 0. Entries at depth 8 are still examined, but
    // directories found there are not entered.
    if (it.depth() >= kMaxWalkDepth) it.disable_recursion_pending();
    // is_regular_file follows links, whereas ReadSmallFile refuses them, so a linked "plugin.json"
    // gets past this line and is dropped after the read.
    if (it->path().filename() != "plugin.json" || !it->is_regular_file(ec)) continue;
    Result<std::optional<std::string>> text = ReadSmallFile(it->path());
    // An unreadable, oversized or malformed candidate is passed over, so one bad file does not end
    // the search for the right one.
    if (!text.ok() || !*text) continue;
    Result<JsonDocument> doc = JsonDocument::Parse(**text);
    if (doc.ok() && doc->root().Get("id").StringOr("") == plugin_id)
      return it->path().parent_path();
  }
  return not_found;
}

Result<std::optional<ServerSettings>> ServerModeSettings(std::string_view plugin_id, bool flag) {
  if (!flag) return std::optional<ServerSettings>();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return Errorf("findPluginDir error: %s", ec.message());
  VT_ASSIGN_OR_RETURN(fs::path dir, FindPluginDir(cwd, plugin_id));
  ServerSettings s{"", dir};
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv(AddressEnvName(plugin_id).c_str()); env && *env) {
    s.address = env;
  } else {
    Result<int> port = FreeLoopbackPort();
    if (!port.ok()) return Errorf("get free port: %w", port.error());
    s.address = Sprintf("127.0.0.1:%d", *port);
  }
  return std::optional<ServerSettings>(std::move(s));
}

Result<std::optional<ClientSettings>> ClientModeSettings(std::string_view plugin_id,
                                                         const fs::path& dir) {
  ClientSettings s;
  // The environment replaces only the address file; the process ID file below is checked in both
  // cases.
  if (const char* env = std::getenv(AddressEnvName(plugin_id).c_str()); env && *env) {
    s.address = env;
  } else {
    fs::path file = dir / kAddressFile;
    Result<std::optional<std::string>> text = ReadSmallFile(file);
    if (!text.ok()) return Errorf("read standalone file: %w", text.error());
    // No announcement is the normal case for a plugin started by the host, hence nullopt and not
    // an error.
    if (!*text) return std::optional<ClientSettings>();
    VT_RETURN_IF_ERROR(CheckTrusted(file));
    s.address = Trim(**text);
    if (s.address.empty()) return Error::New("address is empty");
  }
  fs::path pid_file = dir / kPIDFile;
  Result<std::optional<std::string>> pid_text = ReadSmallFile(pid_file);
  if (!pid_text.ok()) return Errorf("read pid file: %w", pid_text.error());
  // A missing file and a blank one both end up as an empty string, which leaves s.pid at 0 and
  // skips the liveness check.
  std::string pid = *pid_text ? Trim(**pid_text) : "";
  if (!pid.empty()) {
    VT_RETURN_IF_ERROR(CheckTrusted(pid_file));
    long long v = 0;
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), v);
    // The whole text must be one number: "12x" stops before its end and is refused. The upper
    // bound keeps the cast to a 32-bit pid_t from changing the value.
    if (ec != std::errc() || end != pid.data() + pid.size() || v < 0 || v > 0x7fffffff) {
      return Errorf("could not parse pid: %w", Error::New("invalid syntax"));
    }
    s.pid = static_cast<pid_t>(v);
    // Signal 0 delivers nothing and only tests whether the process can be signalled. Process ID 0
    // is refused first, because kill would take it to mean the caller's own process group.
    if (s.pid == 0 || kill(s.pid, 0) != 0) return Error::New("standalone server is not running");
  }
  return std::optional<ClientSettings>(std::move(s));
}

Error WriteFiles(const fs::path& dir, const std::string& address) {
  if (Error err = WriteFile0600(dir / kAddressFile, address)) {
    return Errorf("create standalone address file: %w", err);
  }
  // When this second write fails, the address file is already in place; GracefulStandaloneServe
  // then removes both.
  if (Error err = WriteFile0600(dir / kPIDFile, std::to_string(getpid()))) {
    return Errorf("create standalone pid file: %w", err);
  }
  return nullptr;
}

void RemoveFiles(const fs::path& dir) {
  // Each file is tried on its own, so a failure on the first does not keep the second from being
  // removed.
  if (unlink((dir / kAddressFile).c_str()) != 0 && errno != ENOENT) {
    log::Default().Error("Error while cleaning up standalone address file",
                         {"error", std::strerror(errno)});
  }
  if (unlink((dir / kPIDFile).c_str()) != 0 && errno != ENOENT) {
    log::Default().Error("Error while cleaning up standalone pid file",
                         {"error", std::strerror(errno)});
  }
}

void KillOtherCopies(const fs::path& dir) {
  Result<std::string> exe = ExecutableName(dir);
  if (!exe.ok()) {
    std::printf("missing executable in plugin.json (standalone)\n");
    std::fflush(stdout);
    return;
  }
  // Only the last path component is compared, so "bin/my_plugin" is looked for as "my_plugin".
  const std::string name = fs::path(*exe).filename().string();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* e = readdir(proc)) {
    long long pid = 0;
    std::string_view n = e->d_name;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), pid);
    // "/proc" also holds entries that are not processes, such as "meminfo"; only names that are
    // numbers throughout are taken. The calling process leaves itself out.
    if (ec != std::errc() || end != n.data() + n.size() || pid == getpid()) continue;
    std::string base = "/proc/" + std::string(n);
    struct stat st;
    // A process that ended since the directory was read fails the stat and is skipped.
    if (stat(base.c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
    std::error_code rec;
    // The link names the file the process really runs. Linux appends " (deleted)" once that file
    // has been replaced, and the prefix comparison still matches then.
    fs::path target = fs::read_symlink(base + "/exe", rec);
    // Builds name their binaries after the executable plus a platform
    // suffix ("<executable>_linux_amd64"), so the name is a prefix.
    if (rec || !StartsWith(target.filename().string(), name)) continue;
    std::fprintf(stderr, "Killing process: %lld\n", pid);
    if (kill(static_cast<pid_t>(pid), SIGKILL) != 0)
      std::fprintf(stderr, "Error: %s\n", std::strerror(errno));
  }
  closedir(proc);
}

Error GracefulStandaloneServe(const std::string& address, const fs::path& dir,
                              const std::function<void(grpc::ServerBuilder&)>& configure,
                              const std::vector<std::string>& capabilities) {
  if (address.empty()) return Error::New("standalone address must be specified");
  if (dir.empty()) return Error::New("directory must be specified");
  log::Default().Info("Creating standalone address and pid files", {"dir", dir.string()});
  // A failure to write the files skips the serving block, but still reaches the clean-up at the
  // end, which removes whatever was written.
  Error result = WriteFiles(dir, address);
  if (!result) {
    KillOtherCopies(dir);
    // Other threads of the process (tracer, profiler, gRPC) may receive
    // SIGTERM, so both signals are caught process-wide and handed to this
    // thread through a pipe.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      Error err = Errorf("standalone signal pipe: %s", std::strerror(errno));
      // This early return bypasses the common clean-up at the end, so the files are removed here.
      RemoveFiles(dir);
      return err;
    }
    // A signal handler cannot capture variables, so it finds the pipe through this global, which
    // must be set before the handler is installed.
    g_signal_pipe = fds[1];
    struct sigaction sa {
    }, old_int{}, old_term{};
    // write is among the few calls allowed inside a signal handler; logging or stopping the server
    // from here would not be.
    sa.sa_handler = [](int) {
      char b = 1;
      (void)!write(g_signal_pipe, &b, 1);
    };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    // The process blocks SIGINT from its start; here this thread takes both
    // signals, so the handler runs here and nowhere else.
    sigset_t stop_signals, old_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, &old_mask);

    grpc::ServerBuilder builder;
    configure(builder);
    int port = 0;
    // gRPC reports the bound port through the last argument once the server is started and leaves
    // 0 when binding failed, which the test below relies on.
    builder.AddListeningPort(LoopbackAddress(address), grpc::InsecureServerCredentials(), &port);
    log::Default().Debug("Standalone plugin server", {"capabilities", capabilities});
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
      result = Errorf("listen on %s failed", address);
    } else {
      // The server stops only when told to: this thread, the one that takes
      // SIGINT, waits for a stop signal in a plain read (where the signal
      // interrupts it, and where sanitizers deliver it at once) and then
      // stops the server at once.
      char b;
      (void)RetryOnEintr([&] { return ::read(fds[0], &b, 1); });
      // A deadline of now cancels calls still running instead of letting them finish; Wait then
      // returns once the shutdown is complete.
      server->Shutdown(std::chrono::system_clock::now());
      server->Wait();
      log::Default().Debug("Plugin server exited");
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    // The earlier handlers come back before the pipe is closed, so that a late signal does not
    // write to a closed descriptor.
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    close(fds[0]);
    close(fds[1]);
  }
  log::Default().Info("Cleaning up standalone address and pid files");
  RemoveFiles(dir);
  // Copies started while this one was serving are ended as well, since the address they were given
  // no longer answers.
  KillOtherCopies(dir);
  return result;
}

void RunDummyLocator(const std::string& address) {
  std::printf("1|2|tcp|%s|grpc\n", address.c_str());
  // Standard output is buffered when it goes to a pipe, so without the flush the host could wait
  // for the handshake line indefinitely.
  std::fflush(stdout);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
    std::printf("[%s] using address: %s\n", stamp, address.c_str());
    std::fflush(stdout);
  }
}

}  // namespace vt::standalone
