// The fixed words and patterns of the control-plane records.
#pragma once

#include <array>
#include <string_view>

namespace protocol {

// "info" 0, "low" 1, "medium" 2, "high" 3, "critical" 4; any other word 0.
int SeverityRank(std::string_view severity);

// In this order; also the most categories a local policy may name.
inline constexpr std::array<std::string_view, 10> kWebCategories = {
    "phishing", "malware", "ransomware", "c2", "scam", "ads", "tracking", "adult", "gambling", "custom"};
bool IsWebCategory(std::string_view word);

// Whole-text tests of the five fixed patterns.
bool MatchesAppPath(std::string_view text);       // characters allowed in a firewall rule's App
bool MatchesWindowsDrive(std::string_view text);  // a letter, a colon, then a slash or backslash
bool MatchesServiceUnit(std::string_view text);   // a service unit name
bool MatchesUserID(std::string_view text);        // decimal, no leading zeros, at most ten digits
bool MatchesDomain(std::string_view text);        // lower-case domain, optionally "*." first

}  // namespace protocol
