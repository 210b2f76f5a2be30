/*
 * Tests words against short fixed lists by exact, case-sensitive comparison, and texts against
 * five patterns through one shared search helper.
 */
#include "internal/protocol/vocabulary.h"

#include <algorithm>

#include <re2/re2.h>

namespace protocol {

namespace {

// Compiled once when the program starts.
const RE2 appPathPattern(R"(^[a-zA-Z0-9_@ .+()/:\\-]+$)");
const RE2 windowsDrivePattern(R"(^[a-zA-Z]:[\\/])");
const RE2 serviceUnitPattern(R"(^[a-zA-Z0-9_@.-]+\.service$)");
const RE2 userIDPattern(R"(^(0|[1-9][0-9]{0,9})$)");
// A label before a dot has 1 to 63 characters: one, up to 61 more and a closing one, so no hyphen
// stands at either end of it. At least one dot is needed.
const RE2 domainPattern(R"(^(?:\*\.)?(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z0-9-]{2,63}$)");

// The search looks anywhere in the text, so ^ and $ are what tie a pattern to all of it; the drive
// pattern has no $ and tests only the start.
bool Search(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

}  // namespace

int SeverityRank(std::string_view severity) {
  static constexpr std::array<std::string_view, 5> kOrder = {"info", "low", "medium", "high", "critical"};
  auto it = std::find(kOrder.begin(), kOrder.end(), severity);
  return it == kOrder.end() ? 0 : static_cast<int>(it - kOrder.begin());
}

bool IsWebCategory(std::string_view word) {
  return std::find(kWebCategories.begin(), kWebCategories.end(), word) != kWebCategories.end();
}

bool MatchesAppPath(std::string_view text) { return Search(appPathPattern, text); }
bool MatchesWindowsDrive(std::string_view text) { return Search(windowsDrivePattern, text); }
bool MatchesServiceUnit(std::string_view text) { return Search(serviceUnitPattern, text); }
bool MatchesUserID(std::string_view text) { return Search(userIDPattern, text); }
bool MatchesDomain(std::string_view text) { return Search(domainPattern, text); }

}  // namespace protocol
