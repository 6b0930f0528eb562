// SharedString: an immutable text whose copies share one buffer.
//
// For texts that arrive with a request and are copied into several
// long-lived records, such as a data source's settings JSON and name: each
// module that keeps the settings holds a copy, and a copy of a SharedString
// costs a reference count, not the text's bytes again (a 10 MB settings
// object was otherwise held eight times per data source instance).
//
// It reads as a const std::string (implicit conversions to
// `const std::string&` and `std::string_view`) and is assigned from a
// string, which it takes over without copying when moved in.
//
// Thread-safety: immutable; copies may be used and destroyed from any
// thread.
#ifndef VT_CORE_SHARED_STRING_H_
#define VT_CORE_SHARED_STRING_H_

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace vt {

class SharedString {
 public:
  SharedString() = default;
  SharedString(std::string s)  // NOLINT: reads and assigns as a string
      : s_(s.empty() ? nullptr : std::make_shared<const std::string>(std::move(s))) {}
  SharedString(std::string_view s) : SharedString(std::string(s)) {}  // NOLINT
  SharedString(const char* s) : SharedString(std::string(s)) {}       // NOLINT

  const std::string& str() const { return s_ ? *s_ : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT
  operator std::string_view() const { return str(); }    // NOLINT

  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  size_t size() const { return str().size(); }
  bool empty() const { return s_ == nullptr; }
  std::string::const_iterator begin() const { return str().begin(); }
  std::string::const_iterator end() const { return str().end(); }

  friend bool operator==(const SharedString& a, const SharedString& b) {
    return a.s_ == b.s_ || a.str() == b.str();
  }
  friend bool operator==(const SharedString& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedString& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedString& a, const char* b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& os, const SharedString& s) { return os << s.str(); }

 private:
  static const std::string& Empty() {
    static const std::string kEmpty;
    return kEmpty;
  }

  std::shared_ptr<const std::string> s_;  // null when empty
};

}  // namespace vt

#endif  // VT_CORE_SHARED_STRING_H_
