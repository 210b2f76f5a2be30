// Small text steps for reading the output of host commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace host {

// The text cut at each line feed; the pieces keep any carriage return.
std::vector<std::string_view> splitLines(std::string_view text);

// The runs of non-blank characters (blank: space, tab, line and page breaks).
std::vector<std::string_view> fields(std::string_view text);

// A base-10 integer with an optional sign and nothing else, as long as it fits.
std::optional<int64_t> parseDecimal(std::string_view text);

}  // namespace host
