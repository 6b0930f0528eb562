// Ending the process while detached threads may still run.
//
// A plugin process ends with threads nobody joins: the deadline timer, the
// call-cancel watcher, single-flight executions, handlers a shutdown gave
// up on, the stdio forwarders. They use process-wide objects (error
// sentinels, loggers, caches, library state). `exit` and a return from
// `main` destroy static objects while those threads run; `ExitProcess`
// ends the process without running destructors or atexit handlers, so no
// thread ever sees a destroyed object.
//
// Thread-safety: may be called from any thread; it does not return.
#ifndef VT_CORE_PROCESS_EXIT_H_
#define VT_CORE_PROCESS_EXIT_H_

#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#define VT_PROCESS_EXIT_LEAK_CHECK_ 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_PROCESS_EXIT_LEAK_CHECK_ 1
#endif
#endif
#ifdef VT_PROCESS_EXIT_LEAK_CHECK_
#include <sanitizer/lsan_interface.h>
#endif

namespace vt {

// Flushes the C streams (standard output and error included) and ends the
// process with `status`. Everything else the process must finish (logs are
// written unbuffered, the tracer is shut down by its owner) is done before.
// Under AddressSanitizer the leak check that `exit` would have run is run
// first (and ends the process as that check does when it finds leaks).
[[noreturn]] inline void ExitProcess(int status) {
  std::fflush(nullptr);
#ifdef VT_PROCESS_EXIT_LEAK_CHECK_
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace vt

#endif  // VT_CORE_PROCESS_EXIT_H_
