// Writes the Arrow interop fixtures: for each fixture frame, <name>.arrow
// (our encoding) and <name>.expect.json (what an Arrow reader must see in
// it: schema metadata, per field the name, Arrow type, nullability,
// metadata and values). The expectations are written from the frames'
// values and from the Arrow type table below, never from our encoder's
// output, so read_fixtures.js checks the encoder against an independent
// reader.
//
// Usage: write_fixtures <output directory>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "sdk/data/arrow/marshal_arrow.h"
#include "sdk/data/field_config.h"
#include "sdk/data/frame.h"

namespace vt::data {
namespace {

// JSON has no literal for these two, so WriteFloat spells them as strings in the expectation
// files.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The Arrow type a reader reports for each field type, as read_fixtures.js
// spells it.
const char* ExpectedArrowType(FieldType t) {
  // The switch sees the type without its nullability, so one case serves both variants: the i8 and
  // ni8 columns are both expected as Int8. Expectation reports nullability under a key of its own.
  switch (NonNullableType(t)) {
    case FieldType::kInt8:
      return "Int8";
    case FieldType::kInt16:
      return "Int16";
    case FieldType::kInt32:
      return "Int32";
    case FieldType::kInt64:
      return "Int64";
    case FieldType::kUint8:
      return "Uint8";
    case FieldType::kUint16:
      return "Uint16";
    case FieldType::kUint32:
      return "Uint32";
    case FieldType::kUint64:
      return "Uint64";
    case FieldType::kFloat32:
      return "Float32";
    case FieldType::kFloat64:
      return "Float64";
    case FieldType::kString:
      return "Utf8";
    case FieldType::kBool:
      return "Bool";
    case FieldType::kTime:
      return "Timestamp<NANOSECOND>";
    case FieldType::kJSON:
      return "Binary";
    // Enum and uint16 columns share one Arrow type; only the tstype metadata ("enum" against
    // "number") tells them apart.
    case FieldType::kEnum:
      return "Uint16";
    // A field type with no case here gets a spelling that is no Arrow type name, so it cannot pass
    // for a real one.
    default:
      return "?";
  }
}

// Gives the value expected under each field's "tstype" metadata key. Every type not listed falls
// to "number", so a new type that is not numeric needs its own case.
const char* ExpectedTsType(FieldType t) {
  switch (NonNullableType(t)) {
    case FieldType::kString:
      return "string";
    case FieldType::kBool:
      return "boolean";
    case FieldType::kTime:
      return "time";
    case FieldType::kJSON:
      return "other";
    case FieldType::kEnum:
      return "enum";
    default:
      return "number";
  }
}

// Writes two lower-case digits per byte, high half first, so '{' (0x7b) becomes "7b" and empty
// input gives an empty string. The loop variable must be unsigned: with a signed char, a byte such
// as 0xff would shift to a negative index into kDigits.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// NaN and the infinities must be caught before w.Double, since JSON numbers cannot express them.
void WriteFloat(JsonWriter& w, double d) {
  if (std::isnan(d)) {
    w.String("NaN");
  } else if (std::isinf(d)) {
    w.String(d > 0 ? "Infinity" : "-Infinity");
  } else {
    w.Double(d);
  }
}

// One element in the expectation form: 64-bit integers and instants as
// decimal strings (the reader gives BigInts), binary as hex, non-finite
// floats as strings.
template <class E>
void WriteElement(JsonWriter& w, const E& e) {
  // The exact matches for int64_t, uint64_t and bool must stay ahead of the is_integral branch,
  // which would accept all three. 64-bit values would then be written as JSON numbers, which
  // JavaScript rounds above 2^53.
  if constexpr (std::is_same_v<E, int64_t>) {
    w.String(std::to_string(e));
  } else if constexpr (std::is_same_v<E, uint64_t>) {
    w.String(std::to_string(e));
  } else if constexpr (std::is_same_v<E, bool>) {
    w.Bool(e);
  } else if constexpr (std::is_integral_v<E>) {
    w.Int(e);
  } else if constexpr (std::is_floating_point_v<E>) {
    // Widening a float is exact, so 0.1f is expected as the double nearest to what a Float32
    // column holds (about 0.100000001), not as 0.1.
    WriteFloat(w, static_cast<double>(e));
  } else if constexpr (std::is_same_v<E, std::string>) {
    w.String(e, JsonEscape::kMinimal);
  } else if constexpr (std::is_same_v<E, Time>) {
    // Only the instant is expected, not the zone: the time built from 1'000'000'001 ns with offset
    // 3600 is written as "1000000001".
    w.String(std::to_string(e.unix_nanos));
  } else if constexpr (std::is_same_v<E, JsonRawMessage>) {
    w.String(Hex(e.bytes));
  } else {
    // What remains is the enum index, written as its number and not its name. A new element type
    // without a value member fails to compile here instead of being written wrongly.
    w.Int(e.value);
  }
}

// VisitElementType turns the runtime field type into a C++ type: it calls the lambda with a tag
// whose type member is E, the element type without nullability. The lambda therefore has to
// compile for every element type, and WriteElement needs a branch for each.
void WriteValues(JsonWriter& w, const Field& f) {
  w.BeginArray();
  VisitElementType(f.Type(), [&](auto tag) {
    using E = typename decltype(tag)::type;
    for (size_t i = 0; i < f.Len(); ++i) {
      if (f.Nullable()) {
        std::optional<E> o = f.Typed<std::optional<E>>().Get(i);
        // Tests for presence, not for the value: a nullable double column of nullopt, NaN, 1e300,
        // nullopt gives null, "NaN", the number, null.
        if (o) {
          WriteElement(w, *o);
        } else {
          w.Null();
        }
      } else {
        WriteElement(w, f.Typed<E>().Get(i));
      }
    }
  });
  w.EndArray();
}

// Writes an array of [key, value] pairs instead of an object, so the order of the metadata entries
// is part of the expectation.
void WritePairs(JsonWriter& w, const std::vector<std::pair<std::string, std::string>>& kv) {
  w.BeginArray();
  for (const auto& [k, v] : kv) {
    w.BeginArray().String(k, JsonEscape::kMinimal).String(v, JsonEscape::kMinimal).EndArray();
  }
  w.EndArray();
}

// Builds the expectation from the frame alone. Metadata keys are added in alphabetical order, both
// for the schema (meta, name, refId) and for each field (config, labels, tstype); since WritePairs
// keeps that order, a new key has to go in at its sorted place.
std::string Expectation(const Frame& frame) {
  JsonWriter w;
  w.BeginObject();
  std::vector<std::pair<std::string, std::string>> schema_meta;
  // The meta entry appears only when the frame has one, while name and refId are written even when
  // empty.
  if (frame.meta) schema_meta.emplace_back("meta", ToJSON(*frame.meta));
  schema_meta.emplace_back("name", frame.name);
  schema_meta.emplace_back("refId", frame.ref_id);
  w.Key("schemaMetadata");
  WritePairs(w, schema_meta);
  size_t rows = frame.Rows();
  w.Key("numRows").Uint(rows);
  // A frame with rows is expected as a single record batch whatever its length, the 100,003 rows
  // of ManyRows included; a frame without rows has none.
  w.Key("numBatches").Int(rows > 0 ? 1 : 0);
  w.Key("fields").BeginArray();
  for (const auto& f : frame.fields) {
    w.BeginObject();
    w.Key("name").String(f->name, JsonEscape::kMinimal);
    w.Key("type").String(ExpectedArrowType(f->Type()));
    w.Key("nullable").Bool(f->Nullable());
    std::vector<std::pair<std::string, std::string>> meta;
    if (f->config) meta.emplace_back("config", ToJSON(*f->config));
    // Tests whether labels are set, not whether they hold anything, so an empty but present set
    // still gets an entry.
    if (f->labels) meta.emplace_back("labels", ToJSON(*f->labels));
    meta.emplace_back("tstype", ExpectedTsType(f->Type()));
    w.Key("metadata");
    WritePairs(w, meta);
    w.Key("values");
    WriteValues(w, *f);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// V decides nullability: std::optional<T> makes a nullable column. It must be spelled out when
// values is a braced list, which gives the compiler nothing to deduce from; ManyRows passes real
// vectors and can leave it off.
template <class V>
Field F(std::string name, std::vector<V> values, std::optional<Labels> labels = std::nullopt) {
  return NewField(std::move(name), std::move(labels), values);
}

// Every field type, plain and nullable, with nulls, extremes, NaN and
// infinities, instants with nanoseconds and zones, labels and configs.
std::shared_ptr<Frame> AllTypes() {
  using std::nullopt;
  auto f = std::make_shared<Frame>("all types");
  f->ref_id = "A";
  auto meta = std::make_shared<FrameMeta>();
  meta->type = "timeseries-wide";
  meta->type_version = {0, 1};
  meta->custom = R"({"rows":4,"nested":{"list":[1,"two",null]},"html":"<b>&"})";
  meta->notices.push_back(
      Notice{NoticeSeverity::kWarning, "Data truncated <100>", "", InspectType::kData});
  meta->notices.push_back(
      Notice{NoticeSeverity::kInfo, "ok", "https://example.com/?a=1&b=2", InspectType::kNone});
  meta->executed_query_string = "SELECT * FROM t WHERE a < 5";
  f->meta = meta;

  // Each column in this frame holds four values, because the expectation has one row count for the
  // whole frame. This one has an empty label set and the next has none, which are different cases.
  f->AddField(F<int8_t>("i8", {INT8_MIN, -1, 0, INT8_MAX}, Labels{}));
  f->AddField(F<std::optional<int8_t>>("ni8", {1, nullopt, -2, nullopt}));
  f->AddField(
      F<int16_t>("i16", {INT16_MIN, -1, 0, INT16_MAX}, Labels{{"host", "a"}, {"dc", "eu"}}));
  f->AddField(F<std::optional<int16_t>>("ni16", {nullopt, 300, nullopt, -300}));
  f->AddField(F<int32_t>("i32", {INT32_MIN, -1, 0, INT32_MAX}));
  f->AddField(F<std::optional<int32_t>>("ni32", {7, nullopt, nullopt, 8}));
  // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold; a reader going
  // through a double would show ...992.
  f->AddField(F<int64_t>("i64", {INT64_MIN, -1, 9007199254740993, INT64_MAX}));
  f->AddField(F<std::optional<int64_t>>("ni64", {nullopt, INT64_MIN, nullopt, 42}));
  // In the unsigned columns the third value sets only the top bit of its width. Read as signed it
  // would turn negative, 128 becoming -128.
  f->AddField(F<uint8_t>("u8", {0, 1, 128, UINT8_MAX}));
  f->AddField(F<std::optional<uint8_t>>("nu8", {nullopt, nullopt, nullopt, 5}));
  f->AddField(F<uint16_t>("u16", {0, 1, 32768, UINT16_MAX}));
  f->AddField(F<std::optional<uint16_t>>("nu16", {1, nullopt, 2, nullopt}));
  f->AddField(F<uint32_t>("u32", {0, 1, 2147483648u, UINT32_MAX}));
  f->AddField(F<std::optional<uint32_t>>("nu32", {nullopt, 3, nullopt, UINT32_MAX}));
  f->AddField(F<uint64_t>("u64", {0, 1, 9223372036854775808ull, UINT64_MAX}));
  f->AddField(F<std::optional<uint64_t>>("nu64", {UINT64_MAX, nullopt, 0, nullopt}));
  f->AddField(F<float>("f32", {1.5f, static_cast<float>(kNaN), static_cast<float>(kInf),
                               -static_cast<float>(kInf)}));
  f->AddField(F<std::optional<float>>(
      "nf32", {0.1f, nullopt, -3.25e-20f, std::numeric_limits<float>::max()}));
  // The field is kept in a local so that its config can be set before it is moved into the frame.
  Field f64 = F<double>("f64", {kNaN, kInf, -kInf, -0.1});
  FieldConfig cfg;
  cfg.display_name = "Value <ms>";
  cfg.unit = "ms";
  cfg.SetDecimals(2).SetMin(0).SetMax(100);
  f64.SetConfig(cfg);
  f->AddField(std::move(f64));
  f->AddField(F<std::optional<double>>("nf64", {nullopt, kNaN, 1e300, nullopt}, Labels{}));
  f->AddField(F<std::string>("str", {"", "plain", "üñí©ødé ✓ 😀", "<tag> & \"quote\"\n"}));
  // A null next to an empty string: the two must stay distinct.
  f->AddField(F<std::optional<std::string>>("nstr", {nullopt, "", "x", nullopt}));
  f->AddField(F<bool>("b", {true, false, false, true}));
  f->AddField(F<std::optional<bool>>("nb", {nullopt, true, false, nullopt}));
  // The offsets are in seconds, the third being -19,800 or -5:30. The last instant lies before
  // 1970 and has a fraction of a second, so it tests negative nanoseconds.
  f->AddField(F<Time>("t", {Time::FromUnixNanos(0), Time::FromUnixNanos(1'000'000'001, 3600),
                            Time::FromUnixNanos(1'700'000'000'123'456'789, -5 * 3600 - 1800),
                            Time::FromUnixNanos(-1'500'000'001, 0)}));
  f->AddField(F<std::optional<Time>>(
      "nt", {nullopt, Time::FromUnixNanos(999, 7200), nullopt, Time::FromUnixNanos(INT64_MAX)}));
  // These values travel as plain bytes, so an empty one and one that is not JSON are both legal.
  // "not json" is expected as 6e6f74206a736f6e.
  f->AddField(F<JsonRawMessage>("j", {JsonRawMessage{R"({"a":1})"}, JsonRawMessage{},
                                      JsonRawMessage{"[1,2,3]"}, JsonRawMessage{"not json"}}));
  // The JSON text null is a present value of four bytes (6e756c6c), unlike the null slots around
  // it.
  f->AddField(F<std::optional<JsonRawMessage>>(
      "nj", {nullopt, JsonRawMessage{"null"}, JsonRawMessage{}, nullopt}));
  // Index 65535 is the largest that fits in 16 bits and has no name in the config below; the
  // expectation carries it as a number all the same.
  Field en = F<EnumItemIndex>(
      "e", {EnumItemIndex{0}, EnumItemIndex{1}, EnumItemIndex{2}, EnumItemIndex{65535}});
  FieldConfig ecfg;
  // type_config has to be filled before the next line can reach through it.
  ecfg.type_config = FieldTypeConfig{};
  ecfg.type_config->enum_config = EnumFieldConfig{{"zero", "one", "two"}, {}, {}, {}};
  en.SetConfig(ecfg);
  f->AddField(std::move(en));
  f->AddField(F<std::optional<EnumItemIndex>>(
      "ne", {nullopt, EnumItemIndex{3}, nullopt, EnumItemIndex{0}}));
  return f;
}

// Without rows the expectation still lists every field with its type and metadata, but with empty
// values and no batch.
std::shared_ptr<Frame> ZeroRows() {
  auto f = std::make_shared<Frame>("empty");
  f->ref_id = "B";
  f->AddField(F<Time>("time", {}));
  f->AddField(F<std::optional<double>>("value", {}, Labels{{"k", "v"}}));
  f->AddField(F<std::optional<std::string>>("s", {}));
  f->AddField(F<JsonRawMessage>("j", {}));
  return f;
}

// With no columns, only the schema metadata is left to carry the query text and the refId.
std::shared_ptr<Frame> ZeroFields() {
  auto f = std::make_shared<Frame>("");
  f->ref_id = "C";
  auto meta = std::make_shared<FrameMeta>();
  meta->executed_query_string = "SELECT 1";
  f->meta = meta;
  return f;
}

// Unnamed frame, empty and repeated field names.
std::shared_ptr<Frame> Unnamed() {
  auto f = std::make_shared<Frame>();
  f->AddField(F<int32_t>("", {1}));
  // The repeated name has two different types, so a reader that looks fields up by name would mix
  // them up.
  f->AddField(F<int32_t>("dup", {2}));
  f->AddField(F<std::optional<bool>>("dup", {std::nullopt}));
  return f;
}

// The row count is not a multiple of eight (100,003 = 8 * 12,500 + 3), so the bit-packed validity
// and bool data end in the middle of a byte.
std::shared_ptr<Frame> ManyRows() {
  const size_t n = 100'003;
  std::vector<Time> t(n);
  std::vector<int64_t> i64(n);
  std::vector<std::optional<double>> v(n);
  std::vector<std::string> s(n);
  std::vector<std::optional<bool>> b(n);
  std::vector<std::optional<JsonRawMessage>> j(n);
  for (size_t i = 0; i < n; ++i) {
    // Steps of one second and 7 ns keep the low digits changing: row 1 is 1600000001000000007.
    t[i] = Time::FromUnixNanos(1'600'000'000'000'000'000 + static_cast<int64_t>(i) * 1'000'000'007);
    // Runs from -5,000,000,000 up to 5,000,400,004 and changes sign after row 70,710, so it needs
    // more than 32 bits at both ends.
    i64[i] = static_cast<int64_t>(i * i) - 5'000'000'000;
    // Rows 3, 10, 17 and so on stay null. Division by 8 is exact in binary, so row 1 is 0.125
    // without rounding.
    if (i % 7 != 3) v[i] = static_cast<double>(i) / 8;
    // Zero to ten dots vary the string lengths; row 12 is "row 12." with one dot.
    s[i] = "row " + std::to_string(i) + std::string(i % 11, '.');
    // Multiples of 5 stay null even when 3 divides them too: row 0 is null, row 1 false, row 3
    // true.
    if (i % 5 != 0) b[i] = (i % 3 == 0);
    if (i % 2 == 0) j[i] = JsonRawMessage{"[" + std::to_string(i) + "]"};
  }
  return NewFrame("many", F("time", t), F("i64", i64), F("value", v, Labels{{"series", "a"}}),
                  F("s", s), F("b", b), F("j", j));
}

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  struct Fixture {
    const char* name;
    std::shared_ptr<Frame> frame;
  };
  const Fixture fixtures[] = {
      {"all_types", AllTypes()}, {"zero_rows", ZeroRows()}, {"zero_fields", ZeroFields()},
      {"unnamed", Unnamed()},    {"many_rows", ManyRows()},
  };
  for (const Fixture& fx : fixtures) {
    // The first frame that fails to encode ends the run with status 1; files of earlier fixtures
    // stay on disk.
    auto bytes = MarshalArrow(*fx.frame);
    if (!bytes.ok()) {
      std::fprintf(stderr, "%s: %s\n", fx.name, bytes.error().Message().c_str());
      return 1;
    }
    // The directory must already exist, as the stream does not create it. The temporary stream is
    // closed at the end of the statement, which flushes the file.
    std::ofstream(dir + "/" + fx.name + ".arrow", std::ios::binary) << *bytes;
    std::ofstream(dir + "/" + fx.name + ".expect.json", std::ios::binary) << Expectation(*fx.frame);
  }
  return 0;
}

}  // namespace
}  // namespace vt::data

int main(int argc, char** argv) { return vt::data::Main(argc, argv); }
