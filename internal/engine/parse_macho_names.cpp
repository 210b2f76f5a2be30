// Names read from a Mach-O image: fixed-width names, library paths and the
// undefined symbols of the symbol table.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "internal/engine/parse_macho.h"
#include "internal/engine/text.h"

namespace engine {
namespace {

// Bounds the work separately from the result: a table of skipped or repeated symbols would never
// reach kMaxSymbolsKept.
constexpr int64_t kMaxSymbolsExamined = 200000;
constexpr size_t kMaxSymbolsKept = 4096;
constexpr int64_t kMaxSymbolName = 256;

// Symbol type bits (n_type).
constexpr uint8_t kStabMask = 0xE0;
// Under this mask zero means undefined (N_UNDF); other values mean the symbol is defined or
// resolved in another way.
constexpr uint8_t kTypeMask = 0x0E;
constexpr uint8_t kExternal = 0x01;

bool startsWithAny(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return name.starts_with(p); });
}

}  // namespace

// A name that fills all 16 bytes has no terminator: find then gives npos and substr keeps all of
// them.
std::string fixedName(std::string_view bytes16) {
  bytes16 = bytes16.substr(0, 16);
  return latin1(bytes16.substr(0, bytes16.find('\0')));
}

bool isSuspiciousDylib(std::string_view name) {
  // The loader's own relative forms and system folders are trusted first, so
  // "@rpath/../x" is not judged by its components.
  if (startsWithAny(name, {"@rpath/", "@loader_path/", "@executable_path/", "/usr/lib/", "/System/", "/Library/"}))
    return false;
  if (startsWithAny(name, {"/tmp/", "/private/tmp/", "/var/tmp/", "/private/var/tmp/", "/Users/Shared/"}))
    return true;
  // A bare name such as "libx.dylib", or an empty one, is neither absolute nor an @ form.
  if (!name.starts_with('/') && !name.starts_with('@')) return true;
  // Compares whole components: "/opt/../x" yields "", "opt" and then "..", while "/opt/..x" does
  // not match.
  for (size_t start = 0; start <= name.size();) {
    size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::vector<std::string> undefinedSymbols(const reader& r, int64_t dataLength, bool is64, const machoSymtab& symtab) {
  std::vector<std::string> names;
  if (symtab.stroff >= dataLength) return names;
  const int64_t entrySize = is64 ? 16 : 12;
  const int64_t limit = std::min(symtab.stroff + symtab.strsize, dataLength);
  const int64_t examined = std::min(symtab.nsyms, kMaxSymbolsExamined);
  std::unordered_set<std::string> seen;
  for (int64_t i = 0; i < examined && names.size() < kMaxSymbolsKept; ++i) {
    int64_t entry = symtab.symoff + i * entrySize;
    // Entries are contiguous, so once one crosses the end all later ones do too.
    if (entry + entrySize > dataLength) break;
    uint8_t type = r.u8(entry + 4);
    // Type 0x01 passes; 0x0F, external but defined in a section, does not.
    if ((type & kStabMask) || (type & kTypeMask) || !(type & kExternal)) continue;
    int64_t position = symtab.stroff + r.u32(entry);
    if (position >= limit) continue;
    std::string name = r.cstring(position, std::min(limit - position, kMaxSymbolName));
    if (name.empty()) continue;
    // Drops just one underscore, the C prefix: "_malloc" becomes "malloc". Doing it before the
    // lookup makes repeats compare by their final form.
    if (name.starts_with('_')) name.erase(0, 1);
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace engine
