// Fixed error values of the SQL utilities, compared with vt::Is through
// wrapping.
#ifndef VT_SQLSOURCE_SQLUTIL_ERRORS_H_
#define VT_SQLSOURCE_SQLUTIL_ERRORS_H_

#include <string>

#include "core/error.h"

namespace vt::sqlutil {

extern const Error ErrMacroArgumentCount;  // "unexpected number of arguments"
extern const Error ErrQueryJSON;           // "error unmarshaling query JSON to the Query Model"
extern const Error ErrQueryOptions;        // "error reading query options"
// "failed to parse macro arguments (missing close bracket?)", raised by the
// macro argument parser. The data source core keeps its own value with the
// same text and recognises either.
extern const Error ErrMacroArgumentsParse;
extern const Error ErrValueConversion;  // "conversion error"

// A column whose type no rule and no default conversion supports.
class ColumnTypeNotSupportedError final : public ErrorImpl {
 public:
  ColumnTypeNotSupportedError(std::string type, std::string column)
      : type_(std::move(type)), column_(std::move(column)) {}
  // "type %q is not supported (column %q)".
  std::string Message() const override;
  const std::string& Type() const { return type_; }
  const std::string& Column() const { return column_; }

 private:
  std::string type_, column_;
};
Error ErrColumnTypeNotSupported(std::string type, std::string column);

}  // namespace vt::sqlutil

#endif  // VT_SQLSOURCE_SQLUTIL_ERRORS_H_
