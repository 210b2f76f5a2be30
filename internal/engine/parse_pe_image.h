// What the PE parser has read of the headers and section table, shared by
// the steps that follow directories into the body of the image.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/facts_value.h"
#include "internal/engine/reader.h"
#include "internal/engine/scan_context.h"

namespace engine {

// Data-directory indexes, in table order.
enum class peDir {
  kExportTable,
  kImportTable,
  kResource,
  kException,
  kSecurity,
  kReloc,
  kDebug,
  kArchitecture,
  kGlobalPtr,
  kTLS,
  kLoadConfig,
  kBoundImport,
  kIAT,
  kDelayImport,
  kCLR,
  kReserved
};
inline constexpr int kPEDirectoryCount = 16;

struct peDirectory {
  int64_t rva = 0;
  int64_t size = 0;
};

struct peSection {
  std::string name;  // decoded name, or "#" and the table index when empty
  int64_t virtualSize = 0;
  int64_t virtualAddress = 0;
  int64_t rawSize = 0;
  int64_t rawPointer = 0;
  bool executable = false;
  bool writable = false;
  double entropy = 0;
  std::string packer;  // empty when the name is no known packer section
};

struct peImage {
  std::string_view bytes;
  reader r;
  bool pe32plus = false;
  int64_t imageBase = 0;
  int64_t sizeOfHeaders = 0;
  std::array<peDirectory, kPEDirectoryCount> directories{};  // never-read entries stay {0, 0}
  std::vector<peSection> sections;
  std::vector<std::string> warnings;
  const blockCounts* counts = nullptr;  // the input's byte counts, for section entropies

  int64_t length() const { return r.size(); }
  const peDirectory& directory(peDir d) const { return directories[static_cast<int>(d)]; }
  // Width of an import thunk or TLS callback entry.
  int64_t pointerWidth() const { return pe32plus ? 8 : 4; }
  int64_t rvaToOffset(int64_t rva) const;
};

// File offset of a relative virtual address, or -1 when it has no place in the bytes.
int64_t peRVAToOffset(int64_t rva, int64_t sizeOfHeaders, const std::vector<peSection>& sections, int64_t length);

// Reads at most 128 section headers from the table offset into image.sections
// and returns their fact records; damage becomes warnings.
FactList peReadSections(peImage& image, int64_t table, int64_t declaredCount, int64_t maxSection);

// The comparable form of an imported function name.
std::string normalizeImport(std::string_view name);

struct peImports {
  FactList records;                    // {dll, functions} per descriptor kept
  std::vector<std::string> dlls;       // lower-cased, distinct, sorted
  std::vector<std::string> functions;  // normalised, distinct, sorted
  int64_t functionCount = 0;           // every function text, repeats included
};
// Walks the import descriptors; checks the cancel flag once per descriptor.
peImports peReadImports(const scanCtx& ctx, peImage& image);
// The members of the sorted normalised function list that are known injection or unpacking calls.
std::vector<std::string> peSuspiciousImportsIn(const std::vector<std::string>& functions);

std::vector<std::string> peReadExports(peImage& image);

struct peCertificate {
  bool present = false;
  int64_t offset = 0;
  int64_t size = 0;
};
peCertificate peReadCertificate(peImage& image);

// The `pe.overlay` record: data after the last section, the certificate table excluded.
Fact peOverlay(const peImage& image, const peCertificate& certificate);

std::vector<int64_t> peReadTLSCallbacks(const peImage& image);

}  // namespace engine
