// Hand-built Mach-O images and code-signature blobs for the cases no tool
// here produces: damaged command tables, chosen symbol tables, signatures
// with entitlements or certificate slots.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/engine/facts_testing.h"
#include "internal/engine/inflate_testing.h"
#include "internal/engine/parse_macho.h"

namespace engine::machotest {

// The section limit the Mach-O tests parse with.
inline constexpr int64_t kSectionLimit = 8 << 20;

inline Fact parse(const std::string& bytes) { return parseMachO(scanCtx{}, bytes, kSectionLimit); }

// The text of the parse error of bytes, or "" when they parse.
inline std::string parseFailure(const std::string& bytes) {
  return testing::failureText([&] { parse(bytes); });
}

// The bytes of a file of testdata/macho.
inline std::string fixture(const std::string& name) { return testing::readFixture("macho/" + name); }

inline void putWord(std::string& out, uint32_t v, bool bigEndian) {
  for (int i = 0; i < 4; ++i) {
    int shift = bigEndian ? 24 - 8 * i : 8 * i;
    out += static_cast<char>((v >> shift) & 0xFF);
  }
}
inline void putQuad(std::string& out, uint64_t v, bool bigEndian) {
  putWord(out, static_cast<uint32_t>(bigEndian ? v >> 32 : v), bigEndian);
  putWord(out, static_cast<uint32_t>(bigEndian ? v : v >> 32), bigEndian);
}
inline std::string name16(const std::string& name) {
  std::string out = name.substr(0, 16);
  out.resize(16, '\0');
  return out;
}

struct section {
  std::string name;
  std::string segment;
  uint64_t size = 0;
  uint32_t offset = 0;
};

// Builds header + load commands; data placed after them is up to the test.
class image {
 public:
  explicit image(bool is64 = true, bool bigEndian = false, uint32_t cputype = 0x01000007, uint32_t filetype = 2)
      : is64_(is64), big_(bigEndian), cputype_(cputype), filetype_(filetype) {}

  std::string w(uint32_t v) const {
    std::string s;
    putWord(s, v, big_);
    return s;
  }
  std::string q(uint64_t v) const {
    std::string s;
    putQuad(s, v, big_);
    return s;
  }

  // A command of the given payload (the bytes after cmd and cmdsize).
  image& command(uint32_t cmd, const std::string& payload, int64_t cmdsize = -1) {
    std::string c = w(cmd) + w(static_cast<uint32_t>(cmdsize >= 0 ? cmdsize : 8 + payload.size())) + payload;
    commands_ += c;
    ++ncmds_;
    return *this;
  }
  // A command naming a text by an offset field at +8 (rpath, environment).
  image& text(uint32_t cmd, const std::string& value) { return command(cmd, w(12) + padded(value)); }
  // A dylib command: name offset, timestamp, current and compatibility versions.
  image& dylib(uint32_t cmd, const std::string& name) { return command(cmd, w(24) + w(0) + w(0) + w(0) + padded(name)); }
  image& segment(const std::string& name, uint32_t initprot, const std::vector<section>& sections = {},
                 int64_t declaredSections = -1) {
    std::string p = name16(name);
    if (is64_) p += q(0) + q(0x1000) + q(0) + q(0) + w(7) + w(initprot);
    else p += w(0) + w(0x1000) + w(0) + w(0) + w(7) + w(initprot);
    p += w(static_cast<uint32_t>(declaredSections >= 0 ? declaredSections : sections.size())) + w(0);
    for (const auto& s : sections) {
      p += name16(s.name) + name16(s.segment);
      if (is64_) p += q(0) + q(s.size) + w(s.offset) + w(0) + w(0) + w(0) + w(0x400) + w(0) + w(0) + w(0);
      else p += w(0) + w(static_cast<uint32_t>(s.size)) + w(s.offset) + w(0) + w(0) + w(0) + w(0x400) + w(0) + w(0);
    }
    return command(is64_ ? 0x19 : 0x1, p);
  }
  image& codeSignature(uint32_t dataoff, uint32_t datasize) { return command(0x1D, w(dataoff) + w(datasize)); }
  image& symtab(uint32_t symoff, uint32_t nsyms, uint32_t stroff, uint32_t strsize) {
    return command(0x2, w(symoff) + w(nsyms) + w(stroff) + w(strsize));
  }

  image& ncmds(uint32_t n) { ncmdsOverride_ = n; return *this; }
  image& sizeofcmds(uint32_t n) { sizeofcmdsOverride_ = n; return *this; }

  int64_t headerSize() const { return is64_ ? 32 : 28; }
  std::string build() const {
    std::string out;
    putWord(out, is64_ ? 0xFEEDFACF : 0xFEEDFACE, big_);
    out += w(cputype_) + w(3) + w(filetype_);
    out += w(ncmdsOverride_ >= 0 ? static_cast<uint32_t>(ncmdsOverride_) : ncmds_);
    out += w(static_cast<uint32_t>(sizeofcmdsOverride_ >= 0 ? sizeofcmdsOverride_ : static_cast<int64_t>(commands_.size())));
    out += w(0x200085);
    if (is64_) out += w(0);
    return out + commands_;
  }
  // build() padded with zeros to `at`, followed by data.
  std::string buildWith(int64_t at, const std::string& data) const {
    std::string out = build();
    out.resize(static_cast<size_t>(at), '\0');
    return out + data;
  }

  // A symbol entry of this image's word size.
  std::string nlist(uint32_t strx, uint8_t type) const {
    std::string s = w(strx);
    s += static_cast<char>(type);
    s += std::string(3, '\0');  // n_sect, n_desc
    return s + (is64_ ? q(0) : w(0));
  }

 private:
  static std::string padded(std::string s) {
    s += '\0';
    s.resize((s.size() + 7) / 8 * 8, '\0');
    return s;
  }

  bool is64_, big_;
  uint32_t cputype_, filetype_;
  uint32_t ncmds_ = 0;
  int64_t ncmdsOverride_ = -1, sizeofcmdsOverride_ = -1;
  std::string commands_;
};

// An embedded-signature superblob; every word is big-endian.
inline std::string superblob(const std::vector<std::pair<uint32_t, std::string>>& blobs,
                             uint32_t magic = 0xFADE0CC0) {
  std::string index, body;
  uint32_t offset = 12 + 8 * static_cast<uint32_t>(blobs.size());
  for (const auto& [slot, blob] : blobs) {
    putWord(index, slot, true);
    putWord(index, offset + static_cast<uint32_t>(body.size()), true);
    body += blob;
  }
  std::string out;
  putWord(out, magic, true);
  putWord(out, static_cast<uint32_t>(12 + index.size() + body.size()), true);
  putWord(out, static_cast<uint32_t>(blobs.size()), true);
  return out + index + body;
}
inline std::string blob(uint32_t magic, const std::string& payload) {
  std::string out;
  putWord(out, magic, true);
  putWord(out, static_cast<uint32_t>(8 + payload.size()), true);
  return out + payload;
}
inline std::string entitlementsBlob(const std::string& plist) { return blob(0xFADE7171, plist); }
inline std::string plist(const std::vector<std::string>& keys) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& k : keys) out += "\t<key>" + k + "</key>\n\t<true/>\n";
  return out + "</dict>\n</plist>\n";
}

}  // namespace engine::machotest
