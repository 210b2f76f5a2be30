/*
 * Classifies a buffer by its leading bytes and turns signature offsets into ranges of start
 * positions. detect reads the head, lets typeOf test the magics in a fixed order, and for PE, ELF
 * and thin Mach-O has the header readers fill in the same fileInfo. Only a buffer that stays
 * kTargetAny is then tested for being text. windowOf later works from that fileInfo alone and does
 * not read the buffer again.
 */
#include "internal/clamav/target.h"

#include <algorithm>

#include "internal/base/bytes.h"
#include "internal/clamav/source.h"

namespace clamav {

namespace {

bool startsWith(std::string_view buffer, std::string_view magic) { return buffer.substr(0, magic.size()) == magic; }

// b holds the first bytes of the source (at least 1,024 of them when it has so many).
uint8_t typeOf(std::string_view b, byteSource& source, fileInfo& info) {
  const uint64_t n = static_cast<uint64_t>(source.size());
  // More than 64 bytes guarantees that the four-byte header offset at 60 is present. A shorter
  // "MZ" buffer falls through to the later tests.
  if (n > 64 && startsWith(b, "MZ")) {
    uint64_t e = base::LoadLE32(b, 60);
    std::string scratch;
    // The explicit length 4 keeps the two NUL bytes in the comparison. The separate scratch string
    // leaves the caller's, which may back b, alone.
    if (e != 0 && e + 4 <= n && source.read(static_cast<int64_t>(e), 4, scratch) == std::string_view("PE\0\0", 4)) {
      info.target = kTargetPE;
      peInfo(source, info);
      return kTargetPE;
    }
    return kTargetAny;  // an "MZ" file without a PE header is tested for nothing else
  }
  // The literal is split because E is a hex digit and would otherwise be taken into the \x7F
  // escape.
  if (n >= 4 && startsWith(b, "\x7F" "ELF")) {
    info.target = kTargetELF;
    elfInfo(source, info);
    return kTargetELF;
  }
  if (n >= 8) {
    std::string_view m = b.substr(0, 4);
    // These are the 32-bit and 64-bit magics, each in both byte orders.
    if (m == "\xFE\xED\xFA\xCE" || m == "\xFE\xED\xFA\xCF" || m == "\xCE\xFA\xED\xFE" || m == "\xCF\xFA\xED\xFE") {
      info.target = kTargetMachO;
      machoInfo(source, info);
      return kTargetMachO;
    }
    if (m == "\xCA\xFE\xBA\xBE") {
      // Universal Mach-O files count their architectures here; class files a major version of 45 or more.
      unsigned v = static_cast<uint8_t>(b[6]) << 8 | static_cast<uint8_t>(b[7]);
      // Bytes 00 02 give 2, a Mach-O file, and 00 2D give 45, a class file. No header is read for
      // either, so the entry point stays -1 and there are no sections.
      return v < 45 ? kTargetMachO : kTargetJava;
    }
    if (startsWith(b, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return kTargetOLE2;
  }
  // The whole marker has to lie within the first 1,024 bytes, so it can start at 1,019 at the
  // latest.
  if (b.substr(0, 1024).find("%PDF-") != std::string_view::npos) return kTargetPDF;
  if (n >= 3 && (startsWith(b, "FWS") || startsWith(b, "CWS") || startsWith(b, "ZWS"))) return kTargetFlash;
  if ((n >= 4 && (startsWith(b, "GIF8") || startsWith(b, "\x89PNG"))) || (n >= 3 && startsWith(b, "\xFF\xD8\xFF")))
    return kTargetGraphics;
  return kTargetAny;
}

}  // namespace

bool looksLikeText(std::string_view buffer) {
  if (buffer.empty()) return false;
  std::string_view head = buffer.substr(0, 4096);
  size_t control = 0;
  for (char c : head) {
    uint8_t b = static_cast<uint8_t>(c);
    if (b == 0) return false;
    // Tab to carriage return (0x09 to 0x0D) and bytes from 0x20 up do not count as control bytes.
    if ((b >= 0x01 && b <= 0x08) || (b >= 0x0E && b <= 0x1F)) ++control;
  }
  // Control bytes must stay below 5 percent: 4 in 100 give 80 < 100 and pass, 5 give 100 and fail.
  return 20 * control < head.size();
}

fileInfo detect(byteSource& buffer) {
  fileInfo info;
  info.size = buffer.size();
  std::string scratch;
  std::string_view head = buffer.read(0, 4096, scratch);
  info.target = typeOf(head, buffer, info);
  if (info.target == kTargetAny) info.text = looksLikeText(head);
  return info;
}

fileInfo detect(std::string_view buffer) {
  memorySource source(buffer);
  return detect(source);
}

bool windowOf(const offset& where, const fileInfo& info, window& out) {
  int64_t start;
  int64_t shift = where.shift;
  switch (where.kind) {
    case kOffsetAny:
      out = {0, info.size};
      return true;
    case kOffsetAbsolute: start = where.n; break;
    case kOffsetEOF: start = info.size - where.n; break;
    case kOffsetEP:
      // -1 means that no entry point is known.
      if (info.ep == -1) return false;
      start = info.ep + where.n;
      break;
    case kOffsetSection:
      if (where.section >= info.sections.size()) return false;
      start = static_cast<int64_t>(info.sections[where.section].offset) + where.n;
      break;
    case kOffsetLastSection:
      if (info.sections.empty()) return false;
      start = static_cast<int64_t>(info.sections.back().offset) + where.n;
      break;
    case kOffsetInSection: {
      if (where.section >= info.sections.size()) return false;
      const section& s = info.sections[where.section];
      // The window covers the section whatever n and shift say.
      out = {s.offset, static_cast<int64_t>(s.offset) + s.size};
      return true;
    }
    default: start = 0;
  }
  // A start before the file cannot match: 1,001 back from the end of 1,000 bytes gives -1. On
  // false, out is left as it was. A start past the end is not rejected here.
  if (start < 0) return false;
  out = {start, start + shift};
  return true;
}

}  // namespace clamav
