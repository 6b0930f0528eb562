/*
 * Reads a row cursor, including its later result sets, into one typed frame, up to a row limit.
 * MakeScanRow chooses a rule per column, and each column gets a Sink that says how its cells are
 * stored. A cell first tries the fast append; failing that, it is scanned by ConvertAssign and
 * then stored directly or through the rule's function and AppendBoxed. A cursor may instead append
 * whole batches through FrameSink. If any rule is dynamic, DynamicFrame takes over: it buffers all
 * values and settles the field types afterwards.
 */
#include "sqlsource/sqlutil/frame_from_rows.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "core/error_source.h"
#include "core/format.h"
#include "sdk/data/vector.h"
#include "sqlsource/sqlutil/errors.h"
#include "sqlsource/sqlutil/scan.h"

namespace vt::sqlutil {

namespace {

using AppendFn = void (*)(data::Vector*, const ScanValue&);

// Picks the member of the scanned value that holds an E. The order of the branches matters: bool
// counts as an unsigned type and would otherwise read v.u, and std::is_signed_v is true for
// floating-point types, which would otherwise read v.i.
template <class E>
E Get(const ScanValue& v) {
  if constexpr (std::is_same_v<E, std::string>) {
    return v.s;
  } else if constexpr (std::is_same_v<E, bool>) {
    return v.b;
  } else if constexpr (std::is_same_v<E, Time>) {
    return v.t;
  } else if constexpr (std::is_same_v<E, data::JsonRawMessage>) {
    return data::JsonRawMessage{v.s};
  } else if constexpr (std::is_same_v<E, data::EnumItemIndex>) {
    return data::EnumItemIndex{static_cast<uint16_t>(v.u)};
  } else if constexpr (std::is_floating_point_v<E>) {
    return static_cast<E>(v.d);
  } else if constexpr (std::is_signed_v<E>) {
    return static_cast<E>(v.i);
  } else {
    return static_cast<E>(v.u);
  }
}

// The cast is unchecked, so E and the vector's nullability must agree with the field type.
// DirectAppender ensures this by choosing the function from that type.
template <class E>
void AppendPlain(data::Vector* vec, const ScanValue& v) {
  static_cast<data::PlainVector<E>*>(vec)->Append(Get<E>(v));
}

template <class E>
void AppendNullable(data::Vector* vec, const ScanValue& v) {
  auto* nv = static_cast<data::NullableVector<E>*>(vec);
  if (v.valid) {
    nv->Append(Get<E>(v));
  } else {
    nv->AppendNull();
  }
}

// A null-aware byte goes into a nullable string field as a character. AppendNullable<std::string>
// would not do, because it reads v.s while the byte is in v.u.
void AppendNullByte(data::Vector* vec, const ScanValue& v) {
  auto* nv = static_cast<data::NullableVector<std::string>*>(vec);
  if (v.valid) {
    nv->Append(ByteCharacter(static_cast<uint8_t>(v.u)));
  } else {
    nv->AppendNull();
  }
}

// The fast path: appends a cell that needs no conversion (same kind, in
// range, or NULL into a nullable field) straight to the typed vector and
// returns true; returns false to let the caller scan the cell through the
// general conversion rules.
using FastFn = bool (*)(data::Vector*, const Cell&);

// Flattened so that the vectors' push_back (value and validity) is inlined
// into this one call per cell.
template <class E, bool kNullable>
[[gnu::flatten]] bool FastAppend(data::Vector* vec, const Cell& c) {
  using V = std::conditional_t<kNullable, data::NullableVector<E>, data::PlainVector<E>>;
  V* v = static_cast<V*>(vec);
  if (c.kind == Cell::Kind::kNull) {
    if constexpr (kNullable) {
      v->AppendNull();
      return true;
    }
    // A plain field has no place for a NULL, so ConvertAssign decides what happens to it. Wherever
    // this function returns false it has appended nothing, so the caller can store the cell by
    // another path without doubling it.
    return false;
  }
  if constexpr (std::is_same_v<E, std::string>) {
    if (c.kind != Cell::Kind::kString && c.kind != Cell::Kind::kBytes) return false;
    v->Append(std::string(c.s));
  } else if constexpr (std::is_same_v<E, bool>) {
    if (c.kind != Cell::Kind::kBool) return false;
    v->Append(c.b);
  } else if constexpr (std::is_same_v<E, Time>) {
    if (c.kind != Cell::Kind::kTime) return false;
    v->Append(c.t);
  } else if constexpr (std::is_same_v<E, double>) {
    if (c.kind != Cell::Kind::kFloat64) return false;
    v->Append(c.d);
  } else if constexpr (std::is_integral_v<E>) {
    if (c.kind != Cell::Kind::kInt64) return false;
    if constexpr (std::is_signed_v<E>) {
      // An int8 field takes -128 to 127 here; a cell of 300 is left to the general rules instead
      // of being cut down by the cast.
      if (c.i < std::numeric_limits<E>::min() || c.i > std::numeric_limits<E>::max()) return false;
    } else {
      // The sign is tested first because -1 cast to uint64_t is the largest uint64_t value and
      // would pass the upper bound of a 64-bit field.
      if (c.i < 0 || static_cast<uint64_t>(c.i) > std::numeric_limits<E>::max()) return false;
    }
    v->Append(static_cast<E>(c.i));
  } else {
    return false;  // float32, raw JSON, enums: through the general rules
  }
  return true;
}

FastFn FastAppender(ScanType st, data::FieldType ft) {
  std::optional<data::FieldType> want = FieldTypeForScanType(st);
  if (!want || *want != ft) return nullptr;
  // The field of a null-aware byte holds text, so a string cell would be appended whole here
  // instead of going through the byte conversion.
  if (st.form == ScanForm::kNullAware && st.kind == ScanKind::kUint8) return nullptr;
  // Platform-width and raw kinds go through the general rules.
  return data::VisitElementType(ft, [&]<class E>(std::type_identity<E>) -> FastFn {
    if (data::IsNullable(ft)) return &FastAppend<E, true>;
    return &FastAppend<E, false>;
  });
}

// The direct appender for values of `st` into a field of type `ft`, or
// nullptr when the scanned value cannot be taken as it stands.
AppendFn DirectAppender(ScanType st, data::FieldType ft) {
  std::optional<data::FieldType> want = FieldTypeForScanType(st);
  if (!want || *want != ft) return nullptr;
  if (st.form == ScanForm::kNullAware && st.kind == ScanKind::kUint8) return &AppendNullByte;
  return data::VisitElementType(ft, [&]<class E>(std::type_identity<E>) -> AppendFn {
    if (data::IsNullable(ft)) return &AppendNullable<E>;
    return &AppendPlain<E>;
  });
}

// Appends a boxed value to a field after checking its kind, so that a
// driver's conversion function of the wrong type gives an error, not a
// fault.
Error AppendBoxed(data::Field& field, const data::Value& v, const Converter& c) {
  data::FieldType got = data::FieldTypeFor(v);
  data::FieldType ft = field.Type();
  // A nullable double field accepts an optional double, a plain double or the empty box. A plain
  // double field accepts only a plain double.
  bool ok =
      got == ft || (data::IsNullable(ft) && (v.index() == 0 || got == data::NonNullableType(ft)));
  if (!ok) {
    return Errorf("converter %q returned a %s value for a %s field", c.Name, data::ValueTypeName(v),
                  data::ToString(ft));
  }
  // A plain value bound for a nullable field is unwrapped and appended as non-null, so a
  // conversion function need not build the optional itself.
  if (got == data::NonNullableType(ft) && got != ft) {
    data::Vector* vec = field.vector();
    data::VisitElementType(ft, [&]<class E>(std::type_identity<E>) {
      static_cast<data::NullableVector<E>*>(vec)->Append(std::get<E>(v));
    });
    return nullptr;
  }
  field.Append(v);
  return nullptr;
}

// How one column's cells are stored. `vec` and `field` point into the frame and `conv` into the
// current rules, so the sinks must be refilled whenever those rules are replaced. Once prepared,
// `direct` is null exactly when the rule has a conversion function; `fast` can be null beside a
// set `direct`, as for null-aware bytes.
struct Sink {
  FastFn fast = nullptr;
  data::Vector* vec = nullptr;
  data::Field* field = nullptr;
  AppendFn direct = nullptr;
  const Converter* conv = nullptr;
};

Result<std::shared_ptr<data::Frame>> DynamicFrame(Rows& rows, int64_t row_limit,
                                                  const std::vector<Converter>& converters);

// The frame's fields as a cursor's columnar path sees them.
template <class AppendCellFn>
class FrameSink final : public ColumnSink {
 public:
  explicit FrameSink(AppendCellFn& append) : append_(append) {}
  // The span views `cols`, which is rebuilt for each result set, so a span obtained earlier must
  // not be used after that.
  std::span<const Column> columns() const override { return cols; }
  Error AppendCell(size_t i, const Cell& cell) override { return append_(i, cell); }

