// Console addresses: the scheme, host and port of an address given to
// enrolment or configuration. Needs nothing of the agent besides.
#include "internal/agent/enroll.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace agent {
namespace {

// A letter first, then letters, digits, '+', '-' or '.'. The casts to unsigned char matter because
// the ctype functions are undefined for negative values.
bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

bool hasControlOrSpace(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

// The host of an authority ("user@host:port", "[v6]:port") without its
// port, and the port (0 when none is written).
std::optional<std::pair<std::string, int64_t>> hostOf(std::string_view authority) {
  // Must come before the search for a colon, as the user part may hold one: "a:b@host" leaves
  // "host". The last '@' counts.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  std::string_view host = authority;
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8443" gives host
  // "::1" and port "8443". Only a colon or nothing may follow the bracket.
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // Checked before from_chars, which would accept a minus sign. A number too large for int64_t is
  // refused below, and "host:" counts as no port.
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  int64_t number = 0;
  if (!port.empty()) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  }
  return std::pair(std::string(host), number);
}

}  // namespace

std::optional<serverAddress> parseServer(std::string_view url) {
  if (hasControlOrSpace(url)) return std::nullopt;
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || !validScheme(url.substr(0, colon))) return std::nullopt;
  serverAddress out;
  out.scheme = std::string(url.substr(0, colon));
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = url.substr(colon + 1);
  // Refuses "localhost:8080", whose "localhost" would otherwise pass as a scheme.
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // Cut at the path, query or fragment first, so that an '@' or ':' in those cannot be taken for
  // part of the authority.
  auto host = hostOf(rest.substr(0, rest.find_first_of("/?#")));
  if (!host || host->first.empty()) return std::nullopt;
  out.host = std::move(host->first);
  out.port = host->second;
  return out;
}

}  // namespace agent
