/*
 * Reads the slot index of a signature superblob inside a Mach-O image. Both public readers first
 * pass the header check in superblobCount, then walk the index entry by entry, testing each range
 * with fits before reading it. The entitlements path goes on from the index to the blob, decodes
 * its text and hands it to entitlementKeys, a plain text scan that also works alone. Nothing is
 * kept between calls.
 */
#include "internal/engine/parse_macho_signature.h"

#include <algorithm>

#include "internal/base/unicode.h"
#include "internal/engine/reader.h"
#include "internal/engine/text.h"

namespace engine {
namespace {

// Code-signing structures are big-endian whatever the image's byte order.
constexpr uint32_t kEmbeddedSignatureMagic = 0xFADE0CC0;
constexpr uint32_t kEntitlementsMagic = 0xFADE7171;
constexpr uint32_t kEntitlementsSlot = 5;
constexpr uint32_t kCMSSignatureSlot = 0x10000;
constexpr uint32_t kMaxIndexCount = 64;
constexpr int64_t kIndexStart = 12;
constexpr int64_t kIndexEntrySize = 8;
// Counted in UTF-16 units, not bytes: a character beyond U+FFFF takes two of the 200.
constexpr size_t kMaxKeyUnits = 200;

// The index count of a readable superblob, or no value.
std::optional<uint32_t> superblobCount(const reader& r, int64_t dataoff, int64_t datasize) {
  if (datasize < 12 || !r.fits(dataoff, 12)) return std::nullopt;
  if (r.u32(dataoff) != kEmbeddedSignatureMagic) return std::nullopt;
  uint32_t count = r.u32(dataoff + 8);
  if (count > kMaxIndexCount) return std::nullopt;
  return count;
}

}  // namespace

std::optional<bool> isAdHocSignature(std::string_view image, int64_t dataoff, int64_t datasize) {
  reader r(image, true, "macho-signature");
  auto count = superblobCount(r, dataoff, datasize);
  if (!count) return std::nullopt;
  for (uint32_t i = 0; i < *count; ++i) {
    int64_t entry = dataoff + kIndexStart + kIndexEntrySize * i;
    // A cut index ends the walk without an error, so the entries before the cut decide;
    // parseEntitlements gives up with an empty list here instead.
    if (!r.fits(entry, kIndexEntrySize)) break;
    if (r.u32(entry) == kCMSSignatureSlot) return false;
  }
  return true;
}

std::vector<std::string> parseEntitlements(std::string_view image, int64_t dataoff, int64_t datasize) {
  reader r(image, true, "macho-signature");
  auto count = superblobCount(r, dataoff, datasize);
  if (!count || *count == 0) return {};
  for (uint32_t i = 0; i < *count; ++i) {
    int64_t entry = dataoff + kIndexStart + kIndexEntrySize * i;
    if (!r.fits(entry, kIndexEntrySize)) return {};
    // Relative to the superblob, not to the image. A zero offset does not count as the deciding
    // entry, and the search goes on.
    uint32_t blobOffset = r.u32(entry + 4);
    if (r.u32(entry) != kEntitlementsSlot || blobOffset == 0) continue;
    // The first entitlements entry decides, readable or not.
    int64_t blob = dataoff + blobOffset;
    if (!r.fits(blob, 12)) return {};
    uint32_t length = r.u32(blob + 4);
    if (r.u32(blob) != kEntitlementsMagic || length <= 11) return {};
    // The length includes the 8-byte blob header: a blob at 100 with length 20 has its text in 108
    // to 120. A length passing the image is clamped to its end.
    int64_t end = std::min(blob + static_cast<int64_t>(length), r.size());
    return entitlementKeys(decodeUTF8(r.slice(blob + 8, end - (blob + 8))));
  }
  return {};
}

std::vector<std::string> entitlementKeys(std::string_view plist) {
  constexpr std::string_view open = "<key>";
  constexpr std::string_view close = "</key>";
  std::vector<std::string> keys;
  size_t pos = 0;
  while (true) {
    size_t start = plist.find(open, pos);
    if (start == std::string_view::npos) break;
    start += open.size();
    size_t end = plist.find('<', start);
    if (end == std::string_view::npos) break;
    std::string_view key = plist.substr(start, end - start);
    if (!key.empty() && base::UTF16Length(key) <= kMaxKeyUnits && plist.substr(end).starts_with(close)) {
      keys.emplace_back(key);
      pos = end + close.size();
    } else {
      // Resumes just after the opening tag, not after the rejected text, so that in
      // "<key><key>x</key>" the inner key is still found.
      pos = start;
    }
  }
  return keys;
}

const std::unordered_set<std::string>& dangerousEntitlementSet() {
  static const std::unordered_set<std::string> set = {
      "com.apple.security.cs.disable-library-validation",
      "com.apple.security.cs.allow-unsigned-executable-memory",
      "com.apple.security.cs.allow-dyld-environment-variables",
      "com.apple.security.cs.disable-executable-page-protection",
      "com.apple.security.get-task-allow",
      "com.apple.security.cs.debugger",
      "com.apple.private.cs.debugger",
  };
  return set;
}

}  // namespace engine
