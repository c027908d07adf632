/*
 * Splits "host:port" texts, checks port numbers and tells loopback hosts apart. splitHostPort cuts
 * at the last colon; for a bracketed host it requires the ']' to sit right before that colon, then
 * refuses stray brackets anywhere else. The port text is returned unchecked, for parsePort to
 * judge.
 */
#include "base/host_port.h"

#include "base/ascii.h"
#include "base/ip_address.h"
#include "base/strings.h"

namespace ostrel::base {
namespace {

// An empty text gives only the reason, for example "missing port in address", without the "address
// : " prefix.
base::Error addressError(std::string_view hostport, std::string_view reason) {
  if (hostport.empty()) return base::Error(std::string(reason));
  return base::Error("address " + std::string(hostport) + ": " + std::string(reason));
}

}  // namespace

base::Result<HostPort> splitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return base::fail(addressError(hostport, kMissingPort));

  std::string_view host;
  // For an unbracketed host both searches start at 0, so any bracket is stray; in "[::1]:80" a '['
  // is allowed only at 0 and a ']' only at 4.
  size_t openFrom = 0;   // where a '[' would be out of place
  size_t closeFrom = 0;  // where a ']' would be out of place
  // Indexing the first byte is fine here, because a colon was found, so the text is not empty.
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return base::fail(addressError(hostport, "missing ']' in address"));
    // "[::1]" ends at its bracket, with no colon after it.
    if (end + 1 == hostport.size()) return base::fail(addressError(hostport, kMissingPort));
    if (end + 1 != colon) {
      // Either no colon follows the ']', or one does that is not the last.
      return base::fail(addressError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = hostport.substr(0, colon);
    // "::1:80" splits into host "::1", which holds colons without brackets and is refused.
    if (host.find(':') != std::string_view::npos) return base::fail(addressError(hostport, kTooManyColons));
  }
  if (hostport.find('[', openFrom) != std::string_view::npos) {
    return base::fail(addressError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', closeFrom) != std::string_view::npos) {
    return base::fail(addressError(hostport, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::optional<uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // The check after each digit keeps value at most 655359, so the uint32 never overflows;
    // "65536" fails at its last digit, while "00080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

bool isLoopbackHost(std::string_view host) {
  return base::equalFoldAscii(host, "localhost") || base::isLoopbackAddress(host);
}

}  // namespace ostrel::base
