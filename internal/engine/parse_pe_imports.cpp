// The import walk of the PE parser: descriptors, thunks and the normalised names.
#include <algorithm>
#include <cstddef>
#include <unordered_set>

#include "internal/base/unicode.h"
#include "internal/engine/parse_pe_image.h"

namespace engine {
namespace {

// Bounds the walk over a table that has no terminating descriptor.
constexpr int kMaxImportDescriptors = 256;
constexpr int kMaxThunksPerDescriptor = 4096;
// All descriptors may share one thunk list: without a total, a file of a few
// kilobytes would expand to a million names. Real images import a few thousand.
constexpr size_t kMaxImportedFunctions = 16384;
constexpr int64_t kDescriptorSize = 20;
constexpr int64_t kMaxDllNameBytes = 256;
constexpr int64_t kMaxFunctionNameBytes = 128;
constexpr uint64_t kOrdinalFlag64 = 0x8000000000000000ULL;
constexpr uint32_t kOrdinalFlag32 = 0x80000000U;

// Calls used for process injection, unmapping and memory tricks, in normalised form.
const std::unordered_set<std::string> peSuspiciousImports = {
    "virtualallocex",   "writeprocessmemory",  "createremotethread", "ntunmapviewofsection", "queueuserapc",
    "setthreadcontext", "rtlcreateuserthread", "ntcreatethreadex",   "openprocess",          "adjusttokenprivileges",
    "virtualprotect",   "virtualprotectex",    "mapviewoffile",      "createsection",        "ntmapviewofsection",
};

// std::unique drops only adjacent repeats, hence the sort first.
void sortDistinct(std::vector<std::string>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

// The function texts named by one thunk list, in thunk order, at most budget of them.
std::vector<std::string> readThunks(const peImage& image, int64_t offset, size_t budget) {
  std::vector<std::string> functions;
  int64_t width = image.pointerWidth();
  // Four things end the list: a zero thunk, 4,096 entries, the caller's budget, or a thunk that no
  // longer fits. Skipped thunks count toward the entries but not toward the budget.
  for (int i = 0; i < kMaxThunksPerDescriptor && functions.size() < budget && image.r.fits(offset, width);
       ++i, offset += width) {
    uint64_t stored = image.pe32plus ? image.r.u64raw(offset) : image.r.u32(offset);
    // A PE32+ thunk is read capped like every 64-bit field; its ordinal flag is the stored top bit.
    int64_t thunk = image.pe32plus ? image.r.u64(offset) : static_cast<int64_t>(stored);
    bool byOrdinal = (stored & (image.pe32plus ? kOrdinalFlag64 : kOrdinalFlag32)) != 0;
    if (thunk == 0) break;
    if (byOrdinal) {
      // Only the low 16 bits hold the ordinal, so 0x80000010 becomes "#16".
      functions.push_back("#" + std::to_string(stored & 0xFFFF));
      continue;
    }
    // Masking keeps the 31 bits that hold the RVA of a hint and name.
    int64_t hintName = image.rvaToOffset(thunk & 0x7FFFFFFF);
    // A two-byte hint comes before the name, so RVA 0x1300 has its text at 0x1302. One bad entry
    // is skipped without ending the list.
    if (hintName < 0 || hintName + 2 >= image.length()) continue;
    std::string name = image.r.cstring(hintName + 2, kMaxFunctionNameBytes);
    if (!name.empty()) functions.push_back(std::move(name));
  }
  return functions;
}

}  // namespace

// Order matters: lower-casing first lets "__IMP_" match, and the prefix must go before the
// underscores, which would otherwise be stripped from it and leave "imp_" in front.
std::string normalizeImport(std::string_view name) {
  std::string s = base::ToLower(name);
  if (s.starts_with("__imp_")) s.erase(0, 6);
  size_t firstKept = s.find_first_not_of('_');
  s.erase(0, firstKept == std::string::npos ? s.size() : firstKept);
  size_t at = s.rfind('@');
  // A stdcall suffix such as "@16" is cut only when digits alone follow the last "@", so "name@"
  // and "f@12@x" stay whole.
  if (at != std::string::npos && at + 1 < s.size() &&
      std::all_of(s.begin() + static_cast<std::ptrdiff_t>(at) + 1, s.end(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    s.erase(at);
  return s;
}

peImports peReadImports(const scanCtx& ctx, peImage& image) {
  peImports out;
  const peDirectory& dir = image.directory(peDir::kImportTable);
  if (dir.size < 1 || dir.rva < 1) return out;
  int64_t offset = image.rvaToOffset(dir.rva);
  if (offset < 0) {
    image.warnings.push_back("Directorio de imports fuera de rango.");
    return out;
  }
  for (int i = 0; i < kMaxImportDescriptors; ++i, offset += kDescriptorSize) {
    ctx.check();
    if (!image.r.fits(offset, kDescriptorSize)) {
      image.warnings.push_back("Tabla de imports truncada.");
      break;
    }
    uint32_t originalFirstThunk = image.r.u32(offset);
    uint32_t nameRVA = image.r.u32(offset + 12);
    uint32_t firstThunk = image.r.u32(offset + 16);
    // An entry with these three fields zero ends the table.
    if (originalFirstThunk == 0 && nameRVA == 0 && firstThunk == 0) break;

    std::string dll;
    if (int64_t nameOffset = image.rvaToOffset(nameRVA); nameOffset >= 0)
      dll = image.r.cstring(nameOffset, std::min(image.length() - nameOffset, kMaxDllNameBytes));
    std::vector<std::string> functions;
    // FirstThunk is used only when OriginalFirstThunk is zero, not when it cannot be mapped. The
    // subtraction cannot wrap: a list adds at most the budget it was given, so the total stays at
    // or below 16,384.
    if (int64_t thunks = image.rvaToOffset(originalFirstThunk != 0 ? originalFirstThunk : firstThunk); thunks >= 0)
      functions = readThunks(image, thunks, kMaxImportedFunctions - static_cast<size_t>(out.functionCount));
    // An entry with neither a name nor functions is skipped, and the walk goes on past it.
    if (dll.empty() && functions.empty()) continue;

    if (dll.empty()) dll = "(sin nombre)";
    out.dlls.push_back(base::ToLower(dll));
    // The record keeps the text as stored; only the combined list is normalised, for matching.
    for (const auto& f : functions) out.functions.push_back(normalizeImport(f));
    out.functionCount += static_cast<int64_t>(functions.size());
    Fact record = Fact::object();
    record.set("dll", dll);
    record.set("functions", Fact::texts(functions));
    out.records.push_back(std::move(record));
  }
  sortDistinct(out.dlls);
  sortDistinct(out.functions);
  return out;
}

std::vector<std::string> peSuspiciousImportsIn(const std::vector<std::string>& functions) {
  std::vector<std::string> found;
  // The lookup is exact, so names must be normalised first; the result keeps their sorted order.
  for (const auto& f : functions)
    if (peSuspiciousImports.contains(f)) found.push_back(f);
  return found;
}

}  // namespace engine
