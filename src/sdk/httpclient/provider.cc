/*
 * Turns the caller's options and the provider's own into a working HTTP client. Merge first folds
 * both option sets into one. BuildTransport then makes the transport from the result, checking TLS
 * material and wiring in the SOCKS proxy dialer when it is enabled, and New wraps that transport
 * in the middleware chain. Hooks run at each stage, after the values they may change are filled
 * in. Set-up failures come back as errors, while passing more than one option set throws a Panic.
 */
#include "sdk/httpclient/provider.h"

#include <set>

#include "core/format.h"
#include "core/panic.h"
#include "sdk/httpclient/contextual_middleware.h"
#include "sdk/httpclient/proxy/dialer.h"

namespace vt::httpclient {
namespace {

// Returns nullopt both when no TLS options are set and when a check fails, so the caller must look
// at `*err` to tell the two apart.
std::optional<TLSConfig> BuildTLSConfig(const Options& o, Error* err) {
  if (!o.TLS) return std::nullopt;
  const TLSOptions& t = *o.TLS;
  TLSConfig c;
  c.InsecureSkipVerify = t.InsecureSkipVerify;
  c.ServerName = t.ServerName;
  if (!t.CACertificate.empty()) {
    if (Error e = CheckCAPem(t.CACertificate)) {
      *err = e;
      return std::nullopt;
    }
    c.RootCAs = t.CACertificate;
  }
  // The client pair is used only when both halves are present; one half alone is left out without
  // an error.
  if (!t.ClientCertificate.empty() && !t.ClientKey.empty()) {
    if (Error e = CheckKeyPair(t.ClientCertificate, t.ClientKey)) {
      *err = e;
      return std::nullopt;
    }
    c.Certificate = t.ClientCertificate;
    c.PrivateKey = t.ClientKey;
  }
  c.MinVersion = t.MinVersion;
  c.MaxVersion = t.MaxVersion;
  // Runs last so that the hook can override the values above, and only when TLS options were
  // given.
  if (o.ConfigureTLSConfig) o.ConfigureTLSConfig(o, c);
  return c;
}

// Carries the config next to the transport because ConfigureTransport may have changed the
// timeouts, and New takes the client's limit from here.
struct Built {
  std::shared_ptr<Transport> transport;
  TransportConfig config;
};

Result<Built> BuildTransport(const Options& o) {
  Error err;
  std::optional<TLSConfig> tls = BuildTLSConfig(o, &err);
  if (err) return err;
  TransportConfig cfg;
  cfg.Timeouts = o.Timeouts.value_or(kDefaultTimeoutOptions);
  cfg.TLS = std::move(tls);
  if (o.ConfigureTransport) o.ConfigureTransport(o, cfg);
  // Stays empty without a proxy. The lambda holds its own reference to the dialer, which keeps the
  // dialer alive as long as the transport keeps the function.
  DialFunc dial;
  if (o.ProxyOptions && o.ProxyOptions->Enabled && o.ProxyOptions->ClientCfg) {
    VT_ASSIGN_OR_RETURN(auto dialer, proxy::NewSecureSocksProxyContextDialer(*o.ProxyOptions));
    dial = [dialer](const Context& ctx, const std::string& host, int port) {
      return dialer->DialLoopback(ctx, "tcp", proxy::JoinHostPort(host, port));
    };
  }
  VT_ASSIGN_OR_RETURN(auto t, Transport::Make(cfg, std::move(dial)));
  return Built{std::move(t), std::move(cfg)};
}

}  // namespace

Result<Response> ChainClient::Do(const Context& ctx, Request req) {
  // Zero or a negative timeout means no limit of the client's own; a deadline already in `ctx`
  // still travels with it.
  if (timeout_ <= Duration::zero()) return chain_->RoundTrip(ctx, req);
  // The transport enforces the limit itself: a timer context per request
  // would cost a timer registration and a wake-up of the timer thread.
  Context c = WithExchangeDeadline(
      ctx, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout_));
  return chain_->RoundTrip(c, req);
}

std::shared_ptr<Provider> NewProvider(std::vector<ProviderOptions> opts) {
  if (opts.size() > 1) throw Panic("only an empty or one ProviderOptions is valid as argument");
  return std::make_shared<Provider>(opts.empty() ? ProviderOptions{} : std::move(opts.front()));
}

