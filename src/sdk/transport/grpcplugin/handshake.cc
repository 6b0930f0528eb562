/*
 * Implements the start-up exchange with the host: the environment cookie check, the version choice
 * and the line announcing the server's address.
 */
#include "sdk/transport/grpcplugin/handshake.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/format.h"
#include "core/text.h"

namespace vt::grpcplugin {

bool CookieMatches() {
  // getenv needs a null-terminated name, which a string_view does not promise.
  const char* v = std::getenv(std::string(kMagicCookieKey).c_str());
  return v != nullptr && std::string_view(v) == kMagicCookieValue;
}

void CheckCookieOrExit() {
  if (CookieMatches()) return;
  std::string_view text = kCookieRefusal;
  while (!text.empty()) {
    // A write may take only part of the text, so the loop sends the remainder and gives up on an
    // error.
    ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) break;
    text.remove_prefix(static_cast<size_t>(n));
  }
  std::_Exit(1);
}

// With "1,x,3" offered and ours {3, 1}, "x" is reported and 1 is chosen; with "5" offered, the
// result is 3.
int NegotiateVersion(std::string_view offered, std::vector<int> ours,
                     std::vector<std::string>* invalid) {
  std::vector<int> theirs;
  if (!offered.empty()) {
    for (const std::string& entry : Split(offered, ",")) {
      int v = 0;
      // Decimal with an optional sign, as integer parsing accepts it.
      std::string_view digits = entry;
      // from_chars accepts a minus sign but not a plus.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // The whole entry must parse, so "2x" and out-of-range numbers are rejected.
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
        if (invalid) invalid->push_back(entry);
        continue;
      }
      theirs.push_back(v);
    }
  }
  std::sort(ours.begin(), ours.end());
  for (int v : ours) {
    if (std::find(theirs.begin(), theirs.end(), v) != theirs.end()) return v;
  }
  return ours.back();
}

std::string FormatHandshakeLine(const HandshakeLine& h) {
  std::string line = Sprintf("%d|%d|%s|%s|%s|%s", kCoreProtocolVersion, h.app_protocol_version,
                             h.network, h.address, h.protocol, h.server_cert);
  // When unset, the field is left out entirely rather than written as false.
  if (h.multiplex_suffix) line += Sprintf("|%v", true);
  line += '\n';
  return line;
}

bool ParseBoolEnv(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

}  // namespace vt::grpcplugin
