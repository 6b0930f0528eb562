/*
 * Turns each place that keys can come from (environment variables, a command's output, a container
 * endpoint, the EC2 metadata service) into a CredentialsProvider. These providers keep no keys: a
 * Retrieve reads its source afresh. The two HTTP providers send their requests through Fetch,
 * which adds a short deadline. They and the command provider pass the JSON they receive to
 * KeysFromJSON, which checks the keys and reads the expiry. The Has functions tell whether a
 * source is configured, before its provider is made.
 */
#include "aws/credentials/sources.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/format.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "sdk/httpclient/contextual_middleware.h"

// Handed to posix_spawn, so a credentials command sees the real process environment, even where an
// Environment made from a map is in use elsewhere.
extern char** environ;

namespace vt::aws {

namespace {

// `what` names the source in the error. The nanoseconds since the epoch are cut to the system
// clock's own tick, which may be coarser.
Result<SystemTime> ParseExpiration(std::string_view text, std::string_view what) {
  Result<Time> t = ParseRFC3339(text);
  if (!t.ok()) return Errorf("%s: invalid Expiration %s", what, Quote(text));
  return SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(t->unix_nanos)));
}

// Reads the keys of a JSON credentials document (container, IMDS, process).
Result<CredentialValue> KeysFromJSON(std::string_view body, std::string_view what,
                                     std::string_view token_key, std::string source) {
  // The errors here name the source but never quote the body, which may hold keys.
  Result<JsonDocument> doc = JsonDocument::Parse(body);
  if (!doc.ok()) return Errorf("%s: malformed answer: not valid JSON", what);
  JsonValue root = doc->root();
  if (!root.IsObject()) return Errorf("%s: malformed answer: not a JSON object", what);
  CredentialValue v;
  v.source = std::move(source);
  v.keys.access_key_id = root.Get("AccessKeyId").StringOr();
  v.keys.secret_access_key = root.Get("SecretAccessKey").StringOr();
  // The field's name depends on the source: "SessionToken" in a command's output, "Token" from the
  // HTTP endpoints. Its absence is no error, since long-term keys have no token.
  v.keys.session_token = root.Get(token_key).StringOr();
  if (v.keys.access_key_id.empty() || v.keys.secret_access_key.empty()) {
    return Errorf("%s: answer without AccessKeyId or SecretAccessKey", what);
  }
  // Without an Expiration string `expires` stays absent, which means that the keys never expire. A
  // string that does not parse fails the whole call.
  if (JsonValue e = root.Get("Expiration"); e.valid() && e.IsString()) {
    VT_ASSIGN_OR_RETURN(SystemTime t, ParseExpiration(*e.GetString(), what));
    v.expires = t;
  }
  return v;
}

// Each key falls back to its alternative variable by itself, so the two may come from different
// naming styles. An empty variable counts as unset.
class EnvProvider final : public CredentialsProvider {
 public:
  explicit EnvProvider(Environment env) : env_(std::move(env)) {}
  Result<CredentialValue> Retrieve(const Context&) override {
    CredentialValue v;
    v.source = "EnvConfigCredentials";
    v.keys.access_key_id = env_.Get("AWS_ACCESS_KEY_ID");
    if (v.keys.access_key_id.empty()) v.keys.access_key_id = env_.Get("AWS_ACCESS_KEY");
    v.keys.secret_access_key = env_.Get("AWS_SECRET_ACCESS_KEY");
    if (v.keys.secret_access_key.empty()) v.keys.secret_access_key = env_.Get("AWS_SECRET_KEY");
    v.keys.session_token = env_.Get("AWS_SESSION_TOKEN");
    if (v.keys.access_key_id.empty())
      return Error::New("environment variable AWS_ACCESS_KEY_ID is not set");
    if (v.keys.secret_access_key.empty()) {
      return Error::New("environment variable AWS_SECRET_ACCESS_KEY is not set");
    }
    // An unreadable expiry fails the call even though both keys are present; ignoring it would
    // pass temporary keys off as permanent.
    if (std::string exp = env_.Get("AWS_CREDENTIAL_EXPIRATION"); !exp.empty()) {
      VT_ASSIGN_OR_RETURN(SystemTime t, ParseExpiration(exp, "AWS_CREDENTIAL_EXPIRATION"));
      v.expires = t;
    }
    return v;
  }

