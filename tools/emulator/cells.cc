/*
 * Translates PostgreSQL column types and text cells into the JSON that the Data API returns.
 * DescribeType settles a column's CellKind from its OID, and AppendField later uses that kind to
 * choose the JSON member for each cell, so a cell must be rendered with the kind of its own
 * column. The functions keep no state between calls and append to the caller's string, which
 * leaves the commas and brackets between items to the caller.
 */
#include "tools/emulator/cells.h"

#include <cctype>

#include "core/json.h"

namespace vt::emulator {
namespace {

// Built-in PostgreSQL type OIDs (pg_type.dat); stable across versions.
enum : Oid {
  kBool = 16,
  kBytea = 17,
  kChar = 18,
  kName = 19,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kJson = 114,
  kFloat4 = 700,
  kFloat8 = 701,
  kBpchar = 1042,
  kVarchar = 1043,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kTimetz = 1266,
  kNumeric = 1700,
  kJsonb = 3802,
};

// True when `text` is a JSON number as PostgreSQL prints finite floats.
bool IsJsonNumber(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // This is a character filter, not a JSON parser, and it relies on the text being PostgreSQL
    // output. "1e+20" passes, while "NaN" and "-Infinity" stop at their first letter. The cast
    // matters because std::isdigit is undefined for negative char values.
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-' && c != '+' && c != '.' &&
        c != 'e' && c != 'E') {
      return false;
    }
  }
  return text != "-" && text.back() != '.';
}

}  // namespace

// The views point at string literals, so they stay valid after the call.
std::string_view RedshiftTypeName(Oid oid) {
  switch (oid) {
    case kBool:
      return "bool";
    case kChar:
      return "char";
    case kName:
      return "name";
    case kInt2:
      return "int2";
    case kInt4:
      return "int4";
    case kInt8:
      return "int8";
    case kFloat4:
      return "float4";
    case kFloat8:
      return "float8";
    case kNumeric:
      return "numeric";
    case kBpchar:
      return "bpchar";
    case kVarchar:
      return "varchar";
    case kText:
      return "varchar";  // Redshift stores TEXT as VARCHAR(256)
    case kDate:
      return "date";
    case kTime:
      return "time";
    case kTimetz:
      return "timetz";
    case kTimestamp:
      return "timestamp";
    case kTimestamptz:
      return "timestamptz";
    case kJson:
    case kJsonb:
      return "super";  // Redshift's semi-structured type
    case kBytea:
      return "varbyte";
    default:
      return {};
  }
}

// Resets each field it is responsible for before the switch, so a reused ColumnInfo keeps nothing
// from an earlier type. The column, schema and table names, the default and the nullability are
// left as the caller set them.
void DescribeType(Oid oid, int typmod, std::string_view pg_type_name, ColumnInfo* col) {
  std::string_view rs = RedshiftTypeName(oid);
  col->type_name = rs.empty() ? std::string(pg_type_name) : std::string(rs);
  // Types without a case below, bytea among them, keep these values and travel as strings with
  // zero sizes.
  col->kind = CellKind::kString;
  col->precision = col->scale = col->length = 0;
  col->is_signed = false;
  col->is_case_sensitive = false;
  switch (oid) {
    case kInt2:
      col->kind = CellKind::kLong;
      // The integer precisions are the decimal digits of the largest value: 32767 has 5, and int4
      // and int8 have 10 and 19.
      col->precision = 5;
      col->is_signed = true;
      break;
    case kInt4:
      col->kind = CellKind::kLong;
      col->precision = 10;
      col->is_signed = true;
      break;
    case kInt8:
      col->kind = CellKind::kLong;
      col->precision = 19;
      col->is_signed = true;
      break;
    case kFloat4:
      col->kind = CellKind::kDouble;
      col->precision = 8;
      col->scale = 8;
      col->is_signed = true;
      break;
    case kFloat8:
      col->kind = CellKind::kDouble;
      col->precision = 17;
      col->scale = 17;
      col->is_signed = true;
      break;
    case kBool:
      col->kind = CellKind::kBool;
      col->precision = 1;
      break;
    case kNumeric:
      col->is_signed = true;
      // PostgreSQL packs numeric(p,s) as (p << 16 | s) + 4. For numeric(12,2) that is 786438;
      // taking off 4 leaves 786434, whose high half is 12 and low half 2. An unconstrained numeric
      // has typmod -1 and gets precision 38 with scale 0. The kind stays kString, so no digits are
      // lost to a double.
      if (typmod >= 4) {
        col->precision = ((typmod - 4) >> 16) & 0xffff;
        col->scale = (typmod - 4) & 0xffff;
      } else {
        col->precision = 38;
      }
      break;
    case kBpchar:
    case kVarchar:
    case kChar:
      col->is_case_sensitive = true;
      // For character types the modifier is the declared length plus 4, so varchar(20) arrives as
      // 24 and yields 20. Without a length it is -1 and 65535 is used.
      col->precision = col->length = typmod >= 4 ? typmod - 4 : 65535;
      break;
    case kText:
      col->is_case_sensitive = true;
      col->precision = col->length = 256;
      break;
    case kName:
      col->is_case_sensitive = true;
      col->precision = col->length = 63;
      break;
    case kDate:
      col->precision = 13;
      break;
    case kTime:
      col->precision = 15;
      col->scale = 6;
      break;
    case kTimetz:
      col->precision = 21;
      col->scale = 6;
      break;
    case kTimestamp:
      col->precision = 29;
      col->scale = 6;
      break;
    case kTimestamptz:
      col->precision = 35;
      col->scale = 6;
      break;
    case kJson:
    case kJsonb:
      col->is_case_sensitive = true;
      col->precision = col->length = 4194304;
      break;
    default:
      break;
  }
}

