// Error values: cheap, immutable, shareable handles with cause chains.
//
// An `Error` is either success (the null handle) or a pointer to an
// immutable `ErrorImpl`. Errors wrap other errors (`Errorf` with `%w`,
// `Wrap`), join several (`Join`), and are inspected through the chain:
// `Is(err, target)` compares by identity (or by the impl's own `Is`), and
// `As<T>(err)` finds the first impl of dynamic type T.
//
// Thread-safety: Error is a value type over an immutable object; copies may
// be used from any thread without synchronization.
#ifndef VT_CORE_ERROR_H_
#define VT_CORE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vt {

class Error;

// Base of every error object. Subclasses add typed payloads and are found
// with `As<T>`.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  // The full message, including the messages of wrapped errors where the
  // error embeds them.
  virtual std::string Message() const = 0;
  // The errors this one wraps directly: one for a wrap, several for a join.
  virtual std::vector<Error> Unwrap() const;
  // Custom matching used by `Is` in addition to identity.
  virtual bool Is(const Error& target) const;
  // Whether this error reports itself as a timeout (network timeouts, an
  // expired deadline).
  virtual bool Timeout() const { return false; }
  // A short type name, printed where a message shows an error's type.
  virtual std::string_view TypeName() const { return "error"; }
};

class Error {
 public:
  Error() = default;        // success
  Error(std::nullptr_t) {}  // NOLINT: allows `return nullptr;` for success.
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // A plain error with the given message.
  static Error New(std::string message);

  bool ok() const { return impl_ == nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }

  // "<nil>" for success.
  std::string Message() const;
  std::vector<Error> Unwrap() const;
  const ErrorImpl* impl() const { return impl_.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// Wraps `cause` with a prefix: the message becomes "prefix: cause".
Error Wrap(const Error& cause, std::string_view prefix);
// An error with the given message that wraps the listed causes (the `%w`
// operands of a format). The message is taken as given.
Error WrapWithMessage(std::string message, std::vector<Error> causes);
// Joins errors: nulls are dropped; none left gives success; the message is
// the messages joined by newlines.
Error Join(std::vector<Error> errs);

// True when `err` or any error in its chain is `target` (identity) or
// reports a match through its own `Is`.
bool Is(const Error& err, const Error& target);

// Calls `fn` on every error of the chain, depth first, pre-order; stops
// when `fn` returns true and returns true.
template <class Fn>
bool Walk(const Error& err, Fn&& fn) {
  if (!err) return false;
  if (fn(err)) return true;
  for (const Error& e : err.Unwrap()) {
    if (Walk(e, fn)) return true;
  }
  return false;
}

// The first error in the chain whose impl is of type T, or nullptr.
template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  Walk(err, [&](const Error& e) {
    found = dynamic_cast<const T*>(e.impl());
    return found != nullptr;
  });
  return found;
}

// Makes a fresh sentinel error (compare with `Is`).
inline Error Sentinel(std::string message) { return Error::New(std::move(message)); }

// An error carrying an operating-system error number.
class SysErrorImpl : public ErrorImpl {
 public:
  SysErrorImpl(std::string op, int code) : op_(std::move(op)), code_(code) {}
  std::string Message() const override;
  bool Timeout() const override;
  std::string_view TypeName() const override { return "*os.SyscallError"; }
  int code() const { return code_; }
  const std::string& op() const { return op_; }

 private:
  std::string op_;
  int code_;
};
Error SysError(std::string op, int code);

// A network error around a cause (dial, read, write ...), optionally
// reporting a timeout itself.
class NetErrorImpl : public ErrorImpl {
 public:
  NetErrorImpl(std::string op, std::string addr, Error cause, bool timeout)
      : op_(std::move(op)), addr_(std::move(addr)), cause_(std::move(cause)), timeout_(timeout) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {cause_}; }
  bool Timeout() const override { return timeout_ || (cause_.impl() && cause_.impl()->Timeout()); }
  std::string_view TypeName() const override { return "*net.OpError"; }
  const std::string& op() const { return op_; }

 private:
  std::string op_, addr_;
  Error cause_;
  bool timeout_;
};
Error NetError(std::string op, std::string addr, Error cause, bool timeout = false);

// Holds a value that is constructed once and never destroyed: for
// process-wide values (sentinels, patterns, empty defaults) that detached
// threads may still use while the process exits.
//
//   const NeverDestroyed<Error> kFoo(Sentinel("foo"));  // kFoo.value
template <class T>
union NeverDestroyed {
  template <class... Args>
  explicit NeverDestroyed(Args&&... args) : value(std::forward<Args>(args)...) {}
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  ~NeverDestroyed() {}  // leaves `value` alone
  T value;
};

// Sentinels shared by every layer. They are never destroyed: a deadline
// fires or a call is cancelled on threads that may still run while the
// process exits.
extern const Error& kCanceled;          // "context canceled"
extern const Error& kDeadlineExceeded;  // "context deadline exceeded" (a timeout)
extern const Error& kIODeadline;        // "i/o timeout" (a timeout)
extern const Error& kEOF;               // "EOF"
extern const Error& kUnexpectedEOF;     // "unexpected EOF"

namespace internal {
// Raises the Panic for a Result built from a success Error.
[[noreturn]] void PanicResultFromSuccess();
}  // namespace internal

// Result<T>: a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  // REQUIRES: the error is not success. A success error here would make a
  // result that is neither a value nor a failure (and VT_ASSIGN_OR_RETURN
  // would pass success up as if it were an error), so it is a programming
  // error: it raises a Panic where the result is built.
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {  // NOLINT
    if (std::get<1>(v_).ok()) internal::PanicResultFromSuccess();
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    static const NeverDestroyed<Error> kNone;
    return ok() ? kNone.value : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T other) const& { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vt

#define VT_CONCAT_INNER_(a, b) a##b
#define VT_CONCAT_(a, b) VT_CONCAT_INNER_(a, b)

// Returns the error of `expr` (an Error) from the enclosing function.
#define VT_RETURN_IF_ERROR(expr)  \
  do {                            \
    ::vt::Error vt_err_ = (expr); \
    if (vt_err_) return vt_err_;  \
  } while (0)

// Evaluates `rexpr` (a Result<T>); on error returns it, else assigns the
// value to `lhs` (which may be a declaration).
#define VT_ASSIGN_OR_RETURN(lhs, rexpr) \
  VT_ASSIGN_OR_RETURN_IMPL_(VT_CONCAT_(vt_res_, __LINE__), lhs, rexpr)
#define VT_ASSIGN_OR_RETURN_IMPL_(res, lhs, rexpr) \
  auto res = (rexpr);                              \
  if (!res.ok()) return res.error();               \
  lhs = std::move(res).value()

#endif  // VT_CORE_ERROR_H_
