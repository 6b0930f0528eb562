// Helpers for POSIX calls that a signal can interrupt.
//
// Thread-safety: pure functions.
#ifndef VT_CORE_SYSCALL_H_
#define VT_CORE_SYSCALL_H_

#include <cerrno>
#include <utility>

namespace vt {

// Calls `call` (a system call returning -1 with errno set on failure) until
// it does not fail with EINTR, and returns its last result. Signals (profiling
// timers, libFuzzer's) interrupt blocking calls at any time.
template <class Call>
auto RetryOnEintr(Call&& call) -> decltype(call()) {
  decltype(call()) r;
  do {
    r = call();
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace vt

#endif  // VT_CORE_SYSCALL_H_
