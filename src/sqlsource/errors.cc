/*
 * Defines the fixed errors that callers match by identity through wrapping, and maps an error to
 * its source name.
 */
#include "sqlsource/errors.h"

#include "core/error_source.h"

namespace vt::sqlsource {

const Error ErrDatabaseQuery = Sentinel("error querying the database");
// GetFrames returns this for the multi and default formats only.
const Error ErrEmptyResult = Sentinel("no results returned from query");
const Error ErrInvalidRows = Sentinel("SQL rows validation failed");
const Error ErrMacroArguments =
    Sentinel("failed to parse macro arguments (missing close bracket?)");
const Error ErrNotImplemented = Sentinel("not implemented");
const Error ErrConnectionArgsDisabled =
    Sentinel("received connection arguments but the feature is not enabled");
const Error ErrNoDefaultConnection = Sentinel("unable to get default db connection");

// Plugin is the fallback, so an unclassified error counts as the plugin's own.
std::string ErrorSource(const Error& err) {
  return std::string(IsDownstreamError(err) ? kSourceDownstream : kSourcePlugin);
}

}  // namespace vt::sqlsource