 private:
  Environment env_;
};

// Runs the command through the shell with its standard output on a pipe, reads until the output
// ends, waits for the exit, and only then looks at the JSON. Standard error is not redirected, so
// the command's messages go where this process's own go.
class ProcessProvider final : public CredentialsProvider {
 public:
  ProcessProvider(std::string command, std::chrono::milliseconds timeout)
      : command_(std::move(command)), timeout_(timeout) {}

  Result<CredentialValue> Retrieve(const Context& ctx) override {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of other programs started meanwhile. A write end held
    // open there would delay the end of the output. The duplicate made on descriptor 1 does not
    // carry the flag and so reaches the command.
    if (pipe2(fds, O_CLOEXEC) != 0)
      return Errorf("credential_process: pipe: %s", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // A command that tries to prompt reads end-of-file at once instead of waiting for input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const char* argv[] = {"/bin/sh", "-c", command_.c_str(), nullptr};
    // Its own process group, so that a timeout kills whatever the command
    // started as well.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, hence strerror(rc) rather than errno below.
    int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or read() would never report the end of the output.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return Errorf("credential_process: cannot start /bin/sh: %s", std::strerror(rc));
    }
    auto deadline = Clock::now() + timeout_;
    // The earlier of the provider's timeout and the caller's deadline wins, and it covers both the
    // reading and the exit.
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    std::string out;
    bool timed_out = false;
    char buf[4096];
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // A cancelled context is treated like a timeout, so the command is killed then too.
      if (left.count() <= 0 || ctx.Done()) {
        timed_out = true;
        break;
      }
      pollfd p{fds[0], POLLIN, 0};
      // Waits in slices of at most 100 ms so that a cancellation is noticed soon: with 2500 ms
      // left it waits 100, with 40 left it waits 40.
      int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) continue;
      ssize_t got = read(fds[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      // Checked before the append, so `out` can grow to 1048576 + 4096 = 1052672 bytes; the chunk
      // that finds it over the limit is dropped.
      if (out.size() > (1 << 20)) break;  // nobody prints a megabyte of keys
      out.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    // The output has ended; the command still gets until the deadline to
    // exit.
    int status = 0;
    // waitpid has no timeout of its own, so the exit is polled for every 5 ms. The loop is skipped
    // when reading has already timed out.
    while (!timed_out) {
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) break;
      if (Clock::now() >= deadline || ctx.Done()) {
        timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (timed_out) {
      // The negative number addresses the process group, whose id is the shell's pid because of
      // the group setting above. The blocking waitpid then reaps the shell, so no zombie is left
      // behind.
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (timed_out)
      return Error::New("credential_process: the command did not finish in time and was killed");
    // Output of a failed command is ignored. A death by signal is reported as 128 plus its number,
    // as shells do: SIGKILL (9) gives 137.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return Errorf("credential_process: the command failed (exit status %d)",
                    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    Result<JsonDocument> doc = JsonDocument::Parse(out);
    if (!doc.ok() || !doc->root().IsObject()) {
      return Error::New("credential_process: the command's output is not a JSON object");
    }
    // A missing "Version" reads as 0 and is refused like an unknown one.
    if (doc->root().Get("Version").Int64Or(0) != 1) {
      return Error::New(
          "credential_process: unsupported \"Version\" in the command's output (must be 1)");
    }
    return KeysFromJSON(out, "credential_process", "SessionToken", "ProcessProvider");
  }

 private:
  std::string command_;
  std::chrono::milliseconds timeout_;
};

struct SimpleResponse {
  int status = 0;
  std::string body;
};

// One small request with its own short deadline. Its answer holds keys
// or a metadata session token, so it never passes a request's own
// middlewares (HAR capture, forwarded headers).
Result<SimpleResponse> Fetch(const Context& parent, httpclient::Client& http, std::string method,
                             std::string url, httpclient::Header header,
                             std::chrono::milliseconds timeout) {
  auto [ctx, cancel] =
      Context::WithTimeout(httpclient::WithoutContextualMiddleware(parent), timeout);
  httpclient::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.header = std::move(header);
  // The metadata session token is requested by a PUT that carries no data, so the body is empty
  // and its length is given as zero.
  if (req.method == "PUT") {
    req.body = httpclient::StringBody("");
    req.content_length = 0;
  }
  Result<httpclient::Response> resp = http.Do(ctx, std::move(req));
  if (!resp.ok()) {
    cancel();
    return resp.error();
  }
  SimpleResponse out;
  // A status other than 200 is not an error here; the callers decide what it means.
  out.status = resp->status_code;
  Error err;
  if (resp->body) {
    // Reading one byte past the limit tells a body of exactly 1048576 bytes, which is accepted,
    // from a longer one, which is refused.
    constexpr size_t kMaxAnswer = size_t{1} << 20;
    err = httpclient::ReadUpTo(*resp->body, kMaxAnswer + 1, &out.body);
    if (!err && out.body.size() > kMaxAnswer) err = Error::New("answer larger than 1 MiB");
    resp->body->Close();
  }
  // Cancelled only after the body has been read and closed, because the context belongs to the
  // whole exchange and not just to the headers.
  cancel();
  if (err) return err;
  return out;
}

bool IsLoopbackOrContainerAddress(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
    // 127.0.0.0/8, and the ECS and EKS container credential addresses.
    return (ip >> 24) == 127 || ip == 0xA9FEAA02 || ip == 0xA9FEAA17;
  }
  if (a->sa_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    static const unsigned char kEksV6[16] = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0,   0, 0,
                                             0,    0,    0,    0,    0, 0, 0x23};  // fd00:ec2::23
    return IN6_IS_ADDR_LOOPBACK(&ip) || std::memcmp(ip.s6_addr, kEksV6, 16) == 0;
  }
  return false;
}

// Plain http to the container endpoint is allowed only to a loopback
// address or the container credential addresses: an IP literal is checked
// as it stands, a name is resolved and every address it has must be one of
// them (a name such as "127.attacker.example" is not trusted for its look).
Error CheckHTTPContainerHost(std::string_view url) {
  std::string_view rest = url.substr(7);  // after "http://"
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  auto refuse = [&](std::string_view why) {
    return Errorf(
        "container credentials: %s is not allowed over plain http (only loopback and "
        "the container metadata addresses are): %s",
        Quote(url), why);
  };
  if (authority.find('@') != std::string_view::npos) return refuse("user information in the URL");
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse("malformed host");
    host = std::string(authority.substr(1, close - 1));
  } else {
    host = std::string(authority.substr(0, authority.find(':')));
  }
  if (host.empty()) return refuse("no host");
  addrinfo hints{};
  // One socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  // IP literals without a lookup; names through the resolver.
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // Under AI_NUMERICHOST this code means that the host is not an IP literal, so a real lookup
  // follows. Other failures are refused without one.
  if (rc == EAI_NONAME) {
    hints.ai_flags = 0;
    rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  }
  if (rc != 0) return refuse(Sprintf("cannot resolve %s: %s", Quote(host), gai_strerror(rc)));
  // An empty list fails, and so does a single address outside the permitted set, even if the
  // others are in it.
  bool all = res != nullptr;
  for (addrinfo* a = res; a; a = a->ai_next) all = all && IsLoopbackOrContainerAddress(a->ai_addr);
  freeaddrinfo(res);
  if (!all) return refuse(Sprintf("%s is not a loopback address", Quote(host)));
  return nullptr;
}

