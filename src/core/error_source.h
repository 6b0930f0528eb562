// Who is to blame for an error: the plugin itself or something downstream
// of it (database, network, the user's input). Every error that reaches a
// query response carries a source; these functions decide it for errors
// that do not.
//
// Thread-safety: pure functions over immutable errors.
#ifndef VT_CORE_ERROR_SOURCE_H_
#define VT_CORE_ERROR_SOURCE_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/format.h"

namespace vt {

// An error source: "plugin" or "downstream". Any other text is not valid
// and reads as "plugin".
inline constexpr std::string_view kSourcePlugin = "plugin";
inline constexpr std::string_view kSourceDownstream = "downstream";
inline bool IsValidSource(std::string_view s) {
  return s == kSourcePlugin || s == kSourceDownstream;
}
// The source as it reads: "plugin" for anything not valid.
inline std::string_view SourceOrPlugin(std::string_view s) {
  return IsValidSource(s) ? s : kSourcePlugin;
}

// An error together with its source. Its message is the wrapped error's
// message; it matches (`Is`) any other ErrorWithSource of the same source.
class ErrorWithSource final : public ErrorImpl {
 public:
  ErrorWithSource(std::string source, Error err)
      : source_(std::move(source)), err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }
  bool Is(const Error& target) const override;
  std::string_view TypeName() const override { return "backend.ErrorWithSource"; }
  const std::string& source() const { return source_; }
  const Error& err() const { return err_; }

 private:
  std::string source_;
  Error err_;
};

// A gRPC status carried as an error (code and message).
class StatusCodeError final : public ErrorImpl {
 public:
  StatusCodeError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "*status.Error"; }
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int code_;
  std::string message_;
};
inline constexpr int kGrpcCancelled = 1;

// A failed DNS look-up; `not_found` when the name does not exist.
class DnsErrorImpl final : public ErrorImpl {
 public:
  DnsErrorImpl(std::string name, std::string reason, bool not_found)
      : name_(std::move(name)), reason_(std::move(reason)), not_found_(not_found) {}
  std::string Message() const override { return "lookup " + name_ + ": " + reason_; }
  bool not_found() const { return not_found_; }

 private:
  std::string name_, reason_;
  bool not_found_;
};

// A TLS certificate that failed verification (unknown authority, invalid,
// host name mismatch).
class TlsCertErrorImpl final : public ErrorImpl {
 public:
  explicit TlsCertErrorImpl(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

Error DownstreamError(Error err);
Error PluginError(Error err);
template <class... A>
Error DownstreamErrorf(std::string_view format, const A&... args) {
  return DownstreamError(Errorf(format, args...));
}

// The chain holds the context-cancelled condition or a gRPC CANCELLED status.
bool IsCancelledError(const Error& err);
// Some error in the chain reports a timeout, or the chain holds the I/O
// deadline condition.
bool IsTimeoutError(const Error& err);
// A downstream ErrorWithSource in the chain, or a timeout, or a cancellation.
bool IsDownstreamError(const Error& err);
// A plugin ErrorWithSource in the chain.
bool IsPluginError(const Error& err);
// IsDownstreamError, or a network failure typical of HTTP calls: connection
// reset/refused, host or network unreachable, DNS name not found, TLS
// certificate verification failure, end of file from a network operation.
bool IsDownstreamHTTPError(const Error& err);
// The source of the first ErrorWithSource in the chain, if any.
std::optional<std::string> ErrorSourceOf(const Error& err);
// The HTTP-like status guessed from an error: 504 timeout, 401 permission,
// 502 connection refused, else 500 (first answer other than 500 along the
// chain).
int GuessErrorStatus(const Error& err);

// The error-source holder of a call: a mutable source stored in the call's
// context, "plugin" at the start of every call; inner code may set it to
// "downstream". Safe to read and write from the call's tasks.
Context InitSource(const Context& ctx);
// The holder's value; "plugin" without a holder.
std::string SourceFromContext(const Context& ctx);
inline std::string ErrorSourceFromContext(const Context& ctx) { return SourceFromContext(ctx); }
// Sets the holder; without one fails with "the provided context does not
// have a status source".
Error WithSource(const Context& ctx, std::string_view source);
inline Error WithDownstreamSource(const Context& ctx) { return WithSource(ctx, kSourceDownstream); }
inline Error WithDownstreamErrorSource(const Context& ctx) { return WithDownstreamSource(ctx); }

}  // namespace vt

#endif  // VT_CORE_ERROR_SOURCE_H_
