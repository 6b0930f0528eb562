// Synthetic GetStatementResult pages in the Data API's wire form, for
// benchmarks and fuzz seeds: six mixed columns (int4, int8, float8,
// varchar, timestamp, bool), every column nullable, one NULL in 16 cells
// of the varchar column.
//
// Thread-safety: pure functions.
#ifndef VT_REDSHIFT_TESTING_PAGES_H_
#define VT_REDSHIFT_TESTING_PAGES_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace vt::redshift::testing {

// The metadata entries, the cells in both row formats and this constant must agree in count, and
// the cells in order, since a cell carries no column name.
inline constexpr int kMixedColumns = 6;

// The page of rows [first, first + rows) of a result of `total` rows;
// `next_token` empty: last page.
inline std::string MixedPage(int64_t first, int64_t rows, const std::string& next_token,
                             int64_t total) {
  std::string out;
  out.reserve(static_cast<size_t>(rows) * 160 + 1024);
  out +=
      R"({"ColumnMetadata":[)"
      R"({"isCaseSensitive":false,"isCurrency":false,"isSigned":true,"label":"id","length":10,"name":"id","nullable":1,"precision":10,"scale":0,"schemaName":"public","tableName":"t","typeName":"int4"},)"
      R"({"isCaseSensitive":false,"isCurrency":false,"isSigned":true,"label":"big","length":19,"name":"big","nullable":1,"precision":19,"scale":0,"schemaName":"public","tableName":"t","typeName":"int8"},)"
      R"({"isCaseSensitive":false,"isCurrency":false,"isSigned":true,"label":"value","length":17,"name":"value","nullable":1,"precision":17,"scale":17,"schemaName":"public","tableName":"t","typeName":"float8"},)"
      R"({"isCaseSensitive":true,"isCurrency":false,"isSigned":false,"label":"label","length":32,"name":"label","nullable":1,"precision":32,"scale":0,"schemaName":"public","tableName":"t","typeName":"varchar"},)"
      R"({"isCaseSensitive":false,"isCurrency":false,"isSigned":false,"label":"ts","length":29,"name":"ts","nullable":1,"precision":29,"scale":6,"schemaName":"public","tableName":"t","typeName":"timestamp"},)"
      R"({"isCaseSensitive":false,"isCurrency":false,"isSigned":false,"label":"ok","length":1,"name":"ok","nullable":1,"precision":1,"scale":0,"schemaName":"public","tableName":"t","typeName":"bool"}])";
  // The token is pasted in without JSON escaping, so it must hold no quote, backslash or control
  // character. An empty token leaves the key out altogether.
  if (!next_token.empty()) out += ",\"NextToken\":\"" + next_token + "\"";
  out += ",\"Records\":[";
  char buf[256];
  // r is the row's number in the whole result, not in the page, so pages over adjoining ranges
  // give the same rows as one large page. With rows = 0 the list stays empty.
  for (int64_t r = first; r < first + rows; ++r) {
    if (r > first) out.push_back(',');
    int64_t secs = 1704067200 + r;  // from 2024-01-01
    // 19723 is 1704067200 / 86400, so day counts from 0 at the start date. Row 86400 gives day 1
    // and sod 0, printed as 2024-01-02 00:00:00.086400. The printed day of the month wraps after
    // 28 days.
    int64_t day = secs / 86400 - 19723;
    int64_t sod = secs % 86400;
    // Rows 5, 21, 37 and so on get the null cell; for the others the null pointer selects the
    // format with a label.
    const char* label_open = (r % 16 == 5) ? "{\"isNull\":true}" : nullptr;
    int n;
    if (label_open) {
      // Row 5 becomes 5, 5000015, 2.500, null, 2024-01-01 00:00:05.000005, true.
      n = std::snprintf(
          buf, sizeof buf,
          "[{\"longValue\":%lld},{\"longValue\":%lld},{\"doubleValue\":%.3f},%s,"
          "{\"stringValue\":\"2024-01-%02lld %02lld:%02lld:%02lld.%06lld\"},{\"booleanValue\":%s}]",
          static_cast<long long>(r), static_cast<long long>(r * 1000003),
          static_cast<double>(r) * 0.5, label_open, static_cast<long long>(1 + day % 28),
          static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
          static_cast<long long>(sod % 60), static_cast<long long>(r % 1000000),
          (r & 1) ? "true" : "false");
    } else {
      n = std::snprintf(
          buf, sizeof buf,
          "[{\"longValue\":%lld},{\"longValue\":%lld},{\"doubleValue\":%.3f},"
          "{\"stringValue\":\"row-%lld\"},"
          "{\"stringValue\":\"2024-01-%02lld %02lld:%02lld:%02lld.%06lld\"},{\"booleanValue\":%s}]",
          static_cast<long long>(r), static_cast<long long>(r * 1000003),
          static_cast<double>(r) * 0.5, static_cast<long long>(r),
          static_cast<long long>(1 + day % 28), static_cast<long long>(sod / 3600),
          static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60),
          static_cast<long long>(r % 1000000), (r & 1) ? "true" : "false");
    }
    // snprintf returns the full length even when it cuts the text, so a row must stay under 256
    // bytes for this append to stay inside buf.
    out.append(buf, static_cast<size_t>(n));
  }
  out += "],\"TotalNumRows\":" + std::to_string(total) + "}";
  return out;
}

}  // namespace vt::redshift::testing

#endif  // VT_REDSHIFT_TESTING_PAGES_H_