class ContainerProvider final : public CredentialsProvider {
 public:
  ContainerProvider(Environment env, std::shared_ptr<httpclient::Client> http)
      : env_(std::move(env)), http_(std::move(http)) {}

  Result<CredentialValue> Retrieve(const Context& ctx) override {
    std::string url;
    // The relative form wins over the full URI. It is appended to a fixed address, so it needs no
    // host check.
    if (std::string rel = env_.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
      url = "http://169.254.170.2" + rel;
    } else {
      url = env_.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
      if (StartsWith(url, "http://")) {
        VT_RETURN_IF_ERROR(CheckHTTPContainerHost(url));
      } else if (!StartsWith(url, "https://")) {
        return Errorf("container credentials: unsupported AWS_CONTAINER_CREDENTIALS_FULL_URI %s",
                      Quote(url));
      }
    }
    httpclient::Header header;
    std::string token;
    // The file wins over the token variable and is read on each call, so a replaced token is
    // picked up. Trimming removes the newline that such files often end with, which the check
    // below would refuse.
    if (std::string file = env_.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        return Errorf(
            "container credentials: cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE %s: %s",
            file, std::strerror(errno));
      }
      std::stringstream ss;
      ss << in.rdbuf();
      token = std::string(TrimSpace(ss.str()));
    } else {
      token = env_.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    }
    // A line break inside a header value could start a header of its own. The variable's value is
    // not trimmed, so even a trailing newline there is refused.
    if (token.find_first_of("\r\n") != std::string::npos) {
      return Error::New("container credentials: the authorization token holds a line break");
    }
    // The token is the complete header value; no scheme is put before it. Without a token the
    // header is left out.
    if (!token.empty()) header["Authorization"] = {token};
    header["Accept"] = {"application/json"};
    // One attempt of at most two seconds, without retries.
    Result<SimpleResponse> r =
        Fetch(ctx, *http_, "GET", url, header, std::chrono::milliseconds(2000));
    if (!r.ok()) return Errorf("container credentials: request failed: %w", r.error());
    if (r->status != 200) {
      return Errorf("container credentials: the endpoint answered HTTP status %d", r->status);
    }
    return KeysFromJSON(r->body, "container credentials", "Token", "ContainerCredentials");
  }

 private:
  Environment env_;
  std::shared_ptr<httpclient::Client> http_;
};

