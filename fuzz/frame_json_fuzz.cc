// Feeds arbitrary bytes to the frame, frame-list and query-response JSON
// readers. They must fail cleanly or build frames that every encoder
// accepts, and frame JSON must be stable: what we write reads back to a
// frame that writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/panic.h"
#include "sdk/data/arrow/marshal_arrow.h"
#include "sdk/data/json/frame_json.h"
#include "sdk/data/json/response_json.h"

namespace {

void Fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n--- first:\n%s\n--- second:\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

void CheckFrame(const vt::data::Frame& frame) {
  auto arrow = vt::data::MarshalArrow(frame);
  if (!arrow.ok())
    Fail("a frame read from JSON does not encode as Arrow", arrow.error().Message(), "");
  auto json = vt::data::MarshalJSON(frame);
  if (!json.ok())
    Fail("a frame read from JSON does not encode as JSON", json.error().Message(), "");
  auto again = vt::data::UnmarshalFrameJSON(*json);
  if (!again.ok()) Fail("our own frame JSON does not read back", *json, again.error().Message());
  auto json2 = vt::data::MarshalJSON(**again);
  if (!json2.ok() || *json2 != *json) Fail("frame JSON is not stable", *json, json2.value_or(""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto frame = vt::data::UnmarshalFrameJSON(text); frame.ok()) CheckFrame(**frame);
  if (auto frames = vt::data::UnmarshalFramesJSON(text); frames.ok()) {
    for (const auto& f : *frames) {
      if (f) CheckFrame(*f);
    }
  }
  if (auto resp = vt::data::UnmarshalQueryDataResponseJSON(text); resp.ok()) {
    auto json = vt::data::MarshalJSON(*resp);
    if (!json.ok()) Fail("a response read from JSON does not encode", json.error().Message(), "");
    if (!vt::data::UnmarshalQueryDataResponseJSON(*json).ok())
      Fail("response JSON does not read back", *json, "");
  }
  return 0;
}
