#include "sdk/httpclient/connection_pool.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace vt::httpclient {
namespace {

// The function-local static makes concurrent first callers wait until one of them has finished the
// initialization, and later calls do nothing.
void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Fractions of a millisecond are cut off, and a negative duration counts as 0.
long Millis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<long>(ms);
}

// The upper-case name wins. A variable that is set but empty counts as unset, so an empty
// HTTP_PROXY still lets http_proxy through.
std::string EnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

// libcurl takes both bounds in one number, the lowest version in the low 16 bits and the highest
// in the bits above, so the two results can be joined with OR. A max that is not listed adds
// nothing and leaves the upper end to libcurl.
int CurlSslVersion(uint16_t min, uint16_t max) {
  long v = CURL_SSLVERSION_DEFAULT;
  switch (min) {
    case kVersionTLS10:
      v = CURL_SSLVERSION_TLSv1_0;
      break;
    case kVersionTLS11:
      v = CURL_SSLVERSION_TLSv1_1;
      break;
    case kVersionTLS12:
      v = CURL_SSLVERSION_TLSv1_2;
      break;
    case kVersionTLS13:
      v = CURL_SSLVERSION_TLSv1_3;
      break;
    default:
      v = CURL_SSLVERSION_TLSv1_2 == 0 ? 0 : CURL_SSLVERSION_DEFAULT;
      break;
  }
  switch (max) {
    case kVersionTLS10:
      v |= CURL_SSLVERSION_MAX_TLSv1_0;
      break;
    case kVersionTLS11:
      v |= CURL_SSLVERSION_MAX_TLSv1_1;
      break;
    case kVersionTLS12:
      v |= CURL_SSLVERSION_MAX_TLSv1_2;
      break;
    case kVersionTLS13:
      v |= CURL_SSLVERSION_MAX_TLSv1_3;
      break;
    default:
      break;
  }
  return static_cast<int>(v);
}

// Closes pooled connections once they have been idle for their transport's
// IdleConnTimeout, so that an idle connection (and, through the secure
// SOCKS proxy, its tunnel and pump thread) does not outlive it until the
// next request to its origin. One thread serves the process; it sleeps
// until the next sweep is due and holds no transport alive.
//
// Thread-safety: Schedule may be called from any thread. The reaper's lock
// is never held while a transport's is taken.
class IdleReaper {
 public:
  static IdleReaper& Get() {
    static IdleReaper* reaper = new IdleReaper;  // never destroyed: its thread runs until exit
    return *reaper;
  }
  void Schedule(std::weak_ptr<Transport::Impl> t, Clock::time_point when) {
    std::lock_guard<std::mutex> l(mu_);
    due_.emplace(when, std::move(t));
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // Wakes the thread even if it is sleeping towards a later time, since the new entry may be due
    // first.
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto first = due_.begin();
      if (Clock::now() < first->first) {
        // The loop starts over after waking instead of going on with first, because an earlier
        // entry may have been added during the wait.
        cv_.wait_until(l, first->first);
        continue;
      }
      // The entry is taken out before the lock is dropped, as the map may change while it is free.
      // A transport that is already gone yields null and is skipped.
      std::shared_ptr<Transport::Impl> t = first->second.lock();
      due_.erase(first);
      l.unlock();
      if (t) t->Sweep();
      t.reset();  // may be the last reference
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by due time, so the front is the next one to handle; a multimap because two transports
  // may fall due at the same moment.
  std::multimap<Clock::time_point, std::weak_ptr<Transport::Impl>> due_;
  bool started_ = false;
};

}  // namespace

// Closes the connections that have expired and books the next sweep for the earliest remaining
// expiry. With a timeout of 90 seconds and releases at 0 and 30, the sweep at 90 closes the first
// and schedules another for 120.
void Transport::Impl::Sweep() {
  const Duration timeout = cfg.Timeouts.IdleConnTimeout;
  std::vector<std::unique_ptr<Handle>> drop;  // closed outside the lock
  std::optional<Clock::time_point> next;
  {
    std::lock_guard<std::mutex> l(mu);
    const auto now = Clock::now();
    for (auto& [origin, q] : idle) {
      // Released connections are appended: the oldest is in front.
      while (!q.empty() && now - q.front()->idle_since >= timeout) {
        drop.push_back(std::move(q.front()));
        q.pop_front();
        --idle_total;
      }
      if (!q.empty()) {
        auto expires = q.front()->idle_since + timeout;
        if (!next || expires < *next) next = expires;
      }
    }
    // Set under the lock, ahead of the Schedule call below, so that a Release in between sees a
    // sweep as booked and does not add a second one. With nothing left idle it becomes false, and
    // the next Release books again.
    sweep_scheduled = next.has_value();
  }
  if (next) IdleReaper::Get().Schedule(weak_from_this(), *next);
}

