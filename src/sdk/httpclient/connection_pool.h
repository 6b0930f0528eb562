// The connection pool behind Transport (internal to the HTTP client): one
// libcurl easy handle per pooled connection, kept per origin, closed by a
// process-wide reaper once idle for IdleConnTimeout. The exchange
// (exchange.cc) borrows a handle with Acquire and gives it back with
// Release.
//
// Thread-safety: Acquire and Release may be called from any thread; the
// pool's state is guarded by Impl::mu.
#ifndef VT_SDK_HTTPCLIENT_CONNECTION_POOL_H_
#define VT_SDK_HTTPCLIENT_CONNECTION_POOL_H_

#include <curl/curl.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/httpclient/transport.h"

namespace vt::httpclient {

// One pooled connection: an easy handle driven by its own multi handle, so
// that the exchange runs on the caller's thread and can be woken.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string origin;
  Clock::time_point idle_since;
  ~Handle() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct ProxyEnv {
  std::string http, https, no_proxy;
};

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  TransportConfig cfg;
  DialFunc dial;
  ProxyEnv proxy_env;
  CURLSH* share = nullptr;
  std::mutex share_mu[CURL_LOCK_DATA_LAST];

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::deque<std::unique_ptr<Handle>>> idle;
  std::map<std::string, int> active;  // per origin
  int idle_total = 0;
  int active_total = 0;
  // A sweep of idle connections is due with the reaper.
  bool sweep_scheduled = false;

  ~Impl() {
    idle.clear();
    if (share) curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->share_mu[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Impl*>(p)->share_mu[data].unlock();
  }

  int MaxIdlePerHost() const {
    return cfg.Timeouts.MaxIdleConnsPerHost > 0 ? cfg.Timeouts.MaxIdleConnsPerHost : 2;
  }

  Result<std::unique_ptr<Handle>> NewHandle(const std::string& origin);
  Result<std::unique_ptr<Handle>> Acquire(const Context& ctx, const std::string& origin);
  void Release(std::unique_ptr<Handle> h, bool reusable);
  // Closes the connections idle for IdleConnTimeout or longer, and asks the
  // reaper back for the next one to expire.
  void Sweep();
};

}  // namespace vt::httpclient

#endif  // VT_SDK_HTTPCLIENT_CONNECTION_POOL_H_
