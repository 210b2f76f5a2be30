// Reading the printed output of system tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace posture {

// The pieces between line feeds and carriage returns, empty ones dropped.
std::vector<std::string_view> lines(std::string_view text);

// The runs of non-blank characters (blank: space, tab, line and page breaks).
std::vector<std::string_view> fields(std::string_view text);

// fields[from...] joined with single spaces.
std::string joinFrom(const std::vector<std::string_view>& fields, size_t from);

}  // namespace posture
