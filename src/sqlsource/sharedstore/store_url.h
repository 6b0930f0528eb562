// The address of the shared result store: a Redis server named by the host
// configuration key VT_SQL_RESULT_CACHE_REDIS_URL (or the environment
// variable of the same name).
//
// Accepted forms:
//   redis://[[user]:password@]host[:port][/db]   (port 6379, db 0 by default)
//   unix:///path/to/redis.sock[?db=N]
// rediss:// is refused: the Redis client library of this build has no TLS;
// a TLS-only server is reached through a local TLS proxy.
//
// The password is kept only in StoreURL::password; Redacted() and every
// error text of ParseStoreURL leave it (and the rest of the input text)
// out, so they are safe to log.
//
// Thread-safety: plain values and pure functions.
#ifndef VT_SQLSOURCE_SHAREDSTORE_STORE_URL_H_
#define VT_SQLSOURCE_SHAREDSTORE_STORE_URL_H_

#include <string>
#include <string_view>

#include "core/error.h"

namespace vt::sqlsource::sharedstore {

inline constexpr std::string_view kStoreURLKey = "VT_SQL_RESULT_CACHE_REDIS_URL";

struct StoreURL {
  bool unix_socket = false;
  std::string host;  // TCP only; an IPv6 literal without brackets
  int port = 6379;   // TCP only
  std::string path;  // unix only
  int db = 0;
  std::string user;      // empty: the default user
  std::string password;  // empty: no AUTH

  // The address without the password, for logs ("redis://host:6379/0",
  // "unix:///run/redis.sock?db=1"; a password shows as "***").
  std::string Redacted() const;
};

// Parses `text` (surrounding blanks ignored). Errors never quote the input.
Result<StoreURL> ParseStoreURL(std::string_view text);

}  // namespace vt::sqlsource::sharedstore

#endif  // VT_SQLSOURCE_SHAREDSTORE_STORE_URL_H_
