/*
 * Turns a Go-style printf format and its operands into text, and holds the float and quoting
 * routines that go with it. GoSprintf walks the format once: it copies literal text, reads a
 * directive into a Directive and hands it with the next operand to FormatArg, which picks a
 * formatter by the operand's kind. The formatters build the bare text first and leave width to
 * Pad. The %v and JSON float styles start from the same shortest digits and differ in when they
 * use an exponent and how they write it.
 */
#include "core/format.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/text.h"

namespace vt {
namespace {

// Shortest round-trip digits of v (no sign) and the decimal exponent of the
// first digit: v = 0.d1d2d3... * 10^(exp+1).
struct Digits {
  std::string digits;
  int exp = 0;
};

// Takes the scientific text of |v| apart: 1234567 gives "1.234567e+06", so digits "1234567" and
// exp 6. The sign is left to the callers. v must be finite, since the parse relies on finding an
// 'e'.
Digits ShortestDigits(double v, int bits) {
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    // Narrowing first gives the shortest text that restores the float: 0.1f yields the digit 1,
    // not the longer digits of its value as a double.
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(std::fabs(v)),
                      std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  }
  std::string_view s(buf, r.ptr - buf);
  Digits d;
  size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') d.digits.push_back(s[i]);
  }
  int ex = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), ex);
  d.exp = ex;
  return d;
}

// Places the decimal point by exp. "1" with exp -4 gets three zeros after "0." and becomes 0.0001;
// "1" with exp 5 gets five zeros behind it and becomes 100000; "25" with exp 0 is split into 2.5.
std::string PlainFromDigits(const Digits& d) {
  std::string out;
  const int n = static_cast<int>(d.digits.size());
  if (d.exp < 0) {
    out = "0.";
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out += d.digits;
  } else if (d.exp + 1 >= n) {
    out = d.digits;
    out.append(static_cast<size_t>(d.exp + 1 - n), '0');
  } else {
    out = d.digits.substr(0, d.exp + 1) + "." + d.digits.substr(d.exp + 1);
  }
  return out;
}

// The %v style has at least two exponent digits (1e-07), the JSON style as few as possible (1e-7);
// two_digit_exp chooses.
std::string ExpFromDigits(const Digits& d, bool two_digit_exp) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += d.exp < 0 ? '-' : '+';
  int a = std::abs(d.exp);
  if (a < 10 && two_digit_exp) out += '0';
  out += std::to_string(a);
  return out;
}

bool NonFinite(double v, std::string* out) {
  if (std::isnan(v)) {
    *out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    *out = v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

void AppendQuotedRune(std::string& out, uint32_t r) { out += fmt::format("\\u{:04x}", r); }

struct Directive {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// The zero flag puts its zeros behind a sign: "-3" at width 5 becomes -0003. The minus flag is
// tested first, so left alignment wins over zeros. Text longer than the width is not cut.
std::string Pad(std::string s, const Directive& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t fill = static_cast<size_t>(sp.width) - s.size();
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(fill, '0') + s.substr(sign);
  }
  return std::string(fill, ' ') + s;
}

std::string FormatInt(const FmtArg& a, const Directive& sp) {
  bool neg = a.kind() == FmtArg::Kind::kInt && a.i() < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN defined; its magnitude 2^63 does not fit an
  // int64_t.
  uint64_t mag = a.kind() == FmtArg::Kind::kInt
                     ? (neg ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()))
                     : a.u();
  std::string digits;
  switch (sp.verb) {
    case 'x':
      digits = fmt::format("{:x}", mag);
      if (sp.sharp) digits = "0x" + digits;
      break;
    case 'X':
      digits = fmt::format("{:X}", mag);
      if (sp.sharp) digits = "0X" + digits;
      break;
    case 'o':
      digits = fmt::format("{:o}", mag);
      break;
    case 'b':
      digits = fmt::format("{:b}", mag);
      break;
    default:
      digits = std::to_string(mag);
  }
  // Precision is a minimum digit count and is applied before the sign, so %.3d of -7 gives -007.
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  }
  if (neg) {
    digits.insert(0, 1, '-');
  } else if (sp.plus) {
    digits.insert(0, 1, '+');
  } else if (sp.space) {
    digits.insert(0, 1, ' ');
  }
  return Pad(std::move(digits), sp, true);
}

std::string FormatFloatVerb(double v, int bits, const Directive& sp) {
  std::string s;
  if (NonFinite(v, &s)) {
    Directive nz = sp;
    nz.zero = false;
    return Pad(s, nz, false);
  }
  switch (sp.verb) {
    case 'f':
    case 'F':
      s = fmt::format("{:.{}f}", v, sp.prec < 0 ? 6 : sp.prec);
      break;
    case 'e':
    case 'E':
      s = fmt::format("{:.{}e}", v, sp.prec < 0 ? 6 : sp.prec);
      if (sp.verb == 'E') {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      break;
    default:  // 'v', 'g', 'G'
      if (sp.prec >= 0) {
        s = fmt::format("{:.{}g}", v, sp.prec);
      } else {
        // `bits` matters just here, where no precision is given and the shortest text is wanted.
        s = FormatFloatG(v, bits);
      }
  }
  if (sp.plus && s[0] != '-') s.insert(0, 1, '+');
  return Pad(std::move(s), sp, true);
}

std::string FormatString(std::string_view s, const Directive& sp) {
  // The cut comes before quoting or hex, so %.2q of "abc" still has both quotes: "ab".
  if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) s = s.substr(0, sp.prec);
  switch (sp.verb) {
    case 'q':
      return Pad(Quote(s), sp, false);
    case 'x':
    case 'X': {
      std::string out;
      for (unsigned char c : s) {
        out += sp.verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
      }
      return Pad(out, sp, false);
    }
    default:
      return Pad(std::string(s), sp, false);
  }
}

