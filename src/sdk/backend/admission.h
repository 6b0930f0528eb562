// Admission control and object conversion: request model and handlers.
// This plugin registers neither service; the types exist so that the
// handler union is complete.
#ifndef VT_SDK_BACKEND_ADMISSION_H_
#define VT_SDK_BACKEND_ADMISSION_H_

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/plugin_context.h"

namespace vt::backend {

struct GroupVersionKind {
  std::string Group, Version, Kind;
};

// kCreate is zero and also the default of AdmissionRequest::Operation, so a request whose
// operation was never set reads as a create.
enum class AdmissionOperation : int { kCreate = 0, kUpdate = 1, kDelete = 2 };

struct AdmissionRequest {
  // The type is written with its namespace because the member has the same name and hides it
  // inside the struct.
  backend::PluginContext PluginContext;
  AdmissionOperation Operation = AdmissionOperation::kCreate;
  GroupVersionKind Kind;
  // Holds raw bytes, which may include zeros: take the length from size(), not from a C string.
  std::string ObjectBytes;
  std::string OldObjectBytes;
};

struct StatusResult {
  std::string Status, Message, Reason;
  int32_t Code = 0;
};

// Denies by default: Allowed starts false, so a handler has to set it to let the object through.
// Result is optional and must be tested before it is read.
struct ValidationResponse {
  bool Allowed = false;
  std::optional<StatusResult> Result;
  std::vector<std::string> Warnings;
};

// Denies by default, as ValidationResponse does. An ObjectBytes left unset is just an empty
// string, so it cannot be told apart from one set to empty.
struct MutationResponse {
  bool Allowed = false;
  std::optional<StatusResult> Result;
  std::vector<std::string> Warnings;
  std::string ObjectBytes;
};

struct GroupVersion {
  std::string Group, Version;
};

struct RawObject {
  std::string Raw;
  std::string ContentType;
};

struct ConversionRequest {
  backend::PluginContext PluginContext;
  std::string UID;
  std::vector<RawObject> Objects;
  GroupVersion TargetVersion;
};

// Nothing in these types carries the UID over from the ConversionRequest; a handler fills it in
// itself.
struct ConversionResponse {
  std::string UID;
  std::optional<StatusResult> Result;
  std::vector<RawObject> Objects;
};

// A refusal is a successful result whose response has Allowed false, which keeps it distinct from
// the error side of vt::Result.
class AdmissionHandler {
 public:
  virtual ~AdmissionHandler() = default;
  virtual vt::Result<ValidationResponse> ValidateAdmission(const Context& ctx,
                                                           const AdmissionRequest& req) = 0;
  virtual vt::Result<MutationResponse> MutateAdmission(const Context& ctx,
                                                       const AdmissionRequest& req) = 0;
};

class ConversionHandler {
 public:
  virtual ~ConversionHandler() = default;
  virtual vt::Result<ConversionResponse> ConvertObjects(const Context& ctx,
                                                        const ConversionRequest& req) = 0;
};

}  // namespace vt::backend

#endif  // VT_SDK_BACKEND_ADMISSION_H_