// Without caller options the provider's timeouts, TLS and middlewares apply. With them, timeouts
// and TLS come from the caller alone, and the provider's middlewares are appended: caller [A] and
// provider [B] give [A, B], so A is the outer one.
Options Provider::Merge(std::vector<Options> opts) const {
  if (opts.size() > 1) throw Panic("only an empty or one Options is valid as argument");
  Options o;
  if (opts.empty()) {
    o.Timeouts = opts_.Timeout;
    o.TLS = opts_.TLS;
    o.Middlewares = opts_.Middlewares;
  } else {
    o = std::move(opts.front());
    for (const auto& m : opts_.Middlewares) o.Middlewares.push_back(m);
  }
  if (!o.Timeouts) o.Timeouts = kDefaultTimeoutOptions;
  if (o.Middlewares.empty()) o.Middlewares = DefaultMiddlewares();
  // Hooks of the options run first, then the provider's.
  auto chain_hook = [](auto first, auto second) {
    using F = decltype(first);
    if (!first) return second;
    if (!second) return first;
    return F([first, second](const Options& op, auto& obj) {
      first(op, obj);
      second(op, obj);
    });
  };
  o.ConfigureClient = chain_hook(o.ConfigureClient, opts_.ConfigureClient);
  o.ConfigureTransport = chain_hook(o.ConfigureTransport, opts_.ConfigureTransport);
  o.ConfigureTLSConfig = chain_hook(o.ConfigureTLSConfig, opts_.ConfigureTLSConfig);
  if (opts_.ConfigureMiddleware) {
    if (o.ConfigureMiddleware) {
      auto first = o.ConfigureMiddleware;
      auto second = opts_.ConfigureMiddleware;
      o.ConfigureMiddleware = [first, second](const Options& op, MiddlewareList l) {
        return second(op, first(op, std::move(l)));
      };
    } else {
      o.ConfigureMiddleware = opts_.ConfigureMiddleware;
    }
  }
  return o;
}

// Wraps from the back: for [A, B] around T the loop builds B(T), then A(B(T)), so A sees a request
// first. Null entries are skipped, and middlewares with an empty name may repeat.
Result<std::shared_ptr<RoundTripper>> ChainMiddlewares(const Options& opts,
                                                       const MiddlewareList& mws,
                                                       std::shared_ptr<RoundTripper> final) {
  std::set<std::string> names;
  for (const auto& m : mws) {
    if (!m) continue;
    std::string name = m->MiddlewareName();
    if (name.empty()) continue;
    if (!names.insert(name).second) return Errorf("middleware with name %s already exists", name);
  }
  std::shared_ptr<RoundTripper> rt = std::move(final);
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) {
    if (*it) rt = (*it)->CreateMiddleware(opts, std::move(rt));
  }
  return rt;
}

Result<std::shared_ptr<Client>> Provider::New(std::vector<Options> opts) const {
  Options o = Merge(std::move(opts));
  VT_ASSIGN_OR_RETURN(Built b, BuildTransport(o));
  MiddlewareList mws = o.Middlewares;
  // The hook sees the list with defaults filled in, and the duplicate-name check comes after it,
  // so names added by the hook are checked too.
  if (o.ConfigureMiddleware) mws = o.ConfigureMiddleware(o, std::move(mws));
  VT_ASSIGN_OR_RETURN(auto chain, ChainMiddlewares(o, mws, b.transport));
  auto client =
      std::make_shared<ChainClient>(std::move(chain), b.transport, b.config.Timeouts.Timeout);
  if (o.ConfigureClient) o.ConfigureClient(o, *client);
  return std::shared_ptr<Client>(std::move(client));
}

// Middlewares and the ConfigureClient hook play no part here; the result is the bare transport.
Result<std::shared_ptr<RoundTripper>> Provider::GetTransport(std::vector<Options> opts) const {
  Options o = Merge(std::move(opts));
  VT_ASSIGN_OR_RETURN(Built b, BuildTransport(o));
  return std::shared_ptr<RoundTripper>(b.transport);
}

Result<std::optional<TLSConfig>> Provider::GetTLSConfig(std::vector<Options> opts) const {
  Options o = Merge(std::move(opts));
  Error err;
  auto c = BuildTLSConfig(o, &err);
  if (err) return err;
  return c;
}

}  // namespace vt::httpclient
