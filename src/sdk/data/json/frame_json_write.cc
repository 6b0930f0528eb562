// Frame JSON writer. Values are appended straight to the output string,
// one field at a time, without a DOM or per-value allocations.
#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "sdk/data/field_config.h"
#include "sdk/data/frame_meta.h"
#include "sdk/data/json/frame_json.h"
#include "sdk/data/json/json_numbers.h"
#include "sdk/data/labels.h"
#include "sdk/data/script_type.h"

namespace vt::data {
namespace {

using json_internal::AppendFloat;
using json_internal::AppendInt;

constexpr int64_t kNanosPerMilli = 1'000'000;

// What a field's values leave behind besides "values".
struct FieldExtras {
  // Row numbers land here in ascending order, since rows are visited from 0 upwards. A null
  // element is not listed.
  std::vector<size_t> nan, inf, neg_inf;  // rows whose float was written null
  std::vector<int64_t> nanos;             // empty, or one entry per row
  bool HasEntities() const { return !nan.empty() || !inf.empty() || !neg_inf.empty(); }
};

// Checks raw JSON values; the parser is created on first use only.
class RawJsonValidator {
 public:
  bool Valid(const std::string& text) {
    // The parser is kept between calls so that its buffers are reused. The realloc flag lets
    // simdjson copy the text into a padded buffer when the string lacks the spare bytes it reads
    // past the end.
    if (!parser_) parser_ = std::make_unique<simdjson::dom::parser>();
    simdjson::dom::element ignored;
    return parser_->parse(text.data(), text.size(), /*realloc_if_needed=*/true).get(ignored) ==
           simdjson::SUCCESS;
  }

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
};

// Appends exactly one JSON value for a non-null element; the caller writes nulls itself. Whatever
// the JSON value cannot carry goes into x under the same row number.
template <class E>
void AppendValue(std::string& out, const StorageOf<E>& e, size_t row, size_t rows, FieldExtras& x,
                 RawJsonValidator& raw) {
  if constexpr (std::is_same_v<E, float> || std::is_same_v<E, double>) {
    // JSON has no token for NaN or the infinities, and AppendFloat requires a finite value, so
    // these rows become null and are remembered by row.
    if (std::isnan(e)) {
      x.nan.push_back(row);
      out += "null";
    } else if (std::isinf(e)) {
      (e > 0 ? x.inf : x.neg_inf).push_back(row);
      out += "null";
    } else {
      // The value keeps its own width: a float holding 0.1 is written 0.1, whereas widened to
      // double it would come out as 0.10000000149011612.
      AppendFloat(out, e);
    }
  } else if constexpr (std::is_same_v<E, bool>) {
    // bool also satisfies is_integral, so it has to be handled before the integer branch.
    out += e ? "true" : "false";
  } else if constexpr (std::is_integral_v<E>) {
    AppendInt(out, e);
  } else if constexpr (std::is_same_v<E, std::string>) {
    AppendJsonString(out, e, JsonEscape::kHtml);
  } else if constexpr (std::is_same_v<E, Time>) {
    // Floor to whole milliseconds; the remainder (0..999999) goes to nanos.
    int64_t rem = e.unix_nanos % kNanosPerMilli;
    int64_t ms = e.unix_nanos / kNanosPerMilli;
    // Division truncates toward zero, so instants before the epoch need a correction. For -1 ns,
    // rem is -1 and ms is 0; after the step rem is 999999 and ms is -1, which adds up to -1 ns
    // again.
    if (rem < 0) {
      rem += kNanosPerMilli;
      --ms;
    }
    AppendInt(out, ms);
    if (rem != 0) {
      // The list is allocated at the first non-zero remainder. Rows already passed had remainder
      // 0, so filling with zeros is right for them, and a field of whole milliseconds allocates
      // nothing.
      if (x.nanos.empty()) x.nanos.assign(rows, 0);
      x.nanos[row] = rem;
    }
  } else if constexpr (std::is_same_v<E, JsonRawMessage>) {
    // The text goes into the output unchanged, so one malformed value would break the whole
    // document. Testing for empty first avoids creating the parser for it.
    if (!e.bytes.empty() && raw.Valid(e.bytes)) {
      out += e.bytes;
    } else {
      out += "null";
    }
  } else {
    // An element type without a branch of its own stops the build here.
    static_assert(std::is_same_v<E, EnumItemIndex>);
    AppendInt(out, e.value);
  }
}

// The element type is resolved once per field, and the loop then runs over plain arrays. Nothing
// checks bounds, so rows must not exceed the field's length; RowLen establishes that beforehand.
void AppendValues(std::string& out, const Field& field, size_t rows, FieldExtras& x,
                  RawJsonValidator& raw) {
  out += '[';
  VisitElementType(field.Type(), [&](auto tag) {
    using E = typename decltype(tag)::type;
    const StorageOf<E>* values;
    const uint8_t* valid = nullptr;
    if (field.Nullable()) {
      const auto& v = field.Typed<std::optional<E>>();
      values = v.values().data();
      valid = v.valid().data();
    } else {
      values = field.Typed<E>().values().data();
    }
    for (size_t i = 0; i < rows; ++i) {
      if (i != 0) out += ',';
      // A null stops here and never reaches AppendValue, so it leaves no entity. That is how a
      // reader tells a null from a NaN, although both appear as null in "values".
      if (valid != nullptr && valid[i] == 0) {
        out += "null";
      } else {
        AppendValue<E>(out, values[i], i, rows, x, raw);
      }
    }
  });
  out += ']';
}

void AppendRows(std::string& out, const std::vector<size_t>& rows) {
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ',';
    AppendInt(out, rows[i]);
  }
  out += ']';
}

// "values" must be written first, because only that pass reveals whether "entities" and "nanos"
// are needed. One validator, and so at most one parser, serves all fields of the frame.
void AppendData(std::string& out, const Frame& frame, size_t rows) {
  std::vector<FieldExtras> extras(frame.fields.size());
  RawJsonValidator raw;
  bool any_entities = false, any_nanos = false;
  out += "{\"values\":[";
  for (size_t fi = 0; fi < frame.fields.size(); ++fi) {
    if (fi != 0) out += ',';
    AppendValues(out, *frame.fields[fi], rows, extras[fi], raw);
    any_entities |= extras[fi].HasEntities();
    any_nanos |= !extras[fi].nanos.empty();
  }
  out += ']';
  if (any_entities) {
    out += ",\"entities\":[";
    // The list has one slot per field so that positions match "values". With two fields, where
    // only the second has a NaN, at row 3, the result is [null,{"NaN":[3]}].
    for (size_t fi = 0; fi < extras.size(); ++fi) {
      if (fi != 0) out += ',';
      const FieldExtras& x = extras[fi];
      if (!x.HasEntities()) {
        out += "null";
        continue;
      }
      out += '{';
      bool first = true;
      // The key arrives already quoted and with its colon, so it is appended as is.
      auto member = [&](const char* key, const std::vector<size_t>& list) {
        if (list.empty()) return;
        if (!first) out += ',';
        first = false;
        out += key;
        AppendRows(out, list);
      };
      member("\"NaN\":", x.nan);
      member("\"Inf\":", x.inf);
      member("\"NegInf\":", x.neg_inf);
      out += '}';
    }
    out += ']';
  }
  if (any_nanos) {
    out += ",\"nanos\":[";
    for (size_t fi = 0; fi < extras.size(); ++fi) {
      if (fi != 0) out += ',';
      const auto& nanos = extras[fi].nanos;
      if (nanos.empty()) {
        out += "null";
        continue;
      }
      out += '[';
      for (size_t i = 0; i < nanos.size(); ++i) {
        if (i != 0) out += ',';
        AppendInt(out, nanos[i]);
      }
      out += ']';
    }
    out += ']';
  }
  out += '}';
}

// Dereferences the field pointers without a check, so RowLen must have succeeded first. The RefID
// comes from the argument, not from the frame.
void AppendSchema(std::string& out, const Frame& frame, std::string_view ref_id) {
  JsonWriter w;
  w.BeginObject();
  if (!frame.name.empty()) w.Key("name").String(frame.name, JsonEscape::kMinimal);
  if (!ref_id.empty()) w.Key("refId").String(ref_id, JsonEscape::kMinimal);
  if (frame.meta) {
    w.Key("meta");
    WriteJSON(w, *frame.meta);
  }
  w.Key("fields").BeginArray();
  for (const auto& f : frame.fields) {
    FieldType t = f->Type();
    w.BeginObject();
    if (!f->name.empty()) w.Key("name").String(f->name, JsonEscape::kMinimal);
    w.Key("type").String(ScriptType(t), JsonEscape::kMinimal);
    w.Key("typeInfo").BeginObject();
    // Nullability is stripped from the type name and shows only in "nullable", which is left out
    // for plain types.
    w.Key("frame").String(ItemTypeString(NonNullableType(t)), JsonEscape::kMinimal);
    if (IsNullable(t)) w.Key("nullable").Bool(true);
    w.EndObject();
    if (f->labels) {
      w.Key("labels");
      WriteJSON(w, *f->labels);
    }
    if (f->config) {
      w.Key("config");
      WriteJSON(w, *f->config);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  out += w.str();
}

// Rough output size, so that large frames are written without regrowing.
size_t EstimateSize(const Frame& frame, size_t rows) {
  size_t per_row = 0;
  for (const auto& f : frame.fields) {
    per_row += f->Type() == FieldType::kString || f->Type() == FieldType::kNullableString ? 16 : 12;
  }
  // Only a hint for reserve; longer values just make the string grow. One string field and one
  // other field with 1000 rows give 256 + 256 + 28 * 1000 = 28512 bytes.
  return 256 + 128 * frame.fields.size() + rows * per_row;
}

}  // namespace

Error AppendFrameJSON(std::string& out, const Frame& frame, FrameInclude include) {
  return AppendFrameJSON(out, frame, include, frame.ref_id);
}

// RowLen is the only step that can fail and it runs before the first append, which is what keeps
// out unchanged on error. An unknown include returns earlier, so it succeeds even for a malformed
// frame. ref_id must not point into out, since reserve may move the buffer before the schema is
// written.
Error AppendFrameJSON(std::string& out, const Frame& frame, FrameInclude include,
                      std::string_view ref_id) {
  if (include != FrameInclude::kAll && include != FrameInclude::kDataOnly &&
      include != FrameInclude::kSchemaOnly) {
    out += "{}";
    return nullptr;
  }
  // Also for the schema alone: a missing field has no type to describe.
  VT_ASSIGN_OR_RETURN(size_t rows, frame.RowLen());
  out.reserve(out.size() + EstimateSize(frame, include == FrameInclude::kSchemaOnly ? 0 : rows));
  out += '{';
  if (include != FrameInclude::kDataOnly) {
    out += "\"schema\":";
    AppendSchema(out, frame, ref_id);
  }
  if (include != FrameInclude::kSchemaOnly) {
    if (include == FrameInclude::kAll) out += ',';
    out += "\"data\":";
    AppendData(out, frame, rows);
  }
  out += '}';
  return nullptr;
}

Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include) {
  return FrameToJSON(frame, include, frame.ref_id);
}

Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include, std::string_view ref_id) {
  std::string out;
  VT_RETURN_IF_ERROR(AppendFrameJSON(out, frame, include, ref_id));
  return out;
}

Result<std::string> MarshalJSON(const Frame& frame) {
  return FrameToJSON(frame, FrameInclude::kAll);
}

// A failing frame leaves nothing of its own behind, but the bracket and the frames before it are
// already in out. Cutting back to start removes them and keeps what the caller had there.
Error AppendFramesJSON(std::string& out, const Frames& frames) {
  const size_t start = out.size();
  out += '[';
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i != 0) out += ',';
    if (frames[i] == nullptr) {
      out += "null";
      continue;
    }
    Error err = AppendFrameJSON(out, *frames[i], FrameInclude::kAll);
    if (err) {
      out.resize(start);
      return err;
    }
  }
  out += ']';
  return nullptr;
}

Result<std::string> MarshalJSON(const Frames& frames) {
  std::string out;
  VT_RETURN_IF_ERROR(AppendFramesJSON(out, frames));
  return out;
}

}  // namespace vt::data