class IMDSProvider final : public CredentialsProvider {
 public:
  // Trailing slashes are dropped because the request paths appended later begin with one.
  IMDSProvider(std::shared_ptr<httpclient::Client> http, IMDSOptions o)
      : http_(std::move(http)), o_(std::move(o)) {
    while (!o_.endpoint.empty() && o_.endpoint.back() == '/') o_.endpoint.pop_back();
  }

  Result<CredentialValue> Retrieve(const Context& ctx) override {
    Error last;
    // Runs at least once even if `attempts` is zero or negative, and retries without a pause. A
    // context that has ended is checked before each attempt and its error is returned unwrapped.
    for (int attempt = 0; attempt < std::max(1, o_.attempts); ++attempt) {
      if (Error e = ctx.Err()) return e;
      Result<CredentialValue> r = Once(ctx);
      if (r.ok()) return r;
      last = r.error();
      if (final_) break;
    }
    return Errorf("EC2 instance metadata: %w", last);
  }

 private:
  // One full attempt makes three requests in order: a session token, the name of the attached
  // role, and that role's keys. The token is sent with both later requests, and a retry starts
  // again from the first.
  Result<CredentialValue> Once(const Context& ctx) {
    // The flag is shared by all IMDSProvider objects used on this thread; a value left over from
    // an earlier call would stop the retries too early.
    final_ = false;
    httpclient::Header h;
    // The token's lifetime is in seconds: 21600 / 3600 = 6 hours.
    h["X-Aws-Ec2-Metadata-Token-Ttl-Seconds"] = {"21600"};
    Result<SimpleResponse> t =
        Fetch(ctx, *http_, "PUT", o_.endpoint + "/latest/api/token", h, o_.timeout);
    if (!t.ok()) return t.error();
    httpclient::Header get;
    if (t->status == 200) {
      get["X-Aws-Ec2-Metadata-Token"] = {std::string(TrimSpace(t->body))};
    } else if (t->status == 403) {
      // Asking again would not change this answer. Other unexpected statuses, such as 500, leave
      // the flag false and are retried.
      final_ = true;
      return Error::New("the instance metadata service is disabled (HTTP 403 for a session token)");
    } else if (t->status != 404 && t->status != 405) {
      return Errorf("session token request answered HTTP status %d", t->status);
    }  // 404/405: no IMDSv2 here; go on without a token.
    const std::string base = o_.endpoint + "/latest/meta-data/iam/security-credentials/";
    Result<SimpleResponse> role = Fetch(ctx, *http_, "GET", base, get, o_.timeout);
    if (!role.ok()) return role.error();
    if (role->status == 404) {
      final_ = true;
      return Error::New("no instance role is attached to this instance");
    }
    if (role->status != 200)
      return Errorf("role name request answered HTTP status %d", role->status);
    // Only the first line counts: "my-role\n" gives "my-role", and a body without a newline is
    // taken whole.
    std::string name(TrimSpace(role->body.substr(0, role->body.find('\n'))));
    // The name becomes the last segment of the next URL, where these characters would alter the
    // path or begin a query.
    if (name.empty() || name.find_first_of("/?#% ") != std::string::npos) {
      final_ = true;
      return Error::New("malformed instance role name");
    }
    Result<SimpleResponse> c = Fetch(ctx, *http_, "GET", base + name, get, o_.timeout);
    if (!c.ok()) return c.error();
    if (c->status != 200) return Errorf("credentials request answered HTTP status %d", c->status);
    // Looks only for a failure that the service reports in "Code"; a missing "Code" counts as
    // success. A body that is not a JSON object passes through to KeysFromJSON, which reports it.
    Result<JsonDocument> doc = JsonDocument::Parse(c->body);
    if (doc.ok() && doc->root().IsObject()) {
      std::string code = doc->root().Get("Code").StringOr("Success");
      if (code != "Success") return Errorf("credentials answer has Code %s", Quote(code));
    }
    return KeysFromJSON(c->body, "instance role credentials", "Token", "EC2RoleProvider");
  }

