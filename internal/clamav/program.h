// Segment programs: the byte code one gap-free piece of a body signature runs
// against file bytes. All programs of a database lie back to back in one table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace clamav {

enum : uint8_t {
  kOpLiteral = 1,       // varint count, bytes
  kOpNibble = 2,        // value, mask
  kOpSkip = 3,          // varint count
  kOpAlternatives = 4,  // neg, count, width, count*width bytes
};

// ASCII upper case to lower case; every other byte unchanged.
inline uint8_t lower(uint8_t b) { return b >= 'A' && b <= 'Z' ? b + 0x20 : b; }

void appendVarint(std::string& out, uint64_t value);

// Runs program at data[start...]; the caller guarantees that the segment's
// length fits, but a program that claims more than data holds fails instead
// of reading past it.
bool verify(std::string_view program, std::string_view data, uint64_t start, bool caseInsensitive);

// The number of file bytes a well-formed program spans; none when it is malformed.
std::optional<uint64_t> programLength(std::string_view program);

// Calls visit(offset in segment, bytes) for every literal run in program order.
void forLiterals(std::string_view program, const std::function<void(uint32_t, std::string_view)>& visit);

}  // namespace clamav
