/*
 * Turns the bytes of a ZIP archive into a group of facts and a list of its entries. A backwards
 * scan finds the end record, which leads to the central directory; that is walked entry by entry
 * for names, sizes and data offsets. Contents are sampled only afterwards, because that pass
 * relies on the offsets and flags the walk stored in zipInfo. One list of warnings runs through
 * these steps, and the archive is ok only if it ends empty. A missing end record or a directory
 * outside the data raises parseError, while lesser damage keeps what was read so far.
 */
#include "internal/engine/parse_zip.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/engine/parse_inflate_entry.h"
#include "internal/engine/parse_error.h"
#include "internal/engine/parse_zip_names.h"
#include "internal/engine/parse_zip_rels.h"
#include "internal/engine/reader.h"
#include "internal/engine/text.h"

namespace engine {
namespace {

constexpr uint32_t kSigEndRecord = 0x06054B50;
constexpr uint32_t kSigZip64Locator = 0x07064B50;
constexpr uint32_t kSigZip64EndRecord = 0x06064B50;
constexpr uint32_t kSigCentralHeader = 0x02014B50;
constexpr uint32_t kSigLocalHeader = 0x04034B50;

constexpr int64_t kEndRecordSize = 22;
constexpr int64_t kMaxArchiveComment = 65535;
constexpr int64_t kZip64EndRecordSize = 56;
constexpr int64_t kLocatorSearch = 4096;
constexpr int64_t kCentralHeaderSize = 46;
constexpr int64_t kLocalHeaderSize = 30;
// A count, size or offset with all its bits set did not fit its field, and the real value is in a
// ZIP64 structure.
constexpr uint32_t kMarker16 = 0xFFFF;
constexpr uint32_t kMarker32 = 0xFFFFFFFF;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr int64_t kFlagEncrypted = 0x1;
constexpr int64_t kFlagUTF8 = 0x800;

constexpr int64_t kMaxEntries = 16384;
constexpr int64_t kCommentMax = 1024;
// An entry is a bomb when it inflates over 1 MiB at more than 200 to 1; an
// archive is one when its entries declare more than 512 MiB in all.
constexpr int64_t kBombMinEntrySize = 1048576;
constexpr double kBombRatio = 200;
constexpr double kBombTotal = 536870912;
// Heads read by the content pass: 8 KiB to spot executables, within a 512 MiB
// budget; relationship parts are read further and outside the budget.
constexpr size_t kRelationshipHead = 262144;
constexpr int64_t kHeadBudget = 536870912;

struct directoryLocation {
  int64_t declaredCount = 0;
  int64_t size = 0;
  int64_t offset = 0;
  bool zip64 = false;
  // Added to the stored directory offset and to each local header offset to get positions in the
  // data; it stays 0 once a ZIP64 end record is used.
  int64_t prefix = 0;
};

// Steps through the end record, the ZIP64 end record when the 32-bit fields
// are saturated, and the self-extractor prefix.
directoryLocation locateDirectory(const reader& r, int64_t eocd, std::vector<std::string>& warnings) {
  directoryLocation dir;
  dir.declaredCount = r.u16(eocd + 10);
  dir.size = r.u32(eocd + 12);
  dir.offset = r.u32(eocd + 16);
  // One saturated field is enough to look for the ZIP64 record. When that record is usable all
  // three values come from it, even those that fitted; otherwise the end record's values stand and
  // a warning is left.
  if (dir.declaredCount == kMarker16 || dir.size == kMarker32 || dir.offset == kMarker32) {
    int64_t locator = findBackwards(r.data(), kSigZip64Locator, eocd);
    if (locator < 0) {
      warnings.emplace_back("Valores ZIP64 sin localizador.");
    } else {
      int64_t record = r.u64(locator + 8);
      if (record + kZip64EndRecordSize > r.size() || r.u32(record) != kSigZip64EndRecord) {
        warnings.emplace_back("Localizador ZIP64 inválido.");
      } else {
        dir.declaredCount = r.u64(record + 32);
        dir.size = r.u64(record + 40);
        dir.offset = r.u64(record + 48);
        dir.zip64 = true;
      }
    }
  }
  // The prefix is worked out by assuming the directory ends where the end record begins. In a
  // ZIP64 archive the ZIP64 end record and its locator lie between the two, so that sum would not
  // hold.
  if (!dir.zip64) dir.prefix = archivePrefix(r.data(), eocd, dir.offset, dir.size);
  int64_t start = dir.offset + dir.prefix;
  // The size is compared with the room left after start rather than added to it, since a huge
  // declared size could overflow the sum.
  if (start > r.size() || dir.size > r.size() - start) throw parseError("Directorio central ZIP fuera de rango.");
  return dir;
}

// Everything the directory walk gathers besides the entries themselves.
struct directoryFacts {
  std::vector<std::string> names, macros, traversal, encrypted, executables;
  // Doubles, because declared sizes may be 64-bit values whose integer sum could overflow.
  double totalUncompressed = 0;
  double totalCompressed = 0;
  bool bomb = false;
};

// Works on declared sizes alone, without inflating anything. The first test also keeps a zero
// compressed size out of the division.
bool isEntryBomb(const zipEntry& e) {
  if (e.compressedSize <= 0 || e.uncompressedSize <= kBombMinEntrySize || e.directory) return false;
  double ratio = static_cast<double>(e.uncompressedSize) / static_cast<double>(e.compressedSize);
  // Rounding comes before the comparison: 2,000,000 bytes from 10,000 is exactly 200 and passes,
  // while the same from 9,000 is 222.22 and counts as a bomb.
  return roundTo(ratio, 2) > kBombRatio;
}

void walkDirectory(const scanCtx& ctx, const reader& r, const directoryLocation& dir, zipInfo& info,
                   directoryFacts& facts, std::vector<std::string>& warnings) {
  int64_t pos = dir.offset + dir.prefix;
  // The cap bounds the work whatever count the archive declares; going over it adds a warning
  // after the loop.
  int64_t toRead = std::min(dir.declaredCount, kMaxEntries);
  for (int64_t i = 0; i < toRead; ++i) {
    ctx.check();
    // Each header's position follows from the lengths in the one before, so after a bad signature
    // there is no known place to resume. The walk stops and keeps the entries already listed.
    if (!r.fits(pos, kCentralHeaderSize) || r.u32(pos) != kSigCentralHeader) {
      warnings.push_back("Entrada central " + std::to_string(i) + " inválida.");
      break;
    }
    zipEntry e;
    e.flags = r.u16(pos + 8);
    e.method = r.u16(pos + 10);
    e.compressedSize = r.u32(pos + 20);
    e.uncompressedSize = r.u32(pos + 24);
    int64_t nameLen = r.u16(pos + 28);
    int64_t extraLen = r.u16(pos + 30);
    int64_t commentLen = r.u16(pos + 32);
    int64_t localHeader = r.u32(pos + 42);
    int64_t entrySize = kCentralHeaderSize + nameLen + extraLen + commentLen;
    // The variable-length tail must fit as well before the name and extra field are sliced out of
    // it.
    if (!r.fits(pos, entrySize)) {
      warnings.push_back("Entrada central " + std::to_string(i) + " truncada.");
      break;
    }
    std::string_view rawName = r.slice(pos + kCentralHeaderSize, nameLen);
    // Without the UTF-8 flag each byte is taken as one Latin-1 character, so no name is rejected
    // for its encoding.
    e.name = (e.flags & kFlagUTF8) ? decodeUTF8(rawName) : latin1(rawName);
    bool wantU = e.uncompressedSize == kMarker32, wantC = e.compressedSize == kMarker32,
         wantO = localHeader == kMarker32;
    // The ZIP64 extra field holds only the values whose 32-bit fields are saturated, so the parser
    // must be told which to expect. A value it cannot supply stays -1 and the 32-bit one is kept.
    if (wantU || wantC || wantO) {
      zip64Values z = parseZip64Extra(r.slice(pos + kCentralHeaderSize + nameLen, extraLen), wantU, wantC, wantO);
      if (z.uncompressed >= 0) e.uncompressedSize = z.uncompressed;
      if (z.compressed >= 0) e.compressedSize = z.compressed;
      if (z.offset >= 0) localHeader = z.offset;
    }
    // An unusable local header yields -1 and the entry is still listed, so its name and sizes
    // count in the facts.
    e.dataOffset = localDataOffset(r.data(), localHeader + dir.prefix, warnings);
    e.encrypted = (e.flags & kFlagEncrypted) != 0;
    e.directory = !e.name.empty() && e.name.back() == '/';
    e.relationship = isRelationshipName(e.name);
    e.macro = isMacroEntry(e.name);

    facts.names.push_back(e.name);
    if (isEntryBomb(e)) facts.bomb = true;
    if (e.macro) facts.macros.push_back(e.name);
    if (isTraversal(e.name)) facts.traversal.push_back(e.name);
    if (e.encrypted) facts.encrypted.push_back(e.name);
    if (isExecutableName(e.name)) facts.executables.push_back(e.name);
    facts.totalUncompressed += static_cast<double>(e.uncompressedSize);
    facts.totalCompressed += static_cast<double>(e.compressedSize);
    // The move comes last because the facts above still need the entry's name and sizes.
    info.entries.push_back(std::move(e));
    pos += entrySize;
  }
  if (dir.declaredCount > kMaxEntries)
    warnings.push_back("Se limitaron las entradas a " + std::to_string(kMaxEntries) + ".");
}

// A head that starts with a PE image's DOS header and PE signature.
bool isPEHead(std::string_view head) {
  // The DOS header takes 64 bytes and holds the offset of the PE signature in its last four, at
  // 60.
  if (head.size() < 64 || !head.starts_with("MZ")) return false;
  int64_t peOffset = reader(head, false, "zip").u32(60);
  if (peOffset == 0 || static_cast<int64_t>(head.size()) < peOffset + 4) return false;
  // The explicit length keeps the two NUL bytes in the comparison. With an offset of 128 the head
  // must hold at least 132 bytes to get here.
  return head.substr(static_cast<size_t>(peOffset), 4) == std::string_view("PE\0\0", 4);
}

struct contentFacts {
  distinctTexts external, templates;
  std::vector<std::string> embeddedExecutables;
};

// Entries read the same way from the same local header give the same bytes.
using entryKey = std::tuple<int64_t, int64_t, int64_t>;
entryKey keyOf(const zipEntry& e) { return {e.dataOffset, e.compressedSize, e.method}; }

// Reads the heads of the entries: relationship parts for external targets,
// and every entry's first bytes for executables stored inside. A central
// directory may point thousands of entries at one local header, so each is
// read and judged once. The texts found are distinct lists, so a relationship
// part already scanned adds nothing; a repeated head still counts toward the
// budget, so the facts do not depend on the sharing.
contentFacts scanContents(const scanCtx& ctx, std::string_view data, zipInfo& info,
                          std::vector<std::string>& warnings, zipWork& work) {
  contentFacts facts;
  std::set<entryKey> scannedRelationships;
  std::map<entryKey, std::pair<int64_t, bool>> heads;  // head size, PE image
  int64_t budget = 0;
  for (const zipEntry& e : info.entries) {
    ctx.check();
    if (e.directory || e.encrypted) continue;
    // The key is recorded before the read, so a part that cannot be read is not tried again under
    // another name.
    if (e.relationship && scannedRelationships.insert(keyOf(e)).second) {
      if (auto head = readEntryHead(ctx, data, e, kRelationshipHead)) {
        ++work.relationshipReads;
        scanRelationships(decodeUTF8(*head), facts.external, facts.templates);
      }
    }
    // With no compressed bytes there is nothing to examine, so the entry takes no place among the
    // kept heads.
    if (e.compressedSize == 0) continue;
    if (budget >= kHeadBudget) {
      warnings.emplace_back("Se agotó el presupuesto de lectura de entradas.");
      break;
    }
    // The size -1 marks a head as unreadable until a read succeeds, and later entries with the
    // same key inherit that result.
    auto [it, fresh] = heads.try_emplace(keyOf(e), -1, false);
    if (fresh) {
      std::optional<entryHead> head = readEntryStart(ctx, data, e, kZipEntryHeadBytes);
      if (head) {
        ++work.headReads;
        it->second = {static_cast<int64_t>(head->bytes.size()), isPEHead(head->bytes)};
      }
      // The head is moved away here, so its size and PE verdict must be stored first. Failed reads
      // are kept too, as nullopt, and use up places in the limit.
      if (info.heads.size() < kKeptZipHeads) info.heads.emplace(keyOf(e), std::move(head));
    }
    const auto [headSize, peImage] = it->second;
    if (headSize < 0) continue;
    budget += headSize;
    // The verdict is shared but the name is not: each entry that points at the same program is
    // reported.
    if (peImage) facts.embeddedExecutables.push_back(e.name);
  }
  return facts;
}

// An OOXML package has a content-types part and a Word, Excel or PowerPoint
// folder; the kind is the first of those found in that order of preference.
const char* ooxmlKindOf(const std::vector<std::string>& names) {
  // The match is case-sensitive and anchored at the start, so "docs/word/x" does not make a Word
  // document.
  auto any = [&](std::string_view prefix) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
  };
  if (std::find(names.begin(), names.end(), "[Content_Types].xml") == names.end()) return nullptr;
  if (any("word/")) return "word";
  if (any("xl/")) return "excel";
  if (any("ppt/")) return "powerpoint";
  return nullptr;
}

}  // namespace

