// Fixed error values of the SQL data source framework, compared with
// vt::Is through wrapping.
#ifndef VT_SQLSOURCE_ERRORS_H_
#define VT_SQLSOURCE_ERRORS_H_

#include <string>

#include "core/error.h"
#include "sqlsource/sqlutil/errors.h"

namespace vt::sqlsource {

extern const Error ErrDatabaseQuery;  // "error querying the database"
extern const Error ErrEmptyResult;    // "no results returned from query"
extern const Error ErrInvalidRows;    // "SQL rows validation failed"
// "failed to parse macro arguments (missing close bracket?)"; the macro
// parser raises sqlutil::ErrMacroArgumentsParse with the same text.
extern const Error ErrMacroArguments;
inline const Error& ErrQueryOptions = sqlutil::ErrQueryOptions;
extern const Error ErrNotImplemented;  // "not implemented"
// "received connection arguments but the feature is not enabled"
extern const Error ErrConnectionArgsDisabled;
extern const Error ErrNoDefaultConnection;  // "unable to get default db connection"

// "downstream" when IsDownstreamError holds for `err`, else "plugin".
std::string ErrorSource(const Error& err);

}  // namespace vt::sqlsource

#endif  // VT_SQLSOURCE_ERRORS_H_
