// Segment programs: the byte code one gap-free piece of a body signature runs
// against file bytes. All programs of a database lie back to back in one table.
#pragma once

#include <cstdint>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A callable of (offset in segment, bytes), borrowed for one call: unlike a
// std::function it never copies the callable, so a lambda that captures
// several locals costs no allocation. It must not outlive the callable.
class literalVisitor {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, literalVisitor>)
  literalVisitor(F&& f)
      : callable_(&f), call_([](const void* c, uint32_t at, std::string_view run) {
          (*static_cast<const std::remove_reference_t<F>*>(c))(at, run);
        }) {}
  void operator()(uint32_t at, std::string_view run) const { call_(callable_, at, run); }

 private:
  const void* callable_;
  void (*call_)(const void*, uint32_t, std::string_view);
};

// Calls visit(offset in segment, bytes) for every literal run in program order.
void forLiterals(std::string_view program, literalVisitor visit);

// A set of byte values.
struct byteSet {
  uint64_t words[4] = {0, 0, 0, 0};

  static byteSet all() { return byteSet{{~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}}}; }
  bool has(uint8_t b) const { return words[b >> 6] >> (b & 63) & 1; }
  void add(uint8_t b) { words[b >> 6] |= uint64_t{1} << (b & 63); }
  int count() const {
    return __builtin_popcountll(words[0]) + __builtin_popcountll(words[1]) + __builtin_popcountll(words[2]) +
           __builtin_popcountll(words[3]);
  }
};

// The bytes that verify can accept at each offset of a match of program, up
// to limit offsets (a superset: every byte where the program sets no bound
// there, as under a skip or a negated alternative of several bytes; a
// program that does not decode bounds no byte from its fault on).
std::vector<byteSet> matchBytes(std::string_view program, bool caseInsensitive, uint64_t limit);
// The same at offset at alone; every byte past the match's end.
byteSet bytesAt(std::string_view program, uint64_t at, bool caseInsensitive);

}  // namespace clamav