int64_t findEOCD(std::string_view data) {
  int64_t size = static_cast<int64_t>(data.size());
  if (size < kEndRecordSize) return -1;
  // The comment's length field has 16 bits, so the record starts at most 22 + 65,535 = 65,557
  // bytes before the end.
  int64_t lowest = std::max<int64_t>(0, size - kEndRecordSize - kMaxArchiveComment);
  // Nearly every position fails on the signature's first byte: test it
  // before reading all four, and skip eight positions at a time while none
  // holds it (a word has a zero byte where it equals the repeated byte).
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kFirstByte = (kSigEndRecord & 0xFF) * kOnes;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  auto matches = [&](int64_t pos) {
    return p[pos] == (kSigEndRecord & 0xFF) && base::LoadLE32(data, static_cast<size_t>(pos)) == kSigEndRecord;
  };
  // Starting here leaves room for a whole fixed-size record, so callers can read its fields from
  // the returned position. Going downwards makes the match nearest the end win.
  int64_t pos = size - kEndRecordSize;
  for (; pos - 7 >= lowest; pos -= 8) {
    uint64_t word;
    std::memcpy(&word, p + pos - 7, sizeof word);
    const uint64_t x = word ^ kFirstByte;
    // The result is zero exactly when no byte of x is zero, so a skipped block cannot hide a
    // signature. Only the presence of such a byte matters, which makes the machine's byte order
    // irrelevant.
    if (((x - kOnes) & ~x & (kOnes << 7)) == 0) continue;
    // Checked from the highest position down, to keep the order of a plain backwards scan.
    for (int64_t at = pos; at > pos - 8; --at)
      if (matches(at)) return at;
  }
  // Handles the last positions, fewer than eight, where a full word would reach below the lowest
  // one allowed.
  for (; pos >= lowest; --pos)
    if (matches(pos)) return pos;
  return -1;
}