  std::vector<Column> cols;

 private:
  // Held by reference: the callable must outlive the sink.
  AppendCellFn& append_;
};

// Rows reserved up front on a cursor's expected count, at most.
constexpr int64_t kMaxExpectedRowsReserved = int64_t{1} << 20;

}  // namespace

// A negative `row_limit` means no limit, and 0 reads no rows but still returns a frame with its
// typed fields. A positive `capacity_hint` is used as given; otherwise the cursor's expected count
// is used.
Result<std::shared_ptr<data::Frame>> FrameFromRowsWithCapacity(
    Rows& rows, int64_t row_limit, int64_t capacity_hint,
    const std::vector<Converter>& converters) {
  VT_ASSIGN_OR_RETURN(std::vector<ColumnType> types, rows.ColumnTypes());
  for (const Converter& c : converters) {
    // One dynamic rule switches the whole frame over, not just its own column. Only its flag
    // counts: the rule is dropped, and the other rules are passed on as overrides by column name.
    if (c.Dynamic) {
      std::vector<Converter> rest;
      for (const Converter& o : converters) {
        if (!o.Dynamic) rest.push_back(o);
      }
      return DynamicFrame(rows, row_limit, rest);
    }
  }
  VT_ASSIGN_OR_RETURN(std::vector<std::string> names, rows.Columns());
  VT_ASSIGN_OR_RETURN(RowConverter rc, MakeScanRow(types, names, converters));
  std::shared_ptr<data::Frame> frame = NewFrame(rc.Row.Columns, rc.Converters);
  if (capacity_hint <= 0) {
    // The cursor's own count, when it has one, bounded by the row limit and
    // by what a bogus count may make us reserve.
    capacity_hint = std::min(rows.ExpectedRows(), kMaxExpectedRowsReserved);
    // With 5,000,000 expected rows the reservation is 1,048,576, and a row limit of 1,000 lowers
    // it to 1,000.
    if (row_limit >= 0) capacity_hint = std::min(capacity_hint, row_limit);
  }
  if (capacity_hint > 0) frame->SetRowCapacity(capacity_hint);

  // This count holds for the whole read, because next_set rejects a result set with another number
  // of columns. `cells` and `sinks` therefore keep their size.
  const size_t n = rc.Converters.size();
  std::vector<Cell> cells(n);
  std::vector<ScanValue> dests;
  std::vector<Sink> sinks(n);
  // Sets up scanning of the current result set, whose columns `rc`
  // describes, into the frame's fields.
  auto prepare = [&]() -> Error {
    // The scan destinations are rebuilt for each result set, since two sets can fill the same
    // field types from different scan types.
    dests.clear();
    dests.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      dests.emplace_back(rc.Row.Types[i]);
      const Converter& c = rc.Converters[i];
      data::Field& f = frame->field(i);
      sinks[i] = Sink{};
      sinks[i].field = &f;
      sinks[i].vec = f.vector();
      sinks[i].conv = &c;
      // A rule with a conversion function gets neither appender, so that its function sees every
      // cell, including those that would fit the field as they stand.
      if (!c.FrameConverter.ConverterFunc && !c.FrameConverter.ConvertWithColumn) {
        sinks[i].direct = DirectAppender(rc.Row.Types[i], c.FrameConverter.FieldType);
        sinks[i].fast = FastAppender(rc.Row.Types[i], c.FrameConverter.FieldType);
        // Checked before any row is read, so an unusable rule fails even when the result is empty.
        if (sinks[i].direct == nullptr) {
          return Errorf(
              "converter %q has no conversion function and cannot store %s values in a "
              "%s field (column %q)",
              c.Name, ScanTypeName(rc.Row.Types[i]), data::ToString(c.FrameConverter.FieldType),
              rc.Row.Columns[i]);
        }
      }
    }
    return nullptr;
  };
  VT_RETURN_IF_ERROR(prepare());
  // A later result set brings its own columns: they are read again and must
  // fill the same fields (same number, same field types), else the rows
  // cannot share the frame.
  size_t set = 0;
  auto next_set = [&]() -> Error {
    // Result sets count from 0, so an error in the second one names result set 1.
    ++set;
    VT_ASSIGN_OR_RETURN(std::vector<ColumnType> set_types, rows.ColumnTypes());
    VT_ASSIGN_OR_RETURN(std::vector<std::string> set_names, rows.Columns());
    Result<RowConverter> next = MakeScanRow(set_types, set_names, converters);
    // If choosing the rules failed, `fits` is false and the loop below never touches `next`.
    bool fits = next.ok() && next->Converters.size() == n;
    for (size_t i = 0; fits && i < n; ++i) {
      // Names are not compared, so a second set (key, label) can continue the fields (id, name),
      // which keep their names. Nullability is part of the field type: a nullable int64 column
      // does not fit a plain int64 field.
      fits = next->Converters[i].FrameConverter.FieldType == frame->field(i).Type();
    }
    if (!fits) {
      auto describe = [](const std::vector<std::string>& cols,
                         const std::vector<data::FieldType>& field_types) {
        std::string out;
        for (size_t i = 0; i < cols.size(); ++i) {
          if (i > 0) out += ", ";
          out += cols[i];
          if (i < field_types.size()) out += " " + data::ToString(field_types[i]);
        }
        return out;
      };
      std::vector<data::FieldType> first_types, set_field_types;
      for (const auto& f : frame->fields) first_types.push_back(f->Type());
      if (next.ok()) {
        for (const Converter& c : next->Converters)
          set_field_types.push_back(c.FrameConverter.FieldType);
      }
      Error cause =
          next.ok()
              ? Errorf("its columns (%s) differ from those of the first result set (%s)",
                       describe(set_names, set_field_types), describe(rc.Row.Columns, first_types))
              : next.error();
      return Errorf("sql: Scan error on result set %d: %w", set, cause);
    }
    // This destroys the rules that the sinks point to, so prepare must run before another cell is
    // stored.
    rc = std::move(*next);
    return prepare();
  };
  // One value of column i by the general rules: straight into the typed
  // vector when it needs no conversion, else scanned and converted.
  auto append_cell = [&](size_t i, const Cell& cell) -> Error {
    Sink& s = sinks[i];
    // The row loop has already tried this for its cells, but a cell that arrives through
    // FrameSink::AppendCell has not been tried yet.
    if (s.fast != nullptr && s.fast(s.vec, cell)) return nullptr;
    // The destination is reused for every row, so a conversion function must not keep a reference
    // to it.
    if (Error err = ConvertAssign(cell, dests[i])) {
      return Errorf("sql: Scan error on column index %d, name %q: %w", i, rc.Row.Columns[i], err);
    }
    if (s.direct != nullptr) {
      s.direct(s.vec, dests[i]);
      return nullptr;
    }
    const FrameConverter& fc = s.conv->FrameConverter;
    Result<data::Value> v = fc.ConvertWithColumn
                                ? fc.ConvertWithColumn(dests[i], s.conv->column_type)
                                : fc.ConverterFunc(dests[i]);
    if (!v.ok()) return v.error();
    return AppendBoxed(*s.field, *v, *s.conv);
  };
  FrameSink columnar(append_cell);
  auto offer_columns = [&] {
    columnar.cols.clear();
    for (size_t i = 0; i < n; ++i) {
      // Only a column whose values the row path would take as they stand
      // is handed over as a vector.
      columnar.cols.push_back(
          {frame->field(i).Type(), sinks[i].fast != nullptr ? sinks[i].vec : nullptr});
    }
  };
  offer_columns();
  int64_t count = 0;
  auto limit_reached = [&] { return row_limit >= 0 && count >= row_limit; };
  // The notice is added as soon as the count reaches the limit, without looking for a further row.
  // A result of exactly 1,000 rows under a limit of 1,000 therefore carries it too.
  auto limit_notice = [&] {
    frame->AppendNotices(
        {data::Notice{data::NoticeSeverity::kWarning, Sprintf(kRowLimitNotice, row_limit), "",
                      data::InspectType::kNone}});
  };
  // Each pass reads one result set, either in batches by the columnar path or row by row, and
  // `count` runs on across the sets.
  while (!limit_reached()) {
    bool by_rows = true;
    for (;;) {
      // The cursor is told how many rows still fit: with a limit of 1,000 and 400 rows read, the
      // room is 600.
      const int64_t room = row_limit >= 0 ? row_limit - count : INT64_MAX;
      VT_ASSIGN_OR_RETURN(int64_t got, rows.AppendRows(columnar, room));
      if (got == Rows::kNoColumnarPath) break;
      by_rows = false;
      // Zero rows ends this result set. As `by_rows` is already false, the row loop below is
      // skipped and the next set is tried.
      if (got == 0) break;
      count += got;
      if (limit_reached()) {
        limit_notice();
        break;
      }
    }
    while (by_rows && rows.Next()) {
      VT_RETURN_IF_ERROR(rows.Values(cells));
      for (size_t i = 0; i < n; ++i) {
        Sink& s = sinks[i];
        if (s.fast != nullptr && s.fast(s.vec, cells[i])) continue;
        // An error in mid-row leaves the fields with unequal lengths, which is why the read is
        // abandoned and no frame is returned.
        VT_RETURN_IF_ERROR(append_cell(i, cells[i]));
      }
      ++count;
      if (limit_reached()) {
        limit_notice();
        break;
      }
    }
    // The limit is tested first, so that no further result set is requested once it is reached.
    if (limit_reached() || !rows.NextResultSet()) break;
    VT_RETURN_IF_ERROR(next_set());
    // Must follow next_set: a column with the same field type may now have a rule with a
    // conversion function, and its vector must then no longer be offered.
    offer_columns();
  }
  // The row loop also ends when the cursor fails, so only Err tells a complete result from a
  // broken one. On failure the rows read so far are discarded.
  if (Error err = rows.Err()) return DownstreamError(err);
  if (std::vector<data::Notice> notices = rows.Notices(); !notices.empty()) {
    frame->AppendNotices(notices);
  }
  return frame;
}

