/*
 * Tests the plugin handshake: the choice of protocol version, the exact text of the handshake
 * line, and the encoding of the certificate it carries.
 */
#include "sdk/backend/grpcplugin/handshake.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "sdk/backend/grpcplugin/tls.h"

namespace vt::grpcplugin {
namespace {

TEST(HandshakeTest, VersionChoice) {
  struct Case {
    const char* offered;
    int want;
    std::vector<std::string> invalid;
  };
  // With 2 as the sole supported version, the result is 2 even when nothing offered matches.
  // Entries that are not numbers are reported in order, while "+2" counts as a number and an empty
  // offer reports nothing.
  for (const Case& c : {Case{"1,x,3", 2, {"x"}}, Case{"2", 2, {}}, Case{"", 2, {}},
                        Case{"1,2,3", 2, {}}, Case{"+2", 2, {}}, Case{"1,+x,-", 2, {"+x", "-"}}}) {
    std::vector<std::string> invalid;
    EXPECT_EQ(NegotiateVersion(c.offered, {2}, &invalid), c.want) << c.offered;
    EXPECT_EQ(invalid, c.invalid) << c.offered;
  }
  EXPECT_EQ(NegotiateVersion("3,1", {1, 2, 3}, nullptr), 1);
}

TEST(HandshakeTest, LineFormat) {
  HandshakeLine h;
  h.network = "unix";
  h.address = "/tmp/plugin1";
  // The certificate field is present even when empty, hence the trailing '|'; the multiplex field
  // appears only when set.
  EXPECT_EQ(FormatHandshakeLine(h), "1|2|unix|/tmp/plugin1|grpc|\n");
  h.server_cert = "MIIB";
  h.multiplex_suffix = true;
  EXPECT_EQ(FormatHandshakeLine(h), "1|2|unix|/tmp/plugin1|grpc|MIIB|true\n");
}

TEST(TLSTest, GeneratedCertificateRoundTripsThroughTheHandshakeEncoding) {
  auto cert = GenerateCert();
  ASSERT_TRUE(cert.ok());
  EXPECT_TRUE(ParsesAsCertificates(cert->cert_pem));
  // Encoded without padding, so the decoder must accept input that lacks '='.
  std::string b64 = Base64Encode(cert->cert_der, false);
  EXPECT_EQ(b64.find('='), std::string::npos);
  auto der = Base64Decode(b64);
  ASSERT_TRUE(der.ok());
  EXPECT_EQ(*der, cert->cert_der);
  EXPECT_EQ(DerToPem(*der), cert->cert_pem);
  EXPECT_FALSE(ParsesAsCertificates("not a certificate"));
}

}  // namespace
}  // namespace vt::grpcplugin