  std::shared_ptr<httpclient::Client> http_;
  IMDSOptions o_;
  // Set by Once when retrying cannot help (benign race: worst case one
  // extra attempt).
  thread_local static bool final_;
};

thread_local bool IMDSProvider::final_ = false;

// Gives the same stored error on every call, so a problem found while choosing a provider can be
// reported when keys are requested.
class FailingProvider final : public CredentialsProvider {
 public:
  explicit FailingProvider(Error err) : err_(std::move(err)) {}
  Result<CredentialValue> Retrieve(const Context&) override { return err_; }

 private:
  Error err_;
};

}  // namespace

// Follows the same fallbacks as EnvProvider, so AWS_ACCESS_KEY_ID together with AWS_SECRET_KEY is
// enough. The expiry variable is not looked at, so Retrieve can still fail on it.
bool HasEnvCredentials(const Environment& env) {
  return !(env.Get("AWS_ACCESS_KEY_ID").empty() && env.Get("AWS_ACCESS_KEY").empty()) &&
         !(env.Get("AWS_SECRET_ACCESS_KEY").empty() && env.Get("AWS_SECRET_KEY").empty());
}

std::shared_ptr<CredentialsProvider> NewEnvCredentialsProvider(const Environment& env) {
  return std::make_shared<EnvProvider>(env);
}

std::shared_ptr<CredentialsProvider> NewProcessCredentialsProvider(
    std::string command, std::chrono::milliseconds timeout) {
  return std::make_shared<ProcessProvider>(std::move(command), timeout);
}

// Tests only that a URI is set; an unsupported or refused one shows up as an error from Retrieve.
bool HasContainerCredentials(const Environment& env) {
  return !env.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() ||
         !env.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI").empty();
}

// `http` must not be null: Retrieve dereferences it without a check.
std::shared_ptr<CredentialsProvider> NewContainerCredentialsProvider(
    const Environment& env, std::shared_ptr<httpclient::Client> http) {
  return std::make_shared<ContainerProvider>(env, std::move(http));
}

// The same holds for `http` here.
std::shared_ptr<CredentialsProvider> NewIMDSCredentialsProvider(
    std::shared_ptr<httpclient::Client> http, IMDSOptions options) {
  return std::make_shared<IMDSProvider>(std::move(http), std::move(options));
}

std::shared_ptr<CredentialsProvider> NewFailingProvider(Error err) {
  return std::make_shared<FailingProvider>(std::move(err));
}

}  // namespace vt::aws
