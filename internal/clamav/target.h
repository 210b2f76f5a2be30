// What the matcher needs to know about a buffer: its ClamAV target type, the
// file offset of its entry point, its sections and whether it looks like text;
// and the window of start positions that a signature's offset allows in it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/clamav/offset.h"

namespace clamav {

enum : uint8_t {
  kTargetAny = 0,
  kTargetPE = 1,
  kTargetOLE2 = 2,
  kTargetHTML = 3,
  kTargetMail = 4,
  kTargetGraphics = 5,
  kTargetELF = 6,
  kTargetText = 7,
  kTargetMachO = 9,
  kTargetPDF = 10,
  kTargetFlash = 11,
  kTargetJava = 12,
};

struct section {
  uint32_t offset = 0;
  uint32_t size = 0;
};

struct fileInfo {
  int64_t size = 0;
  uint8_t target = kTargetAny;
  int64_t ep = -1;
  std::vector<section> sections;
  bool text = false;
};

// Inclusive bounds of where a pattern may start.
struct window {
  int64_t lo = 0;
  int64_t hi = 0;
};

class byteSource;

fileInfo detect(std::string_view buffer);
// Reads the first 4 KiB and the executable headers of the source only.
fileInfo detect(byteSource& buffer);
bool looksLikeText(std::string_view buffer);
void peInfo(byteSource& buffer, fileInfo& info);
void elfInfo(byteSource& buffer, fileInfo& info);
void machoInfo(byteSource& buffer, fileInfo& info);

// The start window of an offset in a buffer; false when the offset cannot apply.
bool windowOf(const offset& where, const fileInfo& info, window& out);

}  // namespace clamav
