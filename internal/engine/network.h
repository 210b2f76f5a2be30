// Network indicators in a text: URLs, domain names and IPv4 addresses, found
// by hand-written scanners with fixed rules and caps, so that the result is
// the same everywhere and bounded on hostile input.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct networkIndicators {
  std::vector<std::string> urls;
  std::vector<std::string> domains;  // lower case; hosts of the URLs first
  std::vector<std::string> ips;
};

// The three lists, each in order of discovery, without duplicates and with at
// most limit elements.
networkIndicators extractNetwork(std::string_view text, size_t limit);

// Called with each candidate in order; returns whether the scan goes on.
using candidateVisitor = std::function<bool(std::string_view)>;

void scanURLs(std::string_view text, const candidateVisitor& visit);
void scanDomains(std::string_view text, const candidateVisitor& visit);
void scanIPv4(std::string_view text, const candidateVisitor& visit);

// The URL without trailing punctuation, cut to 2048 UTF-16 units.
std::string trimURL(std::string_view url);
// The host of a URL in lower case, without user information and port; none
// when the host is malformed.
std::optional<std::string> urlHostname(std::string_view url);

// End of the DNS label at i (the position of the dot that follows it), or -1.
int64_t labelEnd(std::string_view text, int64_t i);
// End of a top-level label of 2 to 24 letters at i, or -1.
int64_t tldEnd(std::string_view text, int64_t i);
// Possible ends of a decimal octet (0..255) at i, longest first; returns how many were written.
int octets(std::string_view text, int64_t i, int64_t ends[3]);
// End of an address whose next octet starts at i and is followed by `remaining` more, or -1.
int64_t ipv4Tail(std::string_view text, int64_t i, int remaining);

}  // namespace engine
