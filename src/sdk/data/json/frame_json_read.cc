// Frame JSON reader: the inverse of the writer, strict about structure so
// that malformed input fails with an error instead of building a frame
// that breaks its own invariants (fields of unequal length, rows out of
// range).
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/format.h"
#include "core/json.h"
#include "sdk/data/field_config.h"
#include "sdk/data/frame_meta.h"
#include "sdk/data/json/frame_json.h"
#include "sdk/data/labels.h"

namespace vt::data {
namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;

Error Unexpected(std::string_view key) {
  return Error::New("unexpected field: " + std::string(key));
}

// Replaces the short error of ReadElement with one that says where the value stands, e.g. field
// "v" row 2: cannot read "x" as int64.
Error BadValue(const Field& f, size_t row, const JsonValue& v) {
  return Errorf("field %q row %d: cannot read %s as %s", f.name, row, v.ToJson(),
                ItemTypeString(f.Type()));
}

// ---- schema ----

Error ReadStringMember(const JsonValue& obj, std::string_view key, std::string* out) {
  // An absent or null member leaves the output as it is, so the caller's default stays. A member
  // of another JSON type is an error.
  JsonValue v = obj.Get(key);
  if (!v.valid() || v.IsNull()) return nullptr;
  VT_ASSIGN_OR_RETURN(std::string_view s, v.GetString());
  *out = std::string(s);
  return nullptr;
}

// Builds an empty column from typeInfo alone; the "type" member is not consulted. The values are
// appended later by ReadFieldValues.
Result<Field> ReadFieldSchema(const JsonValue& v, size_t index) {
  if (!v.IsObject()) return Errorf("schema field %d is not an object", index);
  JsonValue info = v.Get("typeInfo");
  JsonValue frame_type = info.valid() ? info.Get("frame") : JsonValue();
  if (!frame_type.valid() || !frame_type.IsString()) {
    return Errorf("schema field %d has no typeInfo.frame", index);
  }
  std::string_view item = *frame_type.GetString();
  auto [type, ok] = FieldTypeFromItemTypeString(item);
  if (!ok) return Errorf("unknown field type: %s", item);
  JsonValue nullable = info.Get("nullable");
  // "float64" with nullable true becomes the nullable float64 type. An absent, null or false flag
  // keeps the type as named.
  if (nullable.valid() && !nullable.IsNull()) {
    VT_ASSIGN_OR_RETURN(bool n, nullable.GetBool());
    if (n) type = NullableType(type);
  }
  Field f = NewFieldFromFieldType(type, 0);
  VT_RETURN_IF_ERROR(ReadStringMember(v, "name", &f.name));
  JsonValue labels = v.Get("labels");
  // An empty object still sets labels, to an empty map, while an absent or null member leaves them
  // unset. The two states are distinct in a Field.
  if (labels.valid() && !labels.IsNull()) {
    Labels l;
    VT_RETURN_IF_ERROR(ReadJSON(labels, &l));
    f.labels = std::move(l);
  }
  JsonValue config = v.Get("config");
  if (config.valid() && !config.IsNull()) {
    FieldConfig c;
    VT_RETURN_IF_ERROR(ReadJSON(config, &c));
    f.config = std::move(c);
  }
  return f;
}

// Adds one empty field for each schema entry, in order. That order matters because the data part
// refers to fields by position only.
Error ReadSchema(const JsonValue& v, Frame* frame) {
  if (!v.IsObject()) return Error::New("schema is not an object");
  VT_RETURN_IF_ERROR(ReadStringMember(v, "name", &frame->name));
  VT_RETURN_IF_ERROR(ReadStringMember(v, "refId", &frame->ref_id));
  JsonValue meta = v.Get("meta");
  if (meta.valid() && !meta.IsNull()) {
    auto m = std::make_shared<FrameMeta>();
    VT_RETURN_IF_ERROR(ReadJSON(meta, m.get()));
    frame->meta = std::move(m);
  }
  JsonValue fields = v.Get("fields");
  // A schema without fields is accepted and gives a frame with none; "values" then has to be an
  // empty array.
  if (!fields.valid() || fields.IsNull()) return nullptr;
  if (!fields.IsArray()) return Error::New("schema fields is not an array");
  size_t i = 0;
  for (const JsonValue& fv : fields.Elements()) {
    VT_ASSIGN_OR_RETURN(Field f, ReadFieldSchema(fv, i++));
    frame->AddField(std::move(f));
  }
  return nullptr;
}

// ---- values ----

template <class E>
Error ReadElement(const JsonValue& v, E* out) {
  // The branch is chosen at compile time from E. The bool test has to come first because bool also
  // counts as an integral type and would otherwise be read as a number.
  if constexpr (std::is_same_v<E, bool>) {
    VT_ASSIGN_OR_RETURN(*out, v.GetBool());
  } else if constexpr (std::is_integral_v<E> && std::is_signed_v<E>) {
    VT_ASSIGN_OR_RETURN(int64_t i, v.GetInt64());
    // Checked before narrowing: 200 in an int8 column is an error, where a bare cast would give
    // -56.
    if (i < std::numeric_limits<E>::min() || i > std::numeric_limits<E>::max()) {
      return Error::New("out of range");
    }
    *out = static_cast<E>(i);
  } else if constexpr (std::is_integral_v<E>) {
    VT_ASSIGN_OR_RETURN(uint64_t u, v.GetUint64());
    if (u > std::numeric_limits<E>::max()) return Error::New("out of range");
    *out = static_cast<E>(u);
  } else if constexpr (std::is_same_v<E, float>) {
    VT_ASSIGN_OR_RETURN(double d, v.GetDouble());
    // Beyond float range the conversion is not defined; saturate instead.
    if (std::fabs(d) > std::numeric_limits<float>::max()) {
      *out =
          d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    } else {
      *out = static_cast<float>(d);
    }
  } else if constexpr (std::is_same_v<E, double>) {
    VT_ASSIGN_OR_RETURN(*out, v.GetDouble());
  } else if constexpr (std::is_same_v<E, std::string>) {
    VT_ASSIGN_OR_RETURN(std::string_view s, v.GetString());
    *out = std::string(s);
  } else if constexpr (std::is_same_v<E, Time>) {
    VT_ASSIGN_OR_RETURN(int64_t ms, v.GetInt64());
    // 9223372036854 ms, the largest count that still fits in 64 bits once multiplied to
    // nanoseconds.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanosPerMilli;
    if (ms > kMax || ms < -kMax) return Error::New("out of range");
    *out = Time::FromUnixMillis(ms);
  } else if constexpr (std::is_same_v<E, JsonRawMessage>) {
    *out = JsonRawMessage{v.ToJson()};
  } else {
    // Stops the build when an element type without its own branch is added, so that it is not read
    // as an enum index.
    static_assert(std::is_same_v<E, EnumItemIndex>);
    VT_ASSIGN_OR_RETURN(uint64_t u, v.GetUint64());
    // Enum indexes have 16 bits; 65536 is refused and does not become 0.
    if (u > std::numeric_limits<uint16_t>::max()) return Error::New("out of range");
    *out = EnumItemIndex{static_cast<uint16_t>(u)};
  }
  return nullptr;
}

// Appends the elements of `arr` to the (empty) field.
Error ReadFieldValues(const JsonValue& arr, Field& field) {
  if (!arr.IsArray()) return Errorf("values of field %q is not an array", field.name);
  std::vector<JsonValue> items = arr.Elements();
  // The visitor passes a tag carrying the field's plain element type, so one body serves the
  // different column types. Nullability is a run-time property and is tested inside. The explicit
  // return type is needed because the body returns both Error and nullptr.
  return VisitElementType(field.Type(), [&](auto tag) -> Error {
    using E = typename decltype(tag)::type;
    constexpr bool kFloat = std::is_floating_point_v<E>;
    if (field.Nullable()) {
      auto& vec = field.Typed<std::optional<E>>();
      vec.Grow(static_cast<int64_t>(items.size()));
      for (size_t i = 0; i < items.size(); ++i) {
        // Every null becomes a null row at first, also one that stands for NaN or an infinity;
        // ApplyEntities later turns those rows into set values.
        if (items[i].IsNull()) {
          vec.AppendNull();
          continue;
        }
        E e{};
        // An Error is true when it holds a failure, so this branch is the failing case.
        if (ReadElement(items[i], &e)) return BadValue(field, i, items[i]);
        vec.Append(std::move(e));
      }
    } else {
      auto& vec = field.Typed<E>();
      vec.Grow(static_cast<int64_t>(items.size()));
      for (size_t i = 0; i < items.size(); ++i) {
        // Fresh for each row, so a tolerated null appends the zero value, 0.0 for a float, and not
        // the previous row's value.
        E e{};
        // A plain float written null is restored from "entities"; a plain
        // raw JSON value written null was empty or invalid.
        bool null_ok = kFloat || std::is_same_v<E, JsonRawMessage>;
        // A null in other plain columns, such as int64, is not skipped but goes to ReadElement
        // like any value.
        if (!(items[i].IsNull() && null_ok) && ReadElement(items[i], &e)) {
          return BadValue(field, i, items[i]);
        }
        vec.Append(std::move(e));
      }
    }
    return nullptr;
  });
}

// Guards the writes in ApplyEntities: with 2 rows only 0 and 1 pass, and a negative or non-numeric
// entry is refused as well.
Result<size_t> RowIndex(const JsonValue& v, size_t rows, size_t field) {
  auto r = v.GetUint64();
  if (!r.ok() || *r >= rows) {
    return Errorf("field %d: row %s out of range (%d rows)", field, v.ToJson(), rows);
  }
  return static_cast<size_t>(*r);
}

// Puts back the floats that JSON cannot express. The position in the list is the field index, so
// [null,{"NaN":[0],"Inf":[2]}] sets row 0 of field 1 to NaN and row 2 to +Inf. Values must already
// be loaded, since rows are checked against their count.
Error ApplyEntities(const JsonValue& entities, Frame* frame, size_t rows) {
  if (!entities.IsArray()) return Error::New("entities is not an array");
  size_t fi = 0;
  for (const JsonValue& entry : entities.Elements()) {
    // Counted before the skip below, so that a null entry still takes up its field's position.
    size_t index = fi++;
    // A null or other non-object entry means nothing to restore. It is skipped ahead of the bounds
    // check, so surplus nulls do no harm.
    if (!entry.IsObject()) continue;
    if (index >= frame->fields.size()) return Errorf("entities for missing field %d", index);
    Field& field = *frame->fields[index];
    FieldType plain = NonNullableType(field.Type());
    if (plain != FieldType::kFloat32 && plain != FieldType::kFloat64) {
      return Errorf("entities for non-float field %d", index);
    }
    for (const auto& [key, list] : entry.Members()) {
      double value;
      if (key == "NaN") {
        value = std::numeric_limits<double>::quiet_NaN();
      } else if (key == "Inf") {
        value = std::numeric_limits<double>::infinity();
      } else if (key == "NegInf") {
        value = -std::numeric_limits<double>::infinity();
      } else {
        // Other keys are ignored here, unlike in the frame and data objects, where they are
        // errors.
        continue;
      }
      if (!list.IsArray()) return Errorf("entities %s of field %d is not an array", key, index);
      for (const JsonValue& r : list.Elements()) {
        VT_ASSIGN_OR_RETURN(size_t row, RowIndex(r, rows, index));
        VisitElementType(field.Type(), [&](auto tag) {
          using E = typename decltype(tag)::type;
          // The body is compiled for every element type, and the cast from double would not
          // compile for strings or times. At run time the check above has already limited the
          // field to floats.
          if constexpr (std::is_floating_point_v<E>) {
            if (field.Nullable()) {
              // Setting a value also makes the row non-null, which undoes the null appended by
              // ReadFieldValues.
              field.Typed<std::optional<E>>().Set(row, static_cast<E>(value));
            } else {
              field.Typed<E>().Set(row, static_cast<E>(value));
            }
          }
        });
      }
    }
  }
  return nullptr;
}

// Adds the sub-millisecond part to times already loaded as whole milliseconds. The part is never
// negative, so 1 ms with 500000 gives 1500000 ns, and -2 ms with 500000 gives -1500000 ns.
Error ApplyNanos(const JsonValue& nanos, Frame* frame, size_t rows) {
  if (!nanos.IsArray()) return Error::New("nanos is not an array");
  size_t fi = 0;
  for (const JsonValue& entry : nanos.Elements()) {
    size_t index = fi++;
    if (entry.IsNull()) continue;
    if (index >= frame->fields.size()) return Errorf("nanos for missing field %d", index);
    Field& field = *frame->fields[index];
    if (!IsTime(field.Type())) return Errorf("nanos for non-time field %d", index);
    if (!entry.IsArray()) return Errorf("nanos of field %d is not an array", index);
    std::vector<JsonValue> items = entry.Elements();
    // This bound keeps the direct indexing below in range. A shorter list is fine: the remaining
    // rows stay on whole milliseconds.
    if (items.size() > rows) return Errorf("nanos of field %d has more entries than rows", index);
    for (size_t row = 0; row < items.size(); ++row) {
      auto n = items[row].GetInt64();
      // A full millisecond or more belongs in "values", so 1000000 is refused.
      if (!n.ok() || *n < 0 || *n >= kNanosPerMilli) {
        return Errorf("nanos of field %d row %d: %s is not 0..999999", index, row,
                      items[row].ToJson());
      }
      if (*n == 0) continue;
      // The last representable millisecond has less than a millisecond of
      // room above it: saturate there instead of wrapping.
      auto add = [n = *n](Time& t) {
        // The builtin stores the wrapped sum even when it reports overflow, so the maximum has to
        // be assigned afterwards. It happens for 9223372036854 ms with 999999.
        if (__builtin_add_overflow(t.unix_nanos, n, &t.unix_nanos)) {
          t.unix_nanos = std::numeric_limits<int64_t>::max();
        }
      };
      if (field.Nullable()) {
        auto& vec = field.Typed<std::optional<Time>>();
        // A null time has no instant to adjust, so its entry is checked for range but not applied.
        if (vec.IsSet(row)) add(vec.values()[row]);
      } else {
        add(field.Typed<Time>().values()[row]);
      }
    }
  }
  return nullptr;
}

Error ReadData(const JsonValue& v, Frame* frame, bool have_schema) {
  if (!v.IsObject()) return Error::New("data is not an object");
  // Members are only collected in this loop and applied after it, so their order inside the object
  // does not matter.
  JsonValue values, entities, nanos;
  for (const auto& [key, member] : v.Members()) {
    if (key == "values") {
      if (!have_schema) {
        return Error::New("fields is nil, malformed key order or frame without schema");
      }
      values = member;
    } else if (key == "entities") {
      entities = member;
    } else if (key == "nanos") {
      nanos = member;
    } else {
      return Unexpected(key);
    }
  }
  // Stays 0 without "values", so a row named in "entities" or an entry in "nanos" is then out of
  // range.
  size_t rows = 0;
  if (values.valid()) {
    if (!values.IsArray()) return Error::New("values is not an array");
    std::vector<JsonValue> columns = values.Elements();
    // Columns are matched to fields by position; equal counts also keep the indexing below in
    // range.
    if (columns.size() != frame->fields.size()) {
      return Errorf("values has %d arrays for %d fields", columns.size(), frame->fields.size());
    }
    for (size_t fi = 0; fi < columns.size(); ++fi) {
      Field& field = *frame->fields[fi];
      VT_RETURN_IF_ERROR(ReadFieldValues(columns[fi], field));
      // The first column sets the row count for the rest: [[1,2],[3]] fails with field 1 has 1
      // values but field 0 has 2.
      if (fi == 0) rows = field.Len();
      if (field.Len() != rows) {
        return Errorf("field %d has %d values but field 0 has %d", fi, field.Len(), rows);
      }
    }
  }
  // Both lists refer to rows, so they apply once the values are in,
  // wherever they stood in the object.
  if (entities.valid() && !entities.IsNull()) {
    VT_RETURN_IF_ERROR(ApplyEntities(entities, frame, rows));
  }
  if (nanos.valid() && !nanos.IsNull()) VT_RETURN_IF_ERROR(ApplyNanos(nanos, frame, rows));
  return nullptr;
}

}  // namespace

