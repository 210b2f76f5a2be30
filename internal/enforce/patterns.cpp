/*
 * Anchored patterns check whole values; unanchored ones pull digits out of tool output.
 */
#include "internal/enforce/patterns.h"

namespace enforce {

const RE2& unitPathPattern() {
  static const RE2 pattern(R"(^/[a-zA-Z0-9_.@/-]+$)");
  return pattern;
}

const RE2& profileNamePattern() {
  static const RE2 pattern(R"(^(Domain|Private|Public)$)");
  return pattern;
}

// Needs a dot and lower case: "ads.example" matches, "localhost" and "Ads.example" do not.
const RE2& hostsDomainPattern() {
  static const RE2 pattern(R"(^([a-z0-9-]{1,63}\.)+[a-z]{2,63}$)");
  return pattern;
}

const RE2& pfTokenPattern() {
  static const RE2 pattern(R"(Token\s*:\s*(\d+))");
  return pattern;
}

const RE2& macStatePattern() {
  static const RE2 pattern(R"(\(State = (\d)\))");
  return pattern;
}

}  // namespace enforce