int64_t findBackwards(std::string_view data, uint32_t signature, int64_t end) {
  reader r(data, false, "zip");
  int64_t lowest = std::max<int64_t>(0, end - kLocatorSearch);
  // The first candidate ends exactly at end, so a match never overlaps the record that starts
  // there. If end is below 4 the loop does not run.
  for (int64_t pos = end - 4; pos >= lowest; --pos)
    if (r.fits(pos, 4) && r.u32(pos) == signature) return pos;
  return -1;
}

int64_t archivePrefix(std::string_view data, int64_t eocd, int64_t dirOffset, int64_t dirSize) {
  reader r(data, false, "zip");
  // A directory header at the stored offset means the offsets are already right, even if a stub
  // comes first.
  if (r.fits(dirOffset, 4) && r.u32(dirOffset) == kSigCentralHeader) return 0;
  // With the end record at 1500, a directory of 300 bytes and a stored offset of 1000, the
  // directory really starts at 1200 and the prefix is 200. The signature must confirm it, or 0 is
  // returned.
  int64_t candidate = eocd - dirSize;
  if (dirOffset < candidate && r.fits(candidate, 4) && r.u32(candidate) == kSigCentralHeader)
    return candidate - dirOffset;
  return 0;
}

int64_t localDataOffset(std::string_view data, int64_t localHeader, std::vector<std::string>& warnings) {
  reader r(data, false, "zip");
  if (!r.fits(localHeader, kLocalHeaderSize)) {
    warnings.emplace_back("Cabecera local ZIP fuera de rango.");
    return -1;
  }
  if (r.u32(localHeader) != kSigLocalHeader) {
    warnings.emplace_back("Firma de cabecera local ZIP inválida.");
    return -1;
  }
  // The lengths come from the local header because its extra field may differ from the central
  // one. A header at 100 with an 8-byte name and 4 extra bytes puts the data at 142.
  int64_t start = localHeader + kLocalHeaderSize + r.u16(localHeader + 26) + r.u16(localHeader + 28);
  // Data that would start at or past the end gives -1 without a warning.
  return start >= r.size() ? -1 : start;
}

