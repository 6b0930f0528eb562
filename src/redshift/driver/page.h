// Decoding of GetStatementResult pages straight into the cells the SQL
// framework scans (Next), or straight into the frame's typed columns
// (DecodeInto).
//
// A page is parsed in place with simdjson's On-Demand API: no document
// tree is built, numbers are read into the cells as they are met, and a
// string cell is a view into the page's own bytes (or, when the text has
// escapes, into a buffer of unescaped text). Records are decoded one at a
// time, as the cursor advances. Both forms share one record walk and one
// conversion per column type, so that they cannot disagree.
//
// Records in the form the service writes them (no whitespace, each field
// one member: the column's own or "isNull") are read straight off the
// page's bytes, which the parser has already checked for UTF-8 and
// unescaped control characters. The first record in any other form hands
// the rest of the page to the parser, which then decodes (or rejects) it;
// what the direct reading accepts, it decodes exactly as the parser would.
//
// Thread-safety: a PageDecoder belongs to one thread.
#ifndef VT_REDSHIFT_DRIVER_PAGE_H_
#define VT_REDSHIFT_DRIVER_PAGE_H_

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "redshift/driver/types.h"
#include "sdk/data/vector.h"
#include "sqlsource/sqlutil/sql.h"

namespace vt::redshift::driver {

// How the values of one column reach a frame on the columnar path
// (PageDecoder::DecodeInto): appended to the field's typed vector when the
// field's element type is the column's own, else handed to the sink as
// cells.
struct ColumnWriter {
  enum class To : uint8_t { kSink, kInt16, kInt32, kInt64, kFloat64, kBool, kTime, kString };
  To to = To::kSink;
  bool nullable = false;  // the vector is nullable (takes NULLs itself)
  data::Vector* vector = nullptr;
  size_t base = 0;  // the vector's length before the batch of rows being decoded
};

// One column of a page's "ColumnMetadata".
struct Column {
  std::string name;
  std::optional<std::string> type_name;   // as received
  std::optional<std::string> upper_type;  // type_name upper-cased
  int32_t nullable = 0;
  CellConv conv = CellConv::kNoTypeName;
  Member member = Member::kNone;  // RequiredMember(conv)
  // The bytes of that member's key after its opening quote, closing quote
  // included, as two words (the second masked), for a compare without a
  // call; mask 0 (matching no key) for kNone.
  uint64_t key_words[2] = {0, 0};
  uint64_t key_mask = 0;
  uint8_t key_size = 0;  // those bytes' count
  TimestampDay day;      // the date its last timestamp named
  // Set once a value of the column lay outside the range of nanosecond
  // instants and was clamped; kept across pages.
  bool clamped = false;
  // The text of the column's last DATE cell.
  char date_text[kDateTextSize];
};

// Room for the texts a page's direct reading unescapes (see PageDecoder):
// as many bytes as the page has, since no text grows by unescaping, so
// that no text moves while the page is open. Allocated at the first
// escape read directly, and kept for the next pages.
struct UnescapedTexts {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t size = 0;       // bytes used by the open page
  size_t page_size = 0;  // the open page's
};

class PageDecoder {
 public:
  PageDecoder();
  ~PageDecoder();
  PageDecoder(const PageDecoder&) = delete;
  PageDecoder& operator=(const PageDecoder&) = delete;

  // Starts on the page `body` (a GetStatementResult answer), releasing the
  // previous one. A page without "ColumnMetadata" keeps the columns of the
  // previous page; a page with it keeps the clamped marks of the columns
  // it names again. A body that is not such a page gives an error, and so
  // does every later call of Next.
  Error Open(std::string body);

  // Hands the page's bytes back (for reuse); the decoder then has no
  // records until the next Open.
  std::string TakeBody();

  const std::vector<Column>& columns() const { return columns_; }
  // The page's "NextToken"; empty when absent.
  const std::string& next_token() const { return next_token_; }
  // The page's "TotalNumRows" (the rows of the whole result); -1 when
  // absent or not a count. Known once Open returns, also where it is the
  // page's last member, after the records.
  int64_t total_rows() const { return total_rows_; }

  // Decodes the next record of the page into `cells`, one cell per column:
  // true when a record was decoded, false when the page has none left.
  // String cells stay valid until the next Open, except DATE cells, whose
  // text is built in the column and stays valid until the next call. A
  // record that cannot be converted gives an error, and so does every
  // later call.
  //
  // Timestamps beyond the range of nanosecond instants are clamped to its
  // ends and mark their column (Column::clamped). FLOAT columns take the
  // strings "NaN", "Infinity" and "-Infinity" of a doubleValue, as the
  // service sends non-finite values.
  // REQUIRES: cells.size() == columns().size().
  Result<bool> Next(std::span<sqlutil::Cell> cells);

  // The columnar form of Next: decodes up to `max_rows` records of the
  // page straight into the columns of `sink` and returns how many (0 when
  // the page has none left). The values and the column marks are those
  // Next would give; a value whose column takes no direct appends goes
  // through sink.AppendCell once its record is decoded, and the first
  // error of the sink ends the call, in *sink_error (the records before
  // it counted). Decoding errors are returned as Next returns them.
  // REQUIRES: sink.columns().size() == columns().size().
  Result<int64_t> DecodeInto(sqlutil::ColumnSink& sink, int64_t max_rows, Error* sink_error);

  // Decodes every record with the parser, as records in any other form
  // than the service's are: for checks that both readings agree.
  void UseParserOnlyForTesting() { parser_only_ = true; }

 private:
  Error Fail(Error err);
  Error Fail(simdjson::error_code code);
  Error ReadColumns(simdjson::ondemand::value v);
  Error StartRecords(simdjson::ondemand::value v);
  // Decodes the next record into `out`: *got false when the page has none
  // left.
  template <class Out>
  Error NextRecord(Out& out, bool* got);
  // Whether no record follows.
  bool AtRecordsEnd() const;
  // Hands the records from the next one on to the parser.
  Error LeaveDirectReading();
  // Points writers_ at the columns of `sink`.
  void BindWriters(sqlutil::ColumnSink& sink);

  // Taken from a small process-wide pool of idle parsers and given back
  // when the decoder goes, so that a query starts with a parser whose
  // buffers are already allocated (and touched).
  std::unique_ptr<simdjson::ondemand::parser> parser_;
  std::string body_;
  simdjson::ondemand::document doc_;
  simdjson::ondemand::array records_;
  simdjson::ondemand::array_iterator it_, end_;
  bool has_records_ = false;
  // Direct reading of the records: where the next record starts (the
  // page's end when what follows is left to the parser), the page's end,
  // and the records read so far; direct_ is null once the parser reads
  // the records or the records have ended.
  const char* direct_ = nullptr;
  const char* end_of_page_ = nullptr;
  int64_t direct_records_ = 0;
  bool parser_only_ = false;
  UnescapedTexts unescaped_;
  std::vector<Column> columns_;
  // The bytes of the "ColumnMetadata" value columns_ were read from, up to
  // the member that follows it; empty when unknown.
  std::string columns_json_;
  // The columnar path's writers, one per column (made on each call), and
  // the cells of the current record that go through the sink.
  std::vector<ColumnWriter> writers_;
  std::vector<sqlutil::Cell> deferred_;
  std::vector<uint32_t> deferred_columns_;
  std::string next_token_;
  int64_t total_rows_ = -1;
  Error error_;
};

}  // namespace vt::redshift::driver

#endif  // VT_REDSHIFT_DRIVER_PAGE_H_