Result<std::unique_ptr<Handle>> Transport::Impl::NewHandle(const std::string& origin) {
  auto h = std::make_unique<Handle>();
  h->origin = origin;
  h->easy = curl_easy_init();
  h->multi = curl_multi_init();
  if (!h->easy || !h->multi) return Error::New("http: cannot create a connection handle");
  CURL* e = h->easy;
  // One connection per handle: the handle's own cache keeps it for reuse.
  curl_multi_setopt(h->multi, CURLMOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);
  const TimeoutOptions& t = cfg.Timeouts;
  if (t.KeepAlive > Duration::zero()) {
    long secs = std::max<long>(
        1,
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(t.KeepAlive).count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  // libcurl's connect phase spans the TCP dial and the TLS handshake.
  long connect_ms = 0;
  if (t.DialTimeout > Duration::zero() || t.TLSHandshakeTimeout > Duration::zero()) {
    connect_ms = Millis(t.DialTimeout) + Millis(t.TLSHandshakeTimeout);
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  // A request cancelled while its name is being resolved ends at once:
  // libcurl forgets the resolver thread (which ends by itself when the
  // lookup returns) instead of joining it.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(t.ExpectContinueTimeout));
  if (t.IdleConnTimeout > Duration::zero()) {
    long secs = std::max<long>(
        1, static_cast<long>(
               std::chrono::duration_cast<std::chrono::seconds>(t.IdleConnTimeout).count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, secs);
  }
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   cfg.EnableHTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 0L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (cfg.TLS) {
    const TLSConfig& tls = *cfg.TLS;
    if (tls.InsecureSkipVerify) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!tls.RootCAs.empty()) {
      curl_blob b{const_cast<char*>(tls.RootCAs.data()), tls.RootCAs.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &b);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    if (!tls.Certificate.empty() && !tls.PrivateKey.empty()) {
      curl_blob c{const_cast<char*>(tls.Certificate.data()), tls.Certificate.size(),
                  CURL_BLOB_COPY};
      curl_blob k{const_cast<char*>(tls.PrivateKey.data()), tls.PrivateKey.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &c);
      curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &k);
      curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (tls.MinVersion || tls.MaxVersion) {
      curl_easy_setopt(e, CURLOPT_SSLVERSION,
                       static_cast<long>(CurlSslVersion(tls.MinVersion, tls.MaxVersion)));
    }
    if (!tls.ServerName.empty() && !tls.InsecureSkipVerify) {
      // The certificate is checked against the configured name instead of
      // the URL's host.
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&tls.ServerName));
      curl_easy_setopt(
          e, CURLOPT_SSL_CTX_FUNCTION, +[](CURL*, void* sslctx, void* p) -> CURLcode {
            auto* name = static_cast<const std::string*>(p);
            X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(sslctx));
            X509_VERIFY_PARAM_set1_host(param, name->c_str(), name->size());
            return CURLE_OK;
          });
    }
  }
  return h;
}

// Takes an idle handle for the origin or makes a new one, and counts it as active. A handle
// obtained here must go back through Release, or the origin's active count stays too high and
// later callers may wait for it.
Result<std::unique_ptr<Handle>> Transport::Impl::Acquire(const Context& ctx,
                                                         const std::string& origin) {
  std::unique_ptr<Handle> stale;  // destroyed outside the lock
  std::unique_lock<std::mutex> l(mu);
  // A limit of 0 or less means that callers do not wait for a slot.
  if (cfg.Timeouts.MaxConnsPerHost > 0) {
    auto can_go = [&] {
      auto it = active.find(origin);
      int busy = it == active.end() ? 0 : it->second;
      auto idl = idle.find(origin);
      bool has_idle = idl != idle.end() && !idl->second.empty();
      return busy < cfg.Timeouts.MaxConnsPerHost || has_idle;
    };
    // Short waits rather than a cancellation callback, which would need this
    // lock and a registration per request; Done() runs nothing, so asking it
    // here is safe.
    while (!can_go() && !ctx.Done()) cv.wait_for(l, std::chrono::milliseconds(20));
    // Checked even if a slot has become free; no counter has been touched yet, so there is nothing
    // to undo.
    if (ctx.Done()) return ctx.Err();
  }
  std::unique_ptr<Handle> h;
  auto it = idle.find(origin);
  auto now = Clock::now();
  while (it != idle.end() && !it->second.empty()) {
    // The newest handle sits at the back. If even that one has expired, the ones in front of it
    // are older and have expired as well.
    std::unique_ptr<Handle> c = std::move(it->second.back());
    it->second.pop_back();
    --idle_total;
    if (cfg.Timeouts.IdleConnTimeout > Duration::zero() &&
        now - c->idle_since > cfg.Timeouts.IdleConnTimeout) {
      stale = std::move(c);  // the older ones sit deeper; drop them all
      while (!it->second.empty()) {
        it->second.pop_front();
        --idle_total;
      }
      break;
    }
    h = std::move(c);
    break;
  }
  // The slot is taken before the lock is dropped, so other callers already see it while the handle
  // is being built.
  ++active[origin];
  ++active_total;
  l.unlock();
  if (h) return h;
  auto made = NewHandle(origin);
  if (!made.ok()) {
    // Gives the slot back, since no handle exists that could be released later, and wakes those
    // waiting for it.
    std::lock_guard<std::mutex> g(mu);
    --active[origin];
    --active_total;
    cv.notify_all();
  }
  return made;
}

// Returns a handle to its origin's queue, or closes it if it is not reusable or a limit on idle
// connections has been reached. A total limit of 0 or less means no total limit.
void Transport::Impl::Release(std::unique_ptr<Handle> h, bool reusable) {
  std::unique_ptr<Handle> drop;
  std::optional<Clock::time_point> sweep_at;
  {
    std::lock_guard<std::mutex> l(mu);
    --active[h->origin];
    --active_total;
    auto& q = idle[h->origin];
    int max_total = cfg.Timeouts.MaxIdleConns;
    if (reusable && static_cast<int>(q.size()) < MaxIdlePerHost() &&
        (max_total <= 0 || idle_total < max_total)) {
      h->idle_since = Clock::now();
      // One booked sweep is enough. The timeout is the same for the whole transport, so a
      // connection released later cannot expire before the one already booked, and Sweep works out
      // the next time itself.
      if (cfg.Timeouts.IdleConnTimeout > Duration::zero() && !sweep_scheduled) {
        sweep_scheduled = true;
        sweep_at = h->idle_since + cfg.Timeouts.IdleConnTimeout;
      }
      q.push_back(std::move(h));
      ++idle_total;
    } else {
      drop = std::move(h);
    }
    // Waiters for different origins share this condition variable; waking just one could pick a
    // caller whose origin has no free slot.
    cv.notify_all();
  }
  if (sweep_at) IdleReaper::Get().Schedule(weak_from_this(), *sweep_at);
}

// Checks the certificates first, so bad PEM data fails here and not at the first request. A
// certificate without its key, or a key without its certificate, also goes through the pair check.
Result<std::shared_ptr<Transport>> Transport::Make(TransportConfig cfg, DialFunc dial) {
  GlobalInit();
  if (cfg.TLS) {
    if (!cfg.TLS->RootCAs.empty()) VT_RETURN_IF_ERROR(CheckCAPem(cfg.TLS->RootCAs));
    if (!cfg.TLS->Certificate.empty() || !cfg.TLS->PrivateKey.empty()) {
      VT_RETURN_IF_ERROR(CheckKeyPair(cfg.TLS->Certificate, cfg.TLS->PrivateKey));
    }
  }
  auto impl = std::make_shared<Impl>();
  impl->cfg = std::move(cfg);
  impl->dial = std::move(dial);
  // The environment is read once per transport; later changes to the variables do not affect it.
  impl->proxy_env = {EnvAny("HTTP_PROXY", "http_proxy"), EnvAny("HTTPS_PROXY", "https_proxy"),
                     EnvAny("NO_PROXY", "no_proxy")};
  impl->share = curl_share_init();
  // Handles on different threads use the same share, so libcurl needs these callbacks to serialize
  // access. They receive the raw Impl pointer, which must stay valid as long as the share is in
  // use.
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // A dialer reaches names through the proxy: nothing to cache locally.
  if (!impl->dial) curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

Transport::~Transport() { CloseIdleConnections(); }

// The swap empties the pool under the lock, and the connections are closed when drop goes out of
// scope after it. Handles in use are not affected. A sweep that is still booked finds nothing and
// clears its flag.
void Transport::CloseIdleConnections() {
  std::map<std::string, std::deque<std::unique_ptr<Handle>>> drop;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    drop.swap(impl_->idle);
    impl_->idle_total = 0;
  }
}

// Both numbers are read under one lock, so they belong to the same moment.
TransportStats Transport::Stats() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return {impl_->idle_total, impl_->active_total};
}

const TransportConfig& Transport::config() const { return impl_->cfg; }

bool Transport::DialsThroughProxy() const { return impl_->dial != nullptr; }

}  // namespace vt::httpclient
