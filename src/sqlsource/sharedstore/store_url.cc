/*
 * Turns the configured address of the store into a StoreURL, or into an error that says what is
 * wrong with it. ParseStoreURL trims the text, branches on the scheme, and then cuts views off the
 * rest: database, user information, host and port. Escapes are decoded only after cutting, and
 * numbers go through ParseInt with a range. Redacted goes the other way and writes an address fit
 * for logs.
 */
#include "sqlsource/sharedstore/store_url.h"

#include <charconv>

#include "core/format.h"

namespace vt::sqlsource::sharedstore {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Succeeds only if the whole text is a number from 0 to max: "6379x" stops early and "-1" is
// negative, so both fail. On failure *out keeps its value, which lets defaults stand.
bool ParseInt(std::string_view s, int max, int* out) {
  if (s.empty()) return false;
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 0 || v > max) return false;
  *out = v;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of the user information.
bool Unescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 rejects it, while "%41" passes and
    // gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= s.size()) return false;
    int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Callers pass fixed texts as the reason, so no piece of the address, and no password, gets into
// the message.
Error Invalid(std::string_view why) { return Errorf("invalid %s: %s", kStoreURLKey, why); }

}  // namespace

std::string StoreURL::Redacted() const {
  if (unix_socket) return Sprintf("unix://%s?db=%d", path, db);
  std::string auth;
  // User bob with a password shows as "bob:***@", a password alone as ":***@", and a user alone as
  // "bob@".
  if (!user.empty() || !password.empty()) auth = user + (password.empty() ? "" : ":***") + "@";
  // The parser strips the brackets of an IPv6 host, so they are put back here; otherwise the port
  // would run into the address.
  const bool v6 = host.find(':') != std::string::npos;
  return Sprintf("redis://%s%s:%d/%d", auth, v6 ? "[" + host + "]" : host, port, db);
}

Result<StoreURL> ParseStoreURL(std::string_view text) {
  std::string_view s = Trim(text);
  StoreURL u;
  constexpr std::string_view kRedis = "redis://", kUnix = "unix://", kTLS = "rediss://";
  // Tested first to give a helpful reason; the general scheme check below would reject it too, but
  // without the advice.
  if (s.substr(0, kTLS.size()) == kTLS) {
    return Invalid(
        "rediss:// is not supported (this build's Redis client has no TLS): reach a TLS-only "
        "server through a local TLS proxy such as stunnel and name the proxy with redis:// or "
        "unix://");
  }
  if (s.substr(0, kUnix.size()) == kUnix) {
    u.unix_socket = true;
    std::string_view rest = s.substr(kUnix.size());
    std::string_view query;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
      query = rest.substr(q + 1);
      rest = rest.substr(0, q);
    }
    if (rest.empty() || rest.front() != '/') {
      return Invalid(
          "a unix:// address needs an absolute socket path (unix:///path/to/redis.sock)");
    }
    u.path = std::string(rest);
    // A bare "?" with nothing after it is accepted and leaves the default database.
    if (!query.empty()) {
      constexpr std::string_view kDB = "db=";
      if (query.substr(0, kDB.size()) != kDB ||
          !ParseInt(query.substr(kDB.size()), 1 << 20, &u.db)) {
        return Invalid("the only query parameter of a unix:// address is db=N (a whole number)");
      }
    }
    return u;
  }
  if (s.substr(0, kRedis.size()) != kRedis) {
    return Invalid("the address must start with redis:// or unix://");
  }
  std::string_view rest = s.substr(kRedis.size());
  std::string_view path;
  // Cut at the first slash, before the user information is looked at, so a slash inside a password
  // must be written as %2F.
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    return Invalid("a redis:// address takes no query parameters");
  }
  // The last @ separates the host, so in "u:p@ss@host" the password is "p@ss".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = info, pass;
    // The first colon ends the user name: "u:a:b" gives the password "a:b".
    if (size_t colon = info.find(':'); colon != std::string_view::npos) {
      user = info.substr(0, colon);
      pass = info.substr(colon + 1);
    } else {
      // redis://secret@host: a lone word is the password, as redis-cli reads it.
      pass = info;
      user = {};
    }
    // Decoding comes after the split so that an escaped %3A or %40 is plain data and not a
    // separator.
    if (!Unescape(user, &u.user) || !Unescape(pass, &u.password)) {
      return Invalid("bad percent-escape in the user information");
    }
  }
  std::string_view host = rest, port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Invalid("unclosed [ in the host");
    port = host.substr(close + 1);
    // For "[::1]:6380" the bracket closes at 4, leaving the host "::1" and the port ":6380", whose
    // colon is then dropped.
    host = host.substr(1, close - 1);
    if (!port.empty()) {
      if (port.front() != ':') return Invalid("unexpected text after the host");
      port.remove_prefix(1);
      if (port.empty()) return Invalid("empty port");
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    // "host:" is an error, whereas a host without a colon keeps the default port.
    if (port.empty()) return Invalid("empty port");
  }
  if (host.empty()) return Invalid("the address names no host");
  for (char c : host) {
    if (c == ' ' || c == '@' || c == '/' || c == '[' || c == ']') {
      return Invalid("the host holds characters a host name cannot have");
    }
  }
  u.host = std::string(host);
  // ParseInt lets 0 through, so it is refused separately.
  if (!port.empty() && (!ParseInt(port, 65535, &u.port) || u.port == 0)) {
    return Invalid("the port must be a number from 1 to 65535");
  }
  if (!path.empty() && !ParseInt(path, 1 << 20, &u.db)) {
    return Invalid("the database after the host must be a whole number (redis://host:6379/0)");
  }
  return u;
}

}  // namespace vt::sqlsource::sharedstore
