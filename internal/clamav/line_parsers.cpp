// Line parsers of the hash, allow-list, ignore-list and body (.ndb) files.
// A parser never fails: a refused line is counted under its reason.
#include <array>
#include <string>
#include <vector>

#include "internal/clamav/body_compiler.h"
#include "internal/base/strings.h"
#include "internal/clamav/builder.h"

namespace clamav {

namespace {

// A decoded digest of at most 32 bytes, without an allocation per line.
struct digestBytes {
  std::array<char, 32> bytes;
  size_t size = 0;
  std::string_view view() const { return {bytes.data(), size}; }
};

// Decodes a hex digest of 16, 20 or 32 bytes and returns its table slot, or -1.
int hashSlot(std::string_view hex, digestBytes& digest) {
  if (hex.size() != 32 && hex.size() != 40 && hex.size() != 64) return -1;
  digest.size = 0;
  for (size_t k = 0; k < hex.size(); k += 2) {
    uint8_t hi, lo;
    if (!hexValue(hex[k], hi) || !hexValue(hex[k + 1], lo)) return -1;
    digest.bytes[digest.size++] = static_cast<char>(hi << 4 | lo);
  }
  return hex.size() == 32 ? kMD5 : hex.size() == 40 ? kSHA1 : kSHA256;
}

}  // namespace

bool parseSize(std::string_view text, uint32_t& size) {
  if (text == "*") {
    size = kAnySize;
    return true;
  }
  // 0xFFFFFFFF itself stands for "any size" and cannot be written as a number.
  return parseUint32(text, size) && size != kAnySize;
}

void Builder::fileHashLine(std::string_view line) {
  auto f = base::Split(line, ':');
  digestBytes digest;
  uint32_t size;
  int slot = f.size() >= 3 ? hashSlot(f[0], digest) : -1;
  if (slot < 0 || !parseSize(f[1], size)) return db_->Stats.skip(kSkipHash);
  db_->fileHash[slot].add(size, db_->names.add(f[2]), digest.view());
  ++db_->Stats.Hashes;
}

void Builder::sectionLine(std::string_view line) {
  auto f = base::Split(line, ':');
  digestBytes digest;
  uint32_t size;
  int slot = f.size() >= 3 ? hashSlot(f[1], digest) : -1;
  if (slot < 0 || !parseSize(f[0], size)) return db_->Stats.skip(kSkipSection);
  db_->sectionHash[slot].add(size, db_->names.add(f[2]), digest.view());
  ++db_->Stats.SectionHashes;
}

void Builder::allowLine(std::string_view line) {
  auto f = base::Split(line, ':');
  digestBytes digest;
  uint32_t size;
  int slot = f.size() >= 3 ? hashSlot(f[0], digest) : -1;
  if (slot < 0 || !parseSize(f[1], size)) return;
  db_->allow[slot].add(size, 0, digest.view());
  ++db_->Stats.Allowed;
}

void Builder::ignoreLine(std::string_view line, bool ign2) {
  if (!ign2) {
    auto f = base::Split(line, ':');
    if (f.size() >= 3) {
      ignore_.emplace(f[2]);
      return;
    }
  }
  ignore_.emplace(line);
}

void Builder::bodyLine(std::string_view line) {
  auto f = base::Split(line, ':');
  if (f.size() < 4) return db_->Stats.skip(kSkipNdbMalformed);
  int64_t target;
  if (!parseInt64(f[1], target) || f[1][0] == '+' || f[1][0] == '-' || !supportedTarget(target))
    return db_->Stats.skip(kSkipNdbTarget);
  auto where = parseOffset(f[2]);
  if (!where) return db_->Stats.skip(kSkipNdbOffset);
  uint32_t name = db_->names.add(f[0]);
  if (!addPattern(f[3], static_cast<uint8_t>(target), *where, name, 0, 0, false))
    return db_->Stats.skip(kSkipNdbSyntax);
  ++db_->Stats.Bodies;
}

}  // namespace clamav