std::string FormatArg(const FmtArg& a, const Directive& sp) {
  using K = FmtArg::Kind;
  switch (a.kind()) {
    case K::kNil:
      return Pad("<nil>", sp, false);
    case K::kBool:
      return Pad(a.b() ? "true" : "false", sp, false);
    case K::kInt:
    case K::kUint:
      if (sp.verb == 'c') {
        std::string out;
        // Encodes the code point as UTF-8 by hand: U+00E9 falls in the two-byte range and becomes
        // C3 A9.
        uint32_t r = static_cast<uint32_t>(a.kind() == K::kInt ? a.i() : a.u());
        if (r < 0x80) {
          out.push_back(static_cast<char>(r));
        } else if (r < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (r >> 6)));
          out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
        } else if (r < 0x10000) {
          out.push_back(static_cast<char>(0xE0 | (r >> 12)));
          out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xF0 | (r >> 18)));
          out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
        }
        return out;
      }
      // A float verb on an integer leaves a marker in the output instead of failing: %f of 3 gives
      // %!f(int=3).
      if (sp.verb == 'f' || sp.verb == 'g' || sp.verb == 'e') {
        return fmt::format("%!{}(int={})", sp.verb, a.kind() == K::kInt ? a.i() : 0);
      }
      return FormatInt(a, sp);
    case K::kFloat64:
      return FormatFloatVerb(a.d(), 64, sp);
    case K::kFloat32:
      return FormatFloatVerb(a.d(), 32, sp);
    case K::kString:
      return FormatString(a.s(), sp);
    case K::kError:
      if (!a.e()) return Pad("<nil>", sp, false);
      return FormatString(a.e().Message(), sp);
  }
  return {};
}

}  // namespace

std::string FormatFloatG(double v, int bits) {
  std::string s;
  if (NonFinite(v, &s)) return s;
  // -0.0 == 0 holds, so the sign has to come from signbit.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Digits d = ShortestDigits(v, bits);
  std::string body = (d.exp < -4 || d.exp >= 6) ? ExpFromDigits(d, true) : PlainFromDigits(d);
  return (std::signbit(v) ? "-" : "") + body;
}

std::string FormatFloatJSON(double v, int bits) {
  double a = std::fabs(v);
  if (a == 0) return std::signbit(v) ? "-0" : "0";
  Digits d = ShortestDigits(v, bits);
  bool exp_form;
  if (bits == 32) {
    // Compared as floats, because 1e-6f widened to a double is slightly below 1e-6 and would take
    // the exponent form.
    float f = static_cast<float>(a);
    exp_form = f < 1e-6f || f >= 1e21f;
  } else {
    exp_form = a < 1e-6 || a >= 1e21;
  }
  std::string body = exp_form ? ExpFromDigits(d, false) : PlainFromDigits(d);
  return (std::signbit(v) ? "-" : "") + body;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeUtf8Rune(s, i, &r);
    // A byte that does not decode is written as \x and two hex digits, and the scan moves on by
    // that one byte.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (r < 0x20 || r == 0x7f) {
          out += fmt::format("\\x{:02x}", r);
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 ||
                   r == 0xFEFF) {
          AppendQuotedRune(out, r);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string GoSprintf(std::string_view f, std::span<const FmtArg> args,
                      std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    // Flags may come in any order. A leading 0 is taken here, so %05d reads as the zero flag and
    // width 5.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-')
        sp.minus = true;
      else if (fl == '+')
        sp.plus = true;
      else if (fl == '0')
        sp.zero = true;
      else if (fl == ' ')
        sp.space = true;
      else if (fl == '#')
        sp.sharp = true;
      else
        break;
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
      ++i;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A dot without digits means precision 0, unlike no dot at all, which leaves -1.
      sp.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.prec = sp.prec * 10 + (f[i] - '0');
        ++i;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    // Too few operands leave a marker such as %!d(MISSING) in the text, and formatting goes on.
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    if (sp.verb == 'w') {
      // The cause is collected here and then printed like %v; a null error is printed as <nil> but
      // not collected.
      if (wrapped && a.kind() == FmtArg::Kind::kError && a.e()) wrapped->push_back(a.e());
      sp.verb = 'v';
    }
    if (sp.verb == 'T') {
      out += a.kind() == FmtArg::Kind::kString ? std::string(a.s()) : FormatArg(a, Directive{});
      continue;
    }
    if (sp.verb == 't') sp.verb = 'v';
    out += FormatArg(a, sp);
  }
  return out;
}

}  // namespace vt
