// The one exception type of the code base: a programming error (an absent
// factory, an index out of range, a wrong element type). Data from outside
// never raises it; the gRPC recovery interceptor and the per-query task are
// the only places that catch it.
#ifndef VT_CORE_PANIC_H_
#define VT_CORE_PANIC_H_

#include <stdexcept>
#include <string>

#include "core/format.h"

namespace vt {

class Panic : public std::logic_error {
 public:
  explicit Panic(const std::string& what) : std::logic_error(what) {}
};

// Throws a Panic with a Go-style formatted message.
template <class... A>
[[noreturn]] void PanicF(std::string_view format, const A&... args) {
  throw Panic(Sprintf(format, args...));
}

// Aborts with `message` when `cond` is false.
inline void Check(bool cond, const char* message) {
  if (!cond) throw Panic(message);
}

}  // namespace vt

#endif  // VT_CORE_PANIC_H_