Result<std::shared_ptr<data::Frame>> FrameFromRows(Rows& rows, int64_t row_limit,
                                                   const std::vector<Converter>& converters) {
  return FrameFromRowsWithCapacity(rows, row_limit, 0, converters);
}

namespace {

// The kind of value found in a column. Both kUnset, where every value is null, and kString lead to
// a nullable string field.
enum class DynKind { kUnset, kFloat64, kTime, kString };

// Holds the whole result as generic values before any field is built, so memory use grows with the
// rows read. The rules passed in apply by exact column name only; their type names, regexes and
// predicates are not consulted here.
Result<std::shared_ptr<data::Frame>> DynamicFrame(Rows& rows, int64_t row_limit,
                                                  const std::vector<Converter>& converters) {
  VT_ASSIGN_OR_RETURN(std::vector<std::string> names, rows.Columns());
  const size_t n = names.size();
  std::vector<Cell> cells(n);
  std::vector<ScanValue> dests(n, ScanValue(ScanType::Plain(ScanKind::kAny)));
  struct Stored {
    OwnedValue v;
    bool bytes;
  };
  std::vector<std::vector<Stored>> table;
  size_t set = 0;
  int64_t count = 0;
  auto limit_reached = [&] { return row_limit >= 0 && count >= row_limit; };
  while (!limit_reached()) {
    while (!limit_reached() && rows.Next()) {
      VT_RETURN_IF_ERROR(ScanCurrentRow(rows, cells, dests, names));
      std::vector<Stored> row;
      row.reserve(n);
      // The values are copied out because the next row overwrites the same destinations. The bytes
      // flag travels along for the conversion functions and the error texts.
      for (ScanValue& d : dests) row.push_back({d.any, d.any_is_bytes});
      table.push_back(std::move(row));
      ++count;
    }
    if (limit_reached() || !rows.NextResultSet()) break;
    // Rows are kept as generic values, so a later result set fits when it
    // has as many columns.
    ++set;
    VT_ASSIGN_OR_RETURN(std::vector<std::string> set_names, rows.Columns());
    if (set_names.size() != n) {
      return Errorf("sql: Scan error on result set %d: it has %d columns, the first result set %d",
                    set, set_names.size(), n);
    }
  }
  if (Error err = rows.Err()) return DownstreamError(err);

  // Every non-null value sets its column's kind; a later row may change an
  // earlier choice.
  std::vector<DynKind> kinds(n, DynKind::kUnset);
  for (const auto& row : table) {
    for (size_t i = 0; i < n; ++i) {
      // The numbers are positions in the OwnedValue variant: 0 is null, 1 int64_t, 2 double and 5
      // Time, matching the std::get calls below. Reordering the variant would break both places.
      // The last non-null value decides: 1 then "x" gives a string column, while "x" then 1 gives
      // a float column, where "x" is reported as a conversion error.
      switch (row[i].v.index()) {
        case 0:
          break;
        case 1:
        case 2:
          kinds[i] = DynKind::kFloat64;
          break;
        case 5:
          kinds[i] = DynKind::kTime;
          break;
        default:
          kinds[i] = DynKind::kString;
      }
    }
  }

  auto frame = std::make_shared<data::Frame>();
  for (size_t i = 0; i < n; ++i) {
    const Converter* override_rule = nullptr;
    for (const Converter& c : converters) {
      if (c.InputColumnName == names[i]) {
        override_rule = &c;
        break;
      }
    }
    data::FieldType ft = data::FieldType::kNullableString;
    // A rule's field type wins over the kind found in the values. Without a conversion function,
    // the values must then fit that type in the branches below.
    if (override_rule != nullptr) {
      ft = override_rule->FrameConverter.FieldType;
    } else if (kinds[i] == DynKind::kFloat64) {
      ft = data::FieldType::kNullableFloat64;
    } else if (kinds[i] == DynKind::kTime) {
      ft = data::FieldType::kNullableTime;
    }
    data::Field field = data::NewFieldFromFieldType(ft, 0);
    field.name = names[i];
    field.Grow(static_cast<int64_t>(table.size()));
    for (const auto& row : table) {
      const Stored& s = row[i];
      if (override_rule != nullptr && override_rule->FrameConverter.ConverterFunc) {
        ScanValue in(ScanType::Plain(ScanKind::kAny));
        in.any = s.v;
        in.any_is_bytes = s.bytes;
        // Nulls go to the function as well, marked by `valid` being false, so it must handle them.
        in.valid = s.v.index() != 0;
        VT_ASSIGN_OR_RETURN(data::Value v, override_rule->FrameConverter.ConverterFunc(in));
        VT_RETURN_IF_ERROR(AppendBoxed(field, v, *override_rule));
        continue;
      }
      auto& text = s.v;
      if (ft == data::FieldType::kNullableFloat64) {
        auto& vec = field.Typed<std::optional<double>>();
        if (text.index() == 0) {
          vec.AppendNull();
        } else if (text.index() == 1) {
          // Integers share the float column with doubles. Beyond 2^53 not every integer has an
          // exact double: 9007199254740993 is stored as 9007199254740992.
          vec.Append(static_cast<double>(std::get<int64_t>(text)));
        } else if (text.index() == 2) {
          vec.Append(std::get<double>(text));
        } else {
          return Errorf("%w, expected %s input but got type %s for value \"%v\"",
                        ErrValueConversion, "int or float", OwnedValueTypeName(text, s.bytes),
                        OwnedValueText(text));
        }
      } else if (ft == data::FieldType::kNullableTime) {
        auto& vec = field.Typed<std::optional<Time>>();
        if (text.index() == 0) {
          vec.AppendNull();
        } else if (text.index() == 5) {
          vec.Append(std::get<Time>(text));
        } else {
          return Errorf("%w, expected %s input but got type %s for value \"%v\"",
                        ErrValueConversion, "time", OwnedValueTypeName(text, s.bytes),
                        OwnedValueText(text));
        }
      } else if (ft == data::FieldType::kNullableString) {
        auto& vec = field.Typed<std::optional<std::string>>();
        if (text.index() == 0) {
          vec.AppendNull();
        } else {
          // Any non-null value can be stored as text, so a column that mixes numbers, times and
          // strings does not fail when its type is string.
          vec.Append(OwnedValueText(text));
        }
      } else {
        // Only nullable float64, time and string fields can be filled without a function. The test
        // is made per value, so an empty result does not raise this error.
        return Errorf("column %q: a rule without a conversion function cannot produce %s values",
                      names[i], data::ToString(ft));
      }
    }
    frame->AddField(std::move(field));
  }
  if (std::vector<data::Notice> notices = rows.Notices(); !notices.empty()) {
    frame->AppendNotices(notices);
  }
  return frame;
}

}  // namespace

}  // namespace vt::sqlutil
