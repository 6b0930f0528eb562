/*
 * Builds error values as handles on shared implementation objects, where an empty handle means
 * success. Leaf errors carry text, while wrapping and joining make new nodes that keep their
 * causes reachable through Unwrap, so Is can still find a cause under added context. System and
 * network errors compose their text when asked. The process-wide sentinels at the end are built
 * from the same classes.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

#include "core/panic.h"

namespace vt {
namespace {

class MessageError final : public ErrorImpl {
 public:
  explicit MessageError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  std::string_view TypeName() const override { return "*errors.errorString"; }

 private:
  std::string msg_;
};

// The text is fixed at construction and already includes whatever the causes should contribute;
// the causes serve Unwrap only.
class WrapError final : public ErrorImpl {
 public:
  WrapError(std::string msg, std::vector<Error> causes)
      : msg_(std::move(msg)), causes_(std::move(causes)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Unwrap() const override { return causes_; }
  std::string_view TypeName() const override { return "*fmt.wrapError"; }

 private:
  std::string msg_;
  std::vector<Error> causes_;
};

class JoinError final : public ErrorImpl {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out.push_back('\n');
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }
  std::string_view TypeName() const override { return "*errors.joinError"; }

 private:
  std::vector<Error> errs_;
};

// Differs from MessageError in answering true to Timeout(), so a caller can recognise a timeout
// without comparing against a particular sentinel.
class TimeoutSentinel final : public ErrorImpl {
 public:
  explicit TimeoutSentinel(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  bool Timeout() const override { return true; }

 private:
  std::string msg_;
};

}  // namespace

std::vector<Error> ErrorImpl::Unwrap() const { return {}; }
bool ErrorImpl::Is(const Error&) const { return false; }

Error Error::New(std::string message) {
  return Error(std::make_shared<MessageError>(std::move(message)));
}

// A success handle has no implementation to ask, so it prints as "<nil>".
std::string Error::Message() const { return impl_ ? impl_->Message() : "<nil>"; }

std::vector<Error> Error::Unwrap() const { return impl_ ? impl_->Unwrap() : std::vector<Error>{}; }

Error Wrap(const Error& cause, std::string_view prefix) {
  // Success passes through unchanged, so a caller may wrap a result without testing it first. For
  // a failure, Wrap(kEOF, "read") reads "read: EOF".
  if (!cause) return cause;
  std::string msg(prefix);
  msg += ": ";
  msg += cause.Message();
  return Error(std::make_shared<WrapError>(std::move(msg), std::vector<Error>{cause}));
}

Error WrapWithMessage(std::string message, std::vector<Error> causes) {
  // An empty cause list still yields a failure, unlike Join, where it yields success.
  if (causes.empty()) return Error::New(std::move(message));
  return Error(std::make_shared<WrapError>(std::move(message), std::move(causes)));
}

Error Join(std::vector<Error> errs) {
  // Successes go first, so the joined text has no "<nil>" lines; if nothing remains, the result is
  // success. A single remaining failure is still put in a JoinError.
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return Error();
  return Error(std::make_shared<JoinError>(std::move(errs)));
}

bool Is(const Error& err, const Error& target) {
  // A success target matches only a success, and returning here keeps an empty target away from
  // the implementations' Is.
  if (!target) return !err;
  return Walk(err, [&](const Error& e) { return e == target || e.impl()->Is(target); });
}

std::string SysErrorImpl::Message() const {
  std::string msg = op_.empty() ? "" : op_ + ": ";
  return msg + std::strerror(code_);
}

// EAGAIN counts because a socket with a receive or send timeout reports its expiry that way.
bool SysErrorImpl::Timeout() const { return code_ == ETIMEDOUT || code_ == EAGAIN; }

Error SysError(std::string op, int code) {
  return Error(std::make_shared<SysErrorImpl>(std::move(op), code));
}

// Empty parts are left out: "dial", "db:1" and kIODeadline give "dial db:1: i/o timeout", and
// without a cause "dial db:1".
std::string NetErrorImpl::Message() const {
  std::string msg = op_;
  if (!addr_.empty()) msg += " " + addr_;
  if (cause_) msg += ": " + cause_.Message();
  return msg;
}

Error NetError(std::string op, std::string addr, Error cause, bool timeout) {
  return Error(
      std::make_shared<NetErrorImpl>(std::move(op), std::move(addr), std::move(cause), timeout));
}

namespace internal {
void PanicResultFromSuccess() {
  throw Panic("Result built from a success Error: it must hold a value or a failure");
}
}  // namespace internal

namespace {
const NeverDestroyed<Error> canceled(Error::New("context canceled"));
// Made directly as a TimeoutSentinel, since Error::New would give a MessageError, which does not
// override Timeout().
const NeverDestroyed<Error> deadline_exceeded(
    std::make_shared<TimeoutSentinel>("context deadline exceeded"));
const NeverDestroyed<Error> io_deadline(std::make_shared<TimeoutSentinel>("i/o timeout"));
const NeverDestroyed<Error> eof(Error::New("EOF"));
const NeverDestroyed<Error> unexpected_eof(Error::New("unexpected EOF"));
}  // namespace

// Bound at compile time: code that runs before this file's initializers
// sees the null handle, never an unbound reference.
constinit const Error& kCanceled = canceled.value;
constinit const Error& kDeadlineExceeded = deadline_exceeded.value;
constinit const Error& kIODeadline = io_deadline.value;
constinit const Error& kEOF = eof.value;
constinit const Error& kUnexpectedEOF = unexpected_eof.value;

}  // namespace vt
