// Enrolment tokens: the prefix "vtk_" followed by exactly 43 characters of
// [A-Za-z0-9_-].
#pragma once

#include <regex>

namespace cli {

// Accepts a text that is a token and nothing else.
inline const std::regex& EnrollmentTokenExact() {
  static const std::regex exact("^vtk_[A-Za-z0-9_-]{43}$");
  return exact;
}

// Finds a token inside a longer text, such as an installer's file name.
inline const std::regex& EnrollmentTokenWithin() {
  static const std::regex within("vtk_[A-Za-z0-9_-]{43}");
  return within;
}

}  // namespace cli
