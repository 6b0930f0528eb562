/*
 * Turns query responses into JSON text and back. Writing appends to one shared string: the encoder
 * for a whole answer walks the RefIDs and calls the encoder for one response, which hands its
 * frames to AppendFramesJSON. Reading mirrors this, from the parsed root down to each response and
 * each frame, and stops at the first member it does not know. Status rules apply on the writing
 * side alone, so a status outside 100 to 599 can be read and is settled when the response is next
 * encoded.
 */
#include "sdk/data/json/response_json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/error_source.h"
#include "core/format.h"
#include "sdk/data/json/frame_json.h"
#include "sdk/data/json/json_numbers.h"

namespace vt::data {
namespace {

bool ValidStatus(int s) { return s >= 100 && s <= 599; }

// The status written for a response, if any.
std::optional<int> StatusToWrite(const DataResponse& r) {
  if (ValidStatus(r.Status)) return r.Status;
  if (r.Error) return GuessErrorStatus(r.Error);
  // With an error already handled above, only 0 turns into 200; any other invalid status, such as
  // 700, yields no status member.
  if (r.Status == 0) return 200;
  return std::nullopt;
}

Error Unexpected(std::string_view key) {
  return Error::New("unexpected field: " + std::string(key));
}

}  // namespace

Error AppendDataResponseJSON(std::string& out, const DataResponse& r) {
  // The caller may already have text in the buffer, so its length on entry is the point a failure
  // rolls back to.
  const size_t start = out.size();
  out += '{';
  bool first = true;
  // Puts a comma before every member but the first. The argument is copied as it is, so it must
  // already hold its quotes and colon.
  auto key = [&](const char* k) {
    if (!first) out += ',';
    first = false;
    out += k;
  };
  if (r.Error) {
    key("\"error\":");
    AppendJsonString(out, r.Error.Message(), JsonEscape::kHtml);
    key("\"errorSource\":");
    // Written beside any error even when empty, so the two members appear together or not at all.
    AppendJsonString(out, r.ErrorSource, JsonEscape::kHtml);
  }
  if (std::optional<int> status = StatusToWrite(r)) {
    key("\"status\":");
    json_internal::AppendInt(out, *status);
  }
  if (!r.Frames.empty()) {
    key("\"frames\":");
    // By now the brace and earlier members are in the buffer, and perhaps part of the frames;
    // cutting back to the entry length removes them all.
    if (Error err = AppendFramesJSON(out, r.Frames)) {
      out.resize(start);
      return err;
    }
  }
  out += '}';
  return nullptr;
}

Result<std::string> MarshalJSON(const DataResponse& r) {
  std::string out;
  VT_RETURN_IF_ERROR(AppendDataResponseJSON(out, r));
  return out;
}

Result<std::string> MarshalJSON(const QueryDataResponse& r) {
  std::string out = "{\"results\":{";
  bool first = true;
  // std::map iterates in ascending byte order of the RefIDs.
  for (const auto& [ref_id, resp] : r.Responses) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, ref_id, JsonEscape::kHtml);
    out += ':';
    // The rollback inside the call stops just after this RefID's colon, so the text cannot be
    // continued after a failure; returning drops the local string whole.
    VT_RETURN_IF_ERROR(AppendDataResponseJSON(out, resp));
  }
  out += "}}";
  return out;
}

// Members may come in any order, and those left out keep the defaults of DataResponse.
Result<DataResponse> ReadDataResponseJSON(const JsonValue& v) {
  if (!v.IsObject()) return Errorf("data response is not an object but %s", v.TypeName());
  DataResponse r;
  for (const auto& [key, member] : v.Members()) {
    if (key == "error") {
      VT_ASSIGN_OR_RETURN(std::string_view text, member.GetString());
      r.Error = Error::New(std::string(text));
    } else if (key == "errorSource") {
      VT_ASSIGN_OR_RETURN(std::string_view source, member.GetString());
      r.ErrorSource = std::string(source);
    } else if (key == "status") {
      VT_ASSIGN_OR_RETURN(int64_t status, member.GetInt64());
      // Only the range of int is checked, before the narrowing cast below; 700 passes here.
      if (status < INT32_MIN || status > INT32_MAX) {
        return Errorf("status %d out of range", status);
      }
      r.Status = static_cast<int>(status);
    } else if (key == "frames") {
      if (member.IsNull()) continue;
      if (!member.IsArray()) return Error::New("frames is not an array");
      for (const JsonValue& f : member.Elements()) {
        // A null element becomes a null pointer, so the frames after it keep their positions.
        if (f.IsNull()) {
          r.Frames.push_back(nullptr);
          continue;
        }
        VT_ASSIGN_OR_RETURN(auto frame, ReadFrameJSON(f));
        r.Frames.push_back(std::move(frame));
      }
    } else {
      return Unexpected(key);
    }
  }
  return r;
}

Result<QueryDataResponse> UnmarshalQueryDataResponseJSON(std::string_view text) {
  VT_ASSIGN_OR_RETURN(JsonDocument doc, JsonDocument::Parse(text));
  const JsonValue root = doc.root();
  if (!root.IsObject()) return Errorf("query response is not an object but %s", root.TypeName());
  QueryDataResponse out;
  bool found = false;
  for (const auto& [key, results] : root.Members()) {
    if (key != "results") return Unexpected(key);
    // Even a null first "results" counts as found, because the flag is set before the null test.
    if (found) return Error::New("already found results");
    found = true;
    if (results.IsNull()) continue;
    if (!results.IsObject()) return Error::New("results is not an object");
    for (const auto& [ref_id, resp] : results.Members()) {
      VT_ASSIGN_OR_RETURN(DataResponse r, ReadDataResponseJSON(resp));
      // A RefID that occurs again replaces the earlier response as a whole; nothing is merged.
      out.Responses[std::string(ref_id)] = std::move(r);
    }
  }
  return out;
}

}  // namespace vt::data
