// Compiles built-in ECMAScript-style patterns at start-up and enters their
// required literals into a literal table.
#pragma once

#include <deque>
#include <string_view>

#include "internal/engine/jsregex.h"

namespace engine {

class literalPrefilter;

class patternRegistry {
 public:
  explicit patternRegistry(literalPrefilter& literals) : literals_(literals) {}
  patternRegistry(const patternRegistry&) = delete;
  patternRegistry& operator=(const patternRegistry&) = delete;

  // Translates a built-in pattern and records its literals; RE2 compiles it
  // on its first use, so a process compiles only the patterns its inputs
  // reach. A pattern that fails is a defect of the program, which stops at
  // once (a test compiles every built-in pattern). The reference stays valid
  // as long as the registry.
  const jsRe& mustRe(std::string_view pattern, std::string_view flags);
  // Every pattern registered so far, in order.
  const std::deque<jsRe>& patterns() const { return patterns_; }

 private:
  literalPrefilter& literals_;
  std::deque<jsRe> patterns_;
};

}  // namespace engine