// Both parts are optional: {} gives a frame without fields, and a schema alone gives fields of
// length 0. The two flags let each part appear once; a repeat falls through to the unknown-key
// error.
Result<std::shared_ptr<Frame>> ReadFrameJSON(const JsonValue& v) {
  if (!v.IsObject()) return Errorf("frame JSON is not an object but %s", v.TypeName());
  auto frame = std::make_shared<Frame>();
  bool have_schema = false, have_data = false;
  for (const auto& [key, member] : v.Members()) {
    if (key == "schema" && !have_schema) {
      // A schema after data is fine as long as the data held no values
      // (values need the fields; see ReadData).
      VT_RETURN_IF_ERROR(ReadSchema(member, frame.get()));
      have_schema = true;
    } else if (key == "data" && !have_data) {
      VT_RETURN_IF_ERROR(ReadData(member, frame.get(), have_schema));
      have_data = true;
    } else {
      // Unknown keys and repeated parts.
      return Unexpected(key);
    }
  }
  return frame;
}

Result<std::shared_ptr<Frame>> UnmarshalFrameJSON(std::string_view text) {
  // Kept in a named local so that the document outlives the values read from its root.
  VT_ASSIGN_OR_RETURN(JsonDocument doc, JsonDocument::Parse(text));
  return ReadFrameJSON(doc.root());
}

Result<Frames> UnmarshalFramesJSON(std::string_view text) {
  VT_ASSIGN_OR_RETURN(JsonDocument doc, JsonDocument::Parse(text));
  const JsonValue root = doc.root();
  if (!root.IsArray()) return Errorf("frames JSON is not an array but %s", root.TypeName());
  Frames out;
  for (const JsonValue& v : root.Elements()) {
    // A null keeps its place in the list, so later frames stay at their index.
    if (v.IsNull()) {
      out.push_back(nullptr);
      continue;
    }
    // The first bad frame fails the whole call, and the frames already read are dropped with the
    // local list.
    VT_ASSIGN_OR_RETURN(auto frame, ReadFrameJSON(v));
    out.push_back(std::move(frame));
  }
  return out;
}

}  // namespace vt::data