void AppendField(std::string& out, CellKind kind, std::string_view text, bool is_null) {
  // NULL is handled before the kind, since the text of a NULL cell carries no value.
  if (is_null) {
    out += "{\"isNull\":true}";
    return;
  }
  switch (kind) {
    case CellKind::kLong:
      out += "{\"longValue\":";
      // Copied without quotes or a check, which works because PostgreSQL prints integers as plain
      // digits with an optional minus sign.
      out += text;
      out.push_back('}');
      return;
    case CellKind::kDouble:
      out += "{\"doubleValue\":";
      if (IsJsonNumber(text)) {
        out += text;
      } else {
        // NaN and the infinities have no JSON number form: the AWS JSON
        // protocol sends them as the strings "NaN", "Infinity" and
        // "-Infinity", which is how PostgreSQL prints them too.
        AppendJsonString(out, text, JsonEscape::kMinimal);
      }
      out.push_back('}');
      return;
    case CellKind::kBool:
      // PostgreSQL's text form of a boolean is "t" or "f"; whatever is not "t" is written as
      // false.
      out += text == "t" ? "{\"booleanValue\":true}" : "{\"booleanValue\":false}";
      return;
    case CellKind::kString:
      break;
  }
  // Numerics, dates and times also end up here, as the text PostgreSQL printed.
  out += "{\"stringValue\":";
  AppendJsonString(out, text, JsonEscape::kMinimal);
  out.push_back('}');
}

void AppendColumnMetadata(std::string& out, const ColumnInfo& col) {
  JsonWriter w;
  w.BeginObject();
  if (!col.column_default.empty())
    w.Key("columnDefault").String(col.column_default, JsonEscape::kMinimal);
  w.Key("isCaseSensitive").Bool(col.is_case_sensitive);
  w.Key("isCurrency").Bool(false);
  w.Key("isSigned").Bool(col.is_signed);
  // The label and the name further down are both filled from col.name.
  w.Key("label").String(col.name, JsonEscape::kMinimal);
  w.Key("length").Int(col.length);
  w.Key("name").String(col.name, JsonEscape::kMinimal);
  w.Key("nullable").Int(col.nullable);
  w.Key("precision").Int(col.precision);
  w.Key("scale").Int(col.scale);
  w.Key("schemaName").String(col.schema_name, JsonEscape::kMinimal);
  w.Key("tableName").String(col.table_name, JsonEscape::kMinimal);
  w.Key("typeName").String(col.type_name, JsonEscape::kMinimal);
  w.EndObject();
  out += w.str();
}

}  // namespace vt::emulator
