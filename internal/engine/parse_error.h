// The failure a parser raises on data it cannot accept; the parser guard
// records its text and the analysis goes on with a partial result.
#pragma once

#include <stdexcept>
#include <string>

namespace engine {

struct parseError : std::runtime_error {
  explicit parseError(const std::string& msg) : std::runtime_error(msg) {}
  std::string msg() const { return what(); }
};

}  // namespace engine
