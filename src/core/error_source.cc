/*
 * Classifies errors by walking their cause chains and, separately, keeps one mutable source per
 * call in a context. Tagging wraps an error in an ErrorWithSource; the predicates find the tag by
 * comparing against two markers that wrap success, since matching looks at the source text alone.
 * The HTTP predicate extends the downstream one, which itself accepts timeouts and cancellations
 * without a tag. InitSource has to run before a source can be set, and contexts derived from its
 * result share the same locked holder.
 */
#include "core/error_source.h"

#include <cerrno>
#include <mutex>

namespace vt {
namespace {

// Never destroyed, like the sentinels: detached threads classify errors
// while the process exits.
const Error& DownstreamMarker() {
  static const NeverDestroyed<Error> m(
      std::make_shared<ErrorWithSource>(std::string(kSourceDownstream), Error()));
  return m.value;
}
const Error& PluginMarker() {
  static const NeverDestroyed<Error> m(
      std::make_shared<ErrorWithSource>(std::string(kSourcePlugin), Error()));
  return m.value;
}

// Success stays success: tagging it would make a non-null handle, which callers read as a failure.
Error WithSource(std::string_view source, Error err) {
  if (!err) return err;
  return Error(std::make_shared<ErrorWithSource>(std::string(source), std::move(err)));
}

bool HasSysCode(const Error& err, std::initializer_list<int> codes) {
  return Walk(err, [&](const Error& e) {
    auto* s = dynamic_cast<const SysErrorImpl*>(e.impl());
    if (!s) return false;
    for (int c : codes) {
      if (s->code() == c) return true;
    }
    return false;
  });
}

}  // namespace

bool ErrorWithSource::Is(const Error& target) const {
  auto* t = dynamic_cast<const ErrorWithSource*>(target.impl());
  return t != nullptr && t->source_ == source_;
}

std::string StatusCodeError::Message() const {
  return "rpc error: code = " + std::to_string(code_) + " desc = " + message_;
}

Error DownstreamError(Error err) { return WithSource(kSourceDownstream, std::move(err)); }
Error PluginError(Error err) { return WithSource(kSourcePlugin, std::move(err)); }

bool IsCancelledError(const Error& err) {
  if (Is(err, kCanceled)) return true;
  auto* st = As<StatusCodeError>(err);
  return st != nullptr && st->code() == kGrpcCancelled;
}

bool IsTimeoutError(const Error& err) {
  return Walk(err, [](const Error& e) { return e.impl()->Timeout(); }) || Is(err, kIODeadline);
}

// A plugin tag does not rule this out: a timeout wrapped by PluginError satisfies both this and
// IsPluginError.
bool IsDownstreamError(const Error& err) {
  if (!err) return false;
  return Is(err, DownstreamMarker()) || IsTimeoutError(err) || IsCancelledError(err);
}

bool IsPluginError(const Error& err) { return err && Is(err, PluginMarker()); }

bool IsDownstreamHTTPError(const Error& err) {
  if (!err) return false;
  if (IsDownstreamError(err)) return true;
  if (HasSysCode(err, {ECONNRESET, ECONNREFUSED, EHOSTUNREACH, ENETUNREACH})) return true;
  if (auto* d = As<DnsErrorImpl>(err); d && d->not_found()) return true;
  if (As<TlsCertErrorImpl>(err)) return true;
  return As<NetErrorImpl>(err) != nullptr && (Is(err, kEOF) || Is(err, kUnexpectedEOF));
}

std::optional<std::string> ErrorSourceOf(const Error& err) {
  // The walk is pre-order, so the outermost tag wins: PluginError(DownstreamError(e)) gives
  // "plugin".
  if (auto* s = As<ErrorWithSource>(err)) return s->source();
  return std::nullopt;
}

int GuessErrorStatus(const Error& err) {
  // 500 doubles as "nothing found yet". For a dial error around ECONNREFUSED the outer
  // NetErrorImpl leaves it at 500 and the walk goes on; the inner SysErrorImpl sets 502 and stops
  // it.
  int status = 500;
  Walk(err, [&](const Error& e) {
    if (e.impl()->Timeout() || e == kIODeadline) {
      status = 504;
    } else if (auto* s = dynamic_cast<const SysErrorImpl*>(e.impl())) {
      if (s->code() == EACCES || s->code() == EPERM) status = 401;
      if (s->code() == ECONNREFUSED) status = 502;
    }
    return status != 500;
  });
  return status;
}

namespace {
struct SourceHolder {
  mutable std::mutex mu;
  std::string source{kSourcePlugin};
};
const ContextKey<std::shared_ptr<SourceHolder>> kSourceKey{"error-source-holder"};
}  // namespace

Context InitSource(const Context& ctx) {
  return ctx.WithValue(kSourceKey, std::make_shared<SourceHolder>());
}

std::string SourceFromContext(const Context& ctx) {
  const auto* h = ctx.Value(kSourceKey);
  if (!h) return std::string(kSourcePlugin);
  std::lock_guard<std::mutex> l((*h)->mu);
  // The returned copy is made before the guard unlocks, so no caller reads the string while
  // another thread replaces it.
  return (*h)->source;
}

Error WithSource(const Context& ctx, std::string_view source) {
  const auto* h = ctx.Value(kSourceKey);
  if (!h) return Error::New("the provided context does not have a status source");
  std::lock_guard<std::mutex> l((*h)->mu);
  (*h)->source = std::string(source);
  return Error();
}

}  // namespace vt
