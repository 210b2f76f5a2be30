/*
 * Cuts tool output into pieces and puts words back together. Both splitters share one scanner that
 * skips whole runs of separators, so no piece is empty. The pieces are views into the caller's
 * text, which must outlive them.
 */
#include "internal/posture/text.h"

namespace posture {
namespace {

std::vector<std::string_view> splitAny(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  size_t start = text.find_first_not_of(separators);
  while (start != std::string_view::npos) {
    size_t end = text.find_first_of(separators, start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    start = end == std::string_view::npos ? end : text.find_first_not_of(separators, end);
  }
  return pieces;
}

}  // namespace

std::vector<std::string_view> lines(std::string_view text) { return splitAny(text, "\n\r"); }

std::vector<std::string_view> fields(std::string_view text) { return splitAny(text, " \t\n\v\f\r"); }

// A from at or past the end gives an empty string.
std::string joinFrom(const std::vector<std::string_view>& fields, size_t from) {
  std::string joined;
  for (size_t i = from; i < fields.size(); ++i) {
    if (i > from) joined += ' ';
    joined += fields[i];
  }
  return joined;
}

}  // namespace posture
