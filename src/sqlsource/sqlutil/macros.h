// Macro interpolation: `$__name` or `$__name(arg, ...)` in SQL text is
// replaced by the text a macro function returns.
//
// Names are tried longest first, each as the RE2 pattern `\$__<name>\b`
// (the name is inserted as given), so `$__interval` never matches inside
// `$__interval_ms`. An argument list starts right after the name with `(`;
// arguments are split on top-level commas, nested parentheses are kept, and
// each argument is trimmed. Quotes have no special meaning. Every
// occurrence of a macro's full text is replaced by one call's result.
//
// Thread-safety: reentrant; macro functions must be safe to call from
// several query tasks at once.
#ifndef VT_SQLSOURCE_SQLUTIL_MACROS_H_
#define VT_SQLSOURCE_SQLUTIL_MACROS_H_

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "sqlsource/sqlutil/query.h"

namespace vt::sqlutil {

using MacroFunc =
    std::function<Result<std::string>(const Query& query, const std::vector<std::string>& args)>;
// Macro name (without "$__") to function.
using Macros = std::map<std::string, MacroFunc>;

// The built-in macros: interval, interval_ms, timeFilter, timeFrom, timeTo,
// timeGroup, table, column.
const Macros& DefaultMacros();

// Expands the default macros overlaid with `macros` in query.RawSQL.
// Returns the text expanded so far together with the first error (an
// unterminated argument list gives ErrMacroArgumentsParse; a macro's own
// error is returned as it stands).
std::pair<std::string, Error> Interpolate(const Query& query, const Macros& macros);

// Parses an argument list at the start of `text`. No list (empty text or a
// first character other than '(') gives no arguments and 0 consumed;
// an unterminated list gives std::nullopt.
std::optional<std::pair<std::vector<std::string>, size_t>> ParseMacroArgs(std::string_view text);

// The compact interval text: 1y, 3d, 2h, 1m, 5s, 250ms, and "1ms" below
// one millisecond.
std::string FormatInterval(std::chrono::nanoseconds d);

}  // namespace vt::sqlutil

#endif  // VT_SQLSOURCE_SQLUTIL_MACROS_H_
