// A minimal PE image for the parser tests, built field by field where no
// compiler or linker produces the damaged or extreme case under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/engine/parse_exe_testing.h"

namespace engine::exetest {

struct testSection {
  std::string name;
  uint32_t virtualAddress = 0x1000;
  uint32_t virtualSize = 0x1000;
  uint32_t rawPointer = 0x1000;
  uint32_t rawSize = 0x1000;
  uint32_t characteristics = 0x60000020;  // code, executable, readable
};

// e_lfanew is 64, so the optional header starts at 88 and, with the
// standard optional-header size, the section table follows it.
struct testPE {
  static constexpr size_t kCOFF = 68;
  static constexpr size_t kOptional = 88;

  bool plus = false;
  std::string bytes;

  size_t optionalSize() const { return plus ? 240 : 224; }
  size_t directoryAt(int index) const { return kOptional + (plus ? 112 : 96) + 8 * static_cast<size_t>(index); }
  size_t sectionTable() const { return kOptional + optionalSize(); }

  // One executable section whose virtual addresses equal its file offsets
  // (0x1000 up to size), so a test writes a structure at an RVA by writing it
  // at the same offset.
  static testPE make(bool plus = false, size_t size = 0x4000) {
    return make({{".text", 0x1000, static_cast<uint32_t>(size - 0x1000), 0x1000, static_cast<uint32_t>(size - 0x1000)}},
                plus, size);
  }

  static testPE make(const std::vector<testSection>& sections, bool plus = false, size_t size = 0x4000) {
    testPE pe;
    pe.plus = plus;
    pe.bytes.assign(size, '\0');
    std::string& b = pe.bytes;
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3C, 64);
    b.replace(64, 4, std::string("PE\0\0", 4));
    put16(b, kCOFF, plus ? 0x8664 : 0x14C);
    put16(b, kCOFF + 2, static_cast<uint16_t>(sections.size()));
    put32(b, kCOFF + 4, 0x5F000000);  // 2020-07-04
    put16(b, kCOFF + 16, static_cast<uint16_t>(pe.optionalSize()));
    put16(b, kCOFF + 18, 0x0102);
    put16(b, kOptional, plus ? 0x20B : 0x10B);
    put32(b, kOptional + 16, 0x1000);
    if (plus) {
      put64(b, kOptional + 24, 0x140000000ULL);
    } else {
      put32(b, kOptional + 28, 0x400000);
    }
    put32(b, kOptional + 32, 0x1000);
    put32(b, kOptional + 36, 0x200);
    put32(b, kOptional + 56, static_cast<uint32_t>(size));
    put32(b, kOptional + 60, 0x400);
    put16(b, kOptional + 68, 3);
    put32(b, kOptional + (plus ? 108 : 92), 16);
    for (size_t k = 0; k < sections.size(); ++k) {
      const testSection& s = sections[k];
      size_t at = pe.sectionTable() + 40 * k;
      if (at + 40 > b.size()) break;
      b.replace(at, std::min<size_t>(s.name.size(), 8), s.name.substr(0, 8));
      put32(b, at + 8, s.virtualSize);
      put32(b, at + 12, s.virtualAddress);
      put32(b, at + 16, s.rawSize);
      put32(b, at + 20, s.rawPointer);
      put32(b, at + 36, s.characteristics);
    }
    return pe;
  }

  void setDirectory(int index, uint32_t rva, uint32_t size) {
    put32(bytes, directoryAt(index), rva);
    put32(bytes, directoryAt(index) + 4, size);
  }
  void putText(size_t at, const std::string& text) { bytes.replace(at, text.size() + 1, text + '\0'); }
};

}  // namespace engine::exetest