zip64Values parseZip64Extra(std::string_view extra, bool wantUncompressed, bool wantCompressed, bool wantOffset) {
  reader r(extra, false, "zip64");
  for (int64_t pos = 0; r.fits(pos, 4);) {
    uint16_t id = r.u16(pos);
    int64_t size = r.u16(pos + 2);
    // A record longer than the field makes the rest unreadable, so every value is reported absent.
    if (!r.fits(pos + 4, size)) return {};
    if (id == kZip64ExtraId) {
      zip64Values v;
      reader record(r.slice(pos + 4, size), false, "zip64");
      int64_t at = 0;
      // The values have a fixed order but no labels, and an unwanted one takes no space. If only
      // compressed size and offset are wanted, they are read from bytes 0 and 8.
      for (auto [want, out] : {std::pair{wantUncompressed, &v.uncompressed}, std::pair{wantCompressed, &v.compressed},
                               std::pair{wantOffset, &v.offset}}) {
        if (!want) continue;
        // A short record keeps the values already read and leaves the rest at -1.
        if (!record.fits(at, 8)) break;
        *out = record.u64(at);
        at += 8;
      }
      return v;
    }
    pos += 4 + size;
  }
  return {};
}

zipParse parseZip(const scanCtx& ctx, std::string_view data, zipWork* work) {
  int64_t eocd = findEOCD(data);
  if (eocd < 0) throw parseError("Fin de directorio ZIP (EOCD) ausente.");
  reader r(data, false, "zip");
  std::vector<std::string> warnings;
  directoryLocation dir = locateDirectory(r, eocd, warnings);

  zipParse out;
  directoryFacts entries;
  walkDirectory(ctx, r, dir, out.info, entries, warnings);
  const char* kind = ooxmlKindOf(entries.names);
  zipWork unused;
  contentFacts contents = scanContents(ctx, data, out.info, warnings, work ? *work : unused);

  Fact g = Fact::object();
  g.set("format", "zip");
  // Must come after both passes, since either can add a warning.
  g.set("ok", warnings.empty());
  g.set("prefixBytes", dir.prefix);
  g.set("zip64", dir.zip64);
  g.set("entryCount", static_cast<int64_t>(out.info.entries.size()));
  g.set("declaredEntryCount", dir.declaredCount);
  g.set("comment", r.cstring(eocd + kEndRecordSize, kCommentMax));
  g.set("names", Fact::texts(entries.names));
  g.set("totalUncompressed", entries.totalUncompressed);
  g.set("totalCompressed", entries.totalCompressed);
  // An archive with no compressed bytes has no ratio, so the division is avoided and an empty Fact
  // is set.
  g.set("compressionRatio",
        entries.totalCompressed == 0 ? Fact() : Fact(roundTo(entries.totalUncompressed / entries.totalCompressed, 2)));
  // Either one extreme entry or the declared total is enough.
  g.set("zipBomb", entries.bomb || entries.totalUncompressed > kBombTotal);
  g.set("isOoxml", kind != nullptr);
  g.set("ooxmlKind", kind ? Fact(kind) : Fact());
  g.set("macros", Fact::texts(entries.macros));
  g.set("macroCount", static_cast<int64_t>(entries.macros.size()));
  g.set("externalRelationships", Fact::texts(contents.external.items()));
  g.set("externalTemplateRelationships", Fact::texts(contents.templates.items()));
  g.set("embeddedExecutables", Fact::texts(contents.embeddedExecutables));
  g.set("pathTraversal", Fact::texts(entries.traversal));
  g.set("encryptedEntries", Fact::texts(entries.encrypted));
  g.set("executableEntries", Fact::texts(entries.executables));
  // Judged by entry names alone; programs recognised by their content appear only under
  // embeddedExecutables.
  g.set("hasExecutableContent", !entries.executables.empty());
  g.set("warnings", Fact::texts(warnings));
  out.group = std::move(g);
  return out;
}

}  // namespace engine
