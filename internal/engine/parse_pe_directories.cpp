// The PE steps that follow the export, security and TLS directories, and the overlay.
#include <algorithm>

#include "internal/engine/parse_pe_image.h"
#include "internal/engine/text.h"

namespace engine {
namespace {

constexpr int64_t kExportDirectorySize = 40;
constexpr int64_t kMaxExportNames = 2048;
constexpr int64_t kMaxExportNameBytes = 256;
constexpr int kMaxTLSCallbacks = 16;

}  // namespace

std::vector<std::string> peReadExports(peImage& image) {
  std::vector<std::string> names;
  const peDirectory& dir = image.directory(peDir::kExportTable);
  if (dir.size < 1 || dir.rva < 1) return names;
  int64_t offset = image.rvaToOffset(dir.rva);
  // A full 40-byte directory must fit, so the reads at offset + 24 and offset + 32 below cannot
  // leave the bytes.
  if (offset < 0 || image.length() - offset < kExportDirectorySize) {
    image.warnings.push_back("Directorio de exports fuera de rango.");
    return names;
  }
  int64_t numberOfNames = image.r.u32(offset + 24);
  int64_t entry = image.rvaToOffset(image.r.u32(offset + 32));
  if (entry < 0) return names;
  // Three limits end the walk: the declared count, 2,048 entries and the end of the bytes. A
  // skipped name still uses up an entry, so 2,048 entries with one unreadable give 2,047 names.
  for (int64_t i = 0; i < std::min(numberOfNames, kMaxExportNames) && image.r.fits(entry, 4); ++i, entry += 4) {
    int64_t nameOffset = image.rvaToOffset(image.r.u32(entry));
    if (nameOffset < 0) continue;
    // The limit keeps an unterminated name inside the file and within 256 bytes.
    std::string name = image.r.cstring(nameOffset, std::min(image.length() - nameOffset, kMaxExportNameBytes));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

peCertificate peReadCertificate(peImage& image) {
  // The security directory holds a file offset, not an RVA.
  const peDirectory& dir = image.directory(peDir::kSecurity);
  peCertificate cert;
  if (dir.size < 1) return cert;
  if (dir.rva >= 1 && dir.rva < image.length()) {
    cert = {true, dir.rva, dir.size};
  } else {
    image.warnings.push_back("Directorio de certificado fuera del archivo.");
  }
  return cert;
}

Fact peOverlay(const peImage& image, const peCertificate& certificate) {
  // Starting from the header size puts the overlay after the headers when no section has raw data.
  int64_t end = image.sizeOfHeaders;
  for (const auto& s : image.sections)
    if (s.rawSize > 0) end = std::max(end, s.rawPointer + s.rawSize);
  // Sections may declare data past the end; clamping keeps size from going negative.
  int64_t offset = std::clamp<int64_t>(end, 0, image.length());
  int64_t size = image.length() - offset;
  // A certificate table at the end of the file is not overlay.
  if (certificate.present && certificate.offset >= offset) size = certificate.offset - offset;
  Fact overlay = Fact::object();
  overlay.set("offset", offset);
  overlay.set("size", size);
  overlay.set("ratio", roundTo(static_cast<double>(size) / static_cast<double>(image.length()), 4));
  return overlay;
}

std::vector<int64_t> peReadTLSCallbacks(const peImage& image) {
  std::vector<int64_t> callbacks;
  const peDirectory& dir = image.directory(peDir::kTLS);
  // Only the RVA is tested, so a directory of size 0 is still followed.
  if (dir.rva < 1) return callbacks;
  int64_t offset = image.rvaToOffset(dir.rva);
  if (offset < 0 || image.length() - offset < (image.pe32plus ? 40 : 24)) return callbacks;
  // The field holds a virtual address, so imageBase is subtracted before translation: 0x401100
  // with base 0x400000 becomes RVA 0x1100.
  int64_t addressOfCallbacks = image.pe32plus ? image.r.u64(offset + 24) : image.r.u32(offset + 12);
  // Also covers a zero field, and keeps the RVA above zero.
  if (addressOfCallbacks <= image.imageBase) return callbacks;
  int64_t entry = image.rvaToOffset(addressOfCallbacks - image.imageBase);
  if (entry < 0) return callbacks;
  int64_t width = image.pointerWidth();
  // A list without a zero terminator ends after 16 entries or where a whole entry no longer fits.
  for (int i = 0; i < kMaxTLSCallbacks && image.r.fits(entry, width); ++i, entry += width) {
    int64_t callback = image.pe32plus ? image.r.u64(entry) : image.r.u32(entry);
    if (callback == 0) break;
    callbacks.push_back(callback);
  }
  return callbacks;
}

}  // namespace engine
