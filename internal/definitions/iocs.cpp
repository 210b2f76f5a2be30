// iocs.json: read strictly, every value put in its normal form.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/definitions/definitions.h"
#include "internal/protocol/ip_text.h"

namespace definitions {
namespace {

// Inclusive: a URL of exactly 2048 bytes is accepted.
constexpr size_t kMaxURLBytes = 2048;

// Upper-case digits are accepted here and lowered, whereas a manifest's own sha256 must already be
// in lower case.
std::optional<std::string> normalSHA256(std::string_view value) {
  std::string hash = base::ToLowerASCII(value);
  bool ok = hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            });
  return ok ? std::optional(hash) : std::nullopt;
}

// One to 63 letters, digits and inner hyphens.
bool validLabel(std::string_view label) {
  // Tests lower case only, so the label must be lowered first, as normalDomain does.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (label.empty() || label.size() > 63 || !alnum(label.front()) || !alnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [&](char c) { return alnum(c) || c == '-'; });
}

// At least two labels, lower case, without the one trailing dot.
std::optional<std::string> normalDomain(std::string_view value) {
  // Removes a single dot: "a.b." becomes "a.b", while "a.b.." keeps an empty last label and is
  // refused.
  if (!value.empty() && value.back() == '.') value.remove_suffix(1);
  std::string domain = base::ToLowerASCII(value);
  // The labels are views into domain, which must stay unchanged while they are in use.
  std::vector<std::string_view> labels = base::Split(domain, '.');
  if (labels.size() < 2 || !std::all_of(labels.begin(), labels.end(), validLabel)) return std::nullopt;
  return domain;
}

// Refuses the all-zero address and the private, loopback and link-local ranges.
bool refusedIPv4(const in_addr& address) {
  const uint32_t a = ntohl(address.s_addr);
  // Compares the leading bits in host byte order; bits must lie between 1 and 32, as a shift by 32
  // is undefined. For the 12-bit range, 0xAC1F0001 shifted right by 20 gives 0xAC1, equal to the
  // network, so it is refused; 0xAC200001 gives 0xAC2 and passes.
  auto in = [&](uint32_t network, int bits) { return (a >> (32 - bits)) == (network >> (32 - bits)); };
  return a == 0 || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x7F000000, 8) ||
         in(0xA9FE0000, 16);
}

bool refusedIPv6(const in6_addr& address) {
  const uint8_t* b = address.s6_addr;
  static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
  static const in6_addr unspecified = IN6ADDR_ANY_INIT;
  // The mask 0xFE takes first bytes FC and FD together, the unique local range. The mask 0xC0
  // takes second bytes 80 to BF after FE, the link-local range.
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||
         std::memcmp(b, loopback.s6_addr, 16) == 0 || std::memcmp(b, unspecified.s6_addr, 16) == 0;
}

std::string textOf(int family, const void* address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, address, text, sizeof text);
  return text;
}

// A public address in its canonical text; an IPv4-mapped IPv6 address is
// tested and kept as the IPv4 address it carries.
std::optional<std::string> normalIP(std::string_view value) {
  // inet_pton needs a terminating zero, which a string_view does not promise.
  const std::string text(value);
  switch (protocol::AddressFamilyOf(value)) {
    case AF_INET: {
      in_addr v4{};
      if (::inet_pton(AF_INET, text.c_str(), &v4) != 1 || refusedIPv4(v4)) return std::nullopt;
      return textOf(AF_INET, &v4);
    }
    case AF_INET6: {
      in6_addr v6{};
      if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
      // This must come before refusedIPv6, which knows nothing of mapped addresses and would let a
      // private IPv4 address through in that form. The IPv4 part is the last four of the sixteen
      // bytes.
      if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        in_addr v4{};
        std::memcpy(&v4, v6.s6_addr + 12, 4);
        if (refusedIPv4(v4)) return std::nullopt;
        return textOf(AF_INET, &v4);
      }
      if (refusedIPv6(v6)) return std::nullopt;
      return textOf(AF_INET6, &v6);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> normalURL(std::string_view value) {
  // The schemes are matched in lower case only, and the text is kept as it is: nothing after the
  // prefix is parsed or lowered.
  bool web = value.starts_with("http://") || value.starts_with("https://");
  if (!web || value.size() > kMaxURLBytes) return std::nullopt;
  return std::string(value);
}

// Puts every value of list in its normal form; the first that has none fails.
base::Status normalise(std::vector<Indicator>& list, std::optional<std::string> (*normal)(std::string_view),
                       std::string_view message) {
  // Works in place, so after a failure the earlier values are already rewritten. parseIOCs then
  // drops the whole object, and no half-converted list gets out.
  for (Indicator& indicator : list) {
    auto value = normal(indicator.Value);
    if (!value) return base::Fail(std::string(message) + base::Quote(indicator.Value));
    indicator.Value = std::move(*value);
  }
  return {};
}

}  // namespace

base::Result<IOCs> parseIOCs(std::string_view bytes) {
  IOCs iocs;
  if (auto st = base::json::Unmarshal(bytes, iocs, {.strict = true}); !st) {
    return base::Fail(base::Error::Wrap("iocs.json inválido", st.error()));
  }
  if (iocs.Schema != 1) return base::Fail("iocs.json: schema no soportado");
  // The braced list runs all four calls, left to right, before the loop looks at the first result.
  // With several bad lists the error reported is the first in this order: hashes, domains, IPs,
  // URLs.
  for (auto st : {normalise(iocs.SHA256, normalSHA256, "iocs.json: sha256 inválido: "),
                  normalise(iocs.Domains, normalDomain, "iocs.json: dominio inválido: "),
                  normalise(iocs.IPs, normalIP, "iocs.json: IP inválida o interna: "),
                  normalise(iocs.URLs, normalURL, "iocs.json: URL inválida: ")}) {
    if (!st) return base::Fail(st.error());
  }
  return iocs;
}

}  // namespace definitions
