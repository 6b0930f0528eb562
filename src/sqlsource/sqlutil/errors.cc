/*
 * Defines the fixed error values and the one error type that carries data, the type and name of an
 * unsupported column.
 */
#include "sqlsource/sqlutil/errors.h"

#include <memory>

#include "core/format.h"

namespace vt::sqlutil {

const Error ErrMacroArgumentCount = Sentinel("unexpected number of arguments");
const Error ErrQueryJSON = Sentinel("error unmarshaling query JSON to the Query Model");
const Error ErrQueryOptions = Sentinel("error reading query options");
const Error ErrMacroArgumentsParse =
    Sentinel("failed to parse macro arguments (missing close bracket?)");
const Error ErrValueConversion = Sentinel("conversion error");

std::string ColumnTypeNotSupportedError::Message() const {
  return Sprintf("type %q is not supported (column %q)", type_, column_);
}

// Each call builds a new object around its two names, so there is no single fixed value to compare
// with.
Error ErrColumnTypeNotSupported(std::string type, std::string column) {
  return Error(std::make_shared<ColumnTypeNotSupportedError>(std::move(type), std::move(column)));
}

}  // namespace vt::sqlutil
