// Reading block-list files: hosts-file lines, adblock-style network rules
// ("||name^") and bare domain names, one candidate name per entry.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string_view>

#include "internal/base/error.h"

namespace webfilter {

// Takes one candidate name (valid only during the call) and answers whether
// it was taken.
using CandidateFunc = std::function<bool(std::string_view name)>;

struct ListCounts {
  int64_t lines = 0;     // every line read
  int64_t added = 0;     // candidates the callback took
  int64_t rejected = 0;  // candidates it refused, and lines without a usable name
  base::Status status;   // a read error or a line over 1 MiB; the counts are those reached
};

// Hands every candidate name of the list to take. Blank lines, comments
// ("#", "!") and headers ("[") count only as lines. Names are not
// normalised here; take decides.
ListCounts ParseList(std::istream& in, const CandidateFunc& take);

// The name of an adblock network rule, given the text after "||": the text
// before a "^" that ends the rule or precedes its "$" options, when it holds
// no "/", "*" or ":".
std::optional<std::string_view> adblockDomain(std::string_view rule);

}  // namespace webfilter
