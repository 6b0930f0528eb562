// STS client over the query protocol.
#include <pugixml.hpp>

#include "aws/protocol/transport.h"
#include "aws/services/clients.h"
#include "core/format.h"
#include "core/time.h"

namespace vt::aws {

namespace {

// Obtains temporary credentials and the caller's identity from STS by sending form parameters and
// reading XML answers. Both AssumeRole calls gather their parameters, send them through the
// Transport and hand the body to ParseAssumed, which rejects incomplete or expired credentials
// before a provider can use them. GetCallerIdentity reads its own, simpler answer. The clock comes
// from the Config when one is set there, so expiry is judged by the same time source the caller
// chose.
const ServiceProtocol kSTS{{"STS", "sts", "sts", "STS"}, Protocol::kQuery, "", "2011-06-15"};

// Reads <Credentials> of an AssumeRole* answer.
Result<sts::AssumedCredentials> ParseAssumed(std::string_view op, const std::string& body,
                                             const char* response, const char* result_name,
                                             SystemTime now) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) {
    return Errorf("STS %s: malformed answer: not XML", op);
  }
  // pugixml lets child() be called on a missing node and returns another missing node. The single
  // test of c therefore covers a wrong root, a missing result and missing Credentials alike.
  pugi::xml_node result = doc.child(response).child(result_name);
  pugi::xml_node c = result.child("Credentials");
  if (!c) return Errorf("STS %s: malformed answer: no Credentials", op);
  sts::AssumedCredentials out;
  // Missing elements read as empty text here, not as null. The loop further down turns an empty
  // key, secret or token into an error.
  out.value.keys.access_key_id = c.child("AccessKeyId").text().get();
  out.value.keys.secret_access_key = c.child("SecretAccessKey").text().get();
  out.value.keys.session_token = c.child("SessionToken").text().get();
  out.value.source =
      std::string(op) == "AssumeRole" ? "AssumeRoleProvider" : "WebIdentityCredentials";
  // Not among the required members: without an AssumedRoleUser the ARN is left empty and the call
  // still succeeds.
  out.AssumedRoleArn = result.child("AssumedRoleUser").child("Arn").text().get();
  std::string_view exp = c.child("Expiration").text().get();
  // Pairs each element name with a pointer to the field it filled, so the error can name the first
  // empty one without printing any value.
  for (auto [name, value] : {std::pair{"AccessKeyId", &out.value.keys.access_key_id},
                             std::pair{"SecretAccessKey", &out.value.keys.secret_access_key},
                             std::pair{"SessionToken", &out.value.keys.session_token}}) {
    if (value->empty()) return Errorf("STS %s: malformed answer: no %s", op, name);
  }
  Result<Time> t = ParseRFC3339(exp);
  if (!t.ok()) return Errorf("STS %s: malformed answer: bad Expiration %s", op, Quote(exp));
  // Converts nanoseconds to the tick of the system clock, dropping any remainder: with microsecond
  // ticks, 1,500 ns becomes 1 microsecond.
  out.value.expires = SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(t->unix_nanos)));
  // Credentials that expire exactly now count as expired. The callers read the clock after the
  // answer has arrived, so time spent on the request is taken into account.
  if (*out.value.expires <= now) {
    return Errorf("STS %s: the answer's credentials expired already (at %s)", op, exp);
  }
  return out;
}

class STSClient final : public sts::Client {
 public:
  explicit STSClient(const Config& cfg) : t_(cfg, kSTS), now_(cfg.Now) {}

  Result<sts::AssumedCredentials> AssumeRole(const Context& ctx,
                                             const sts::AssumeRoleInput& in) override {
    std::vector<std::pair<std::string, std::string>> p;
    // An unset duration is not sent, which leaves the session length to the service.
    if (in.DurationSeconds) p.emplace_back("DurationSeconds", std::to_string(*in.DurationSeconds));
    if (in.ExternalId) p.emplace_back("ExternalId", *in.ExternalId);
    p.emplace_back("RoleArn", in.RoleArn);
    p.emplace_back("RoleSessionName", in.RoleSessionName);
    VT_ASSIGN_OR_RETURN(RawResponse r, t_.CallQuery(ctx, "AssumeRole", p));
    return ParseAssumed("AssumeRole", r.body, "AssumeRoleResponse", "AssumeRoleResult", Now());
  }

  Result<sts::AssumedCredentials> AssumeRoleWithWebIdentity(
      const Context& ctx, const sts::AssumeRoleWithWebIdentityInput& in) override {
    std::vector<std::pair<std::string, std::string>> p;
    if (in.DurationSeconds) p.emplace_back("DurationSeconds", std::to_string(*in.DurationSeconds));
    p.emplace_back("RoleArn", in.RoleArn);
    p.emplace_back("RoleSessionName", in.RoleSessionName);
    p.emplace_back("WebIdentityToken", in.WebIdentityToken);
    // The final false is what makes this call unsigned; the other two methods leave that argument
    // at its default.
    VT_ASSIGN_OR_RETURN(RawResponse r, t_.CallQuery(ctx, "AssumeRoleWithWebIdentity", p, false));
    return ParseAssumed("AssumeRoleWithWebIdentity", r.body, "AssumeRoleWithWebIdentityResponse",
                        "AssumeRoleWithWebIdentityResult", Now());
  }

  Result<sts::CallerIdentity> GetCallerIdentity(const Context& ctx) override {
    VT_ASSIGN_OR_RETURN(RawResponse r, t_.CallQuery(ctx, "GetCallerIdentity", {}));
    pugi::xml_document doc;
    if (!doc.load_buffer(r.body.data(), r.body.size())) {
      return Error::New("STS GetCallerIdentity: malformed answer: not XML");
    }
    pugi::xml_node res = doc.child("GetCallerIdentityResponse").child("GetCallerIdentityResult");
    if (!res) return Error::New("STS GetCallerIdentity: malformed answer: no result");
    // Only a missing result element is an error. A missing Account, Arn or UserId comes back as an
    // empty string.
    return sts::CallerIdentity{res.child("Account").text().get(), res.child("Arn").text().get(),
                               res.child("UserId").text().get()};
  }

 private:
  // Calling an empty std::function throws, so the test is needed before the system clock can serve
  // as fallback.
  SystemTime Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }
  Transport t_;
  std::function<SystemTime()> now_;
};

}  // namespace

std::shared_ptr<sts::Client> NewSTSClient(const Config& cfg) {
  return std::make_shared<STSClient>(cfg);
}

}  // namespace vt::aws
