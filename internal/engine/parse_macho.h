// Mach-O executables: thin images of either word size and byte order, and
// universal files holding several of them. Each parser returns the `macho`
// group of the facts document and raises parseError when it cannot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/facts_value.h"
#include "internal/engine/reader.h"
#include "internal/engine/scan_context.h"

namespace engine {

// Symbol-table location from LC_SYMTAB.
struct machoSymtab {
  int64_t symoff = 0;
  int64_t nsyms = 0;
  int64_t stroff = 0;
  int64_t strsize = 0;
};

// Entry point: a universal file goes to parseFat, anything else is one image.
Fact parseMachO(const scanCtx& ctx, std::string_view bytes, int64_t maxSection);

class sectionTables;

// One image, bytes [start, end). A slice of a universal file reports the
// given offset and size; a thin file reports start and its own length.
// tables, when given, shares section lists with the other images of the
// same universal file (see parse_macho_segment.h).
Fact parseThin(const scanCtx& ctx, std::string_view bytes, int64_t start, int64_t end, int64_t maxSection,
               bool inUniversal, int64_t reportedOffset, int64_t reportedSize, sectionTables* tables = nullptr);

// The work one parse of a universal file did, for tests that bound it.
struct fatWork {
  int64_t imageParses = 0;  // slices parsed; entries with the same offset and size share one
};

// A universal file whose architecture table is 64-bit when fat64 is set.
Fact parseFat(const scanCtx& ctx, std::string_view bytes, bool fat64, int64_t maxSection, fatWork* work = nullptr);

// A 16-byte segment or section name: bytes up to the first NUL, as Latin-1.
std::string fixedName(std::string_view bytes16);

// A library loaded from a user-writable, relative or climbing path.
bool isSuspiciousDylib(std::string_view name);

// Distinct undefined external symbols, without their leading underscore.
std::vector<std::string> undefinedSymbols(const reader& r, int64_t dataLength, bool is64, const machoSymtab& symtab);

}  // namespace engine
