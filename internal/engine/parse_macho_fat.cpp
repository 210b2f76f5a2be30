// Universal files: an architecture table in front of up to 32 images, of
// which the first 8 are parsed and merged into one `macho` group.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <unordered_set>

#include "internal/engine/attempt.h"
#include "internal/engine/parse_macho.h"
#include "internal/engine/parse_macho_segment.h"

namespace engine {
namespace {

constexpr uint32_t kMaxDeclaredSlices = 32;
constexpr uint32_t kMaxParsedSlices = 8;
constexpr int64_t kTableStart = 8;
constexpr int64_t kMinSlice = 28;
constexpr size_t kMaxImports = 4096;

struct sliceEntry {
  int64_t offset;
  int64_t size;
};

sliceEntry readEntry(const reader& table, uint32_t index, bool fat64) {
  if (fat64) {
    int64_t entry = kTableStart + 32 * static_cast<int64_t>(index);
    return {table.u64(entry + 8), table.u64(entry + 16)};
  }
  int64_t entry = kTableStart + 20 * static_cast<int64_t>(index);
  return {table.u32(entry + 8), table.u32(entry + 12)};
}

// The distinct texts of one list over all images, in order of first appearance.
Fact mergedTexts(const std::vector<Fact>& images, std::string_view key, size_t cap = SIZE_MAX) {
  Fact out = Fact::list();
  std::unordered_set<std::string> seen;
  for (const Fact& image : images)
    for (const Fact& item : image.get(key)->asList()) {
      if (out.asList().size() >= cap) return out;
      if (seen.insert(item.asString()).second) out.push(item);
    }
  return out;
}

Fact sliceSummary(const Fact& image) {
  Fact s = Fact::object();
  for (auto key : {"cpuName", "offset", "size", "signed", "encrypted", "rwxSegmentCount"}) s.set(key, *image.get(key));
  return s;
}

// Segments can number hundreds of thousands: they are moved, never copied
// (the sections of repeated images stay shared).
Fact merge(std::vector<Fact> images, uint32_t declared) {
  Fact architectures = Fact::list(), slices = Fact::list(), segments = Fact::list();
  bool allSigned = true, allPIE = true, anyEncrypted = false;
  int64_t rwx = 0;
  for (size_t n = 0; n < images.size(); ++n) {
    Fact& image = images[n];
    const Fact& cpu = *image.get("cpuName");
    architectures.push(cpu);
    slices.push(sliceSummary(image));
    allSigned = allSigned && image.get("signed")->asBool();
    allPIE = allPIE && image.get("pie")->asBool();
    anyEncrypted = anyEncrypted || image.get("encrypted")->asBool();
    rwx += image.get("rwxSegmentCount")->asInt();
    for (auto& [key, value] : image.asObject()) {
      if (key != "segments") continue;
      for (Fact& seg : value.asList()) {
        seg.set("slice", n);
        seg.set("cpuName", cpu);
        segments.push(std::move(seg));
      }
    }
  }
  Fact dylibs = mergedTexts(images, "dylibs"), rpaths = mergedTexts(images, "rpaths");
  Fact environment = mergedTexts(images, "dyldEnvironment"), suspicious = mergedTexts(images, "suspiciousDylibs");
  Fact imports = mergedTexts(images, "imports", kMaxImports);
  int64_t importCount = static_cast<int64_t>(imports.asList().size());

  Fact merged = std::move(images.front());
  merged.set("fat", true);
  merged.set("pie", allPIE);
  merged.set("segments", std::move(segments));
  merged.set("rwxSegmentCount", rwx);
  merged.set("dylibs", std::move(dylibs));
  merged.set("imports", std::move(imports));
  merged.set("importCount", importCount);
  merged.set("rpaths", std::move(rpaths));
  merged.set("dyldEnvironment", std::move(environment));
  merged.set("suspiciousDylibs", std::move(suspicious));
  merged.set("signed", allSigned);
  merged.set("encrypted", anyEncrypted);
  merged.set("sliceCount", declared);
  merged.set("architectures", std::move(architectures));
  merged.set("slices", std::move(slices));
  return merged;
}

}  // namespace

Fact parseFat(const scanCtx& ctx, std::string_view bytes, bool fat64, int64_t maxSection, fatWork* work) {
  reader table(bytes, true, "macho-fat");
  uint32_t declared = table.u32(4);
  if (declared < 1 || declared > kMaxDeclaredSlices) throw parseError("Número de arquitecturas fat inválido.");
  int64_t entrySize = fat64 ? 32 : 20;
  if (table.size() < kTableStart + declared * entrySize) throw parseError("Tabla fat truncada.");

  std::vector<Fact> images;
  // Entries naming the same bytes share one parse: the image's index in
  // images, or nullopt when it failed.
  std::map<std::pair<int64_t, int64_t>, std::optional<size_t>> parsed;
  // Images that overlap share the section lists of the tables they both read.
  sectionTables tables;
  for (uint32_t i = 0; i < std::min(declared, kMaxParsedSlices); ++i) {
    sliceEntry e = readEntry(table, i, fat64);
    if (e.offset < kTableStart || e.size < kMinSlice || e.offset + e.size > table.size()) continue;
    auto [known, fresh] = parsed.try_emplace({e.offset, e.size});
    if (!fresh) {
      ctx.check();
      if (known->second) images.push_back(images[*known->second]);
      continue;
    }
    if (work) ++work->imageParses;
    // A damaged slice is left out; the deadline still ends the analysis.
    attempt([&] {
      images.push_back(
          parseThin(ctx, bytes, e.offset, e.offset + e.size, maxSection, true, e.offset, e.size, &tables));
      known->second = images.size() - 1;
    });
  }
  if (images.empty()) throw parseError("Ninguna arquitectura fat se pudo analizar.");
  Fact merged = merge(std::move(images), declared);
  // Sections left out for the bound make the group incomplete, whichever image lost them.
  if (tables.cut()) {
    for (auto& [key, value] : merged.asObject())
      if (key == "warnings") value.push("Secciones Mach-O omitidas: demasiadas en el archivo universal.");
    merged.set("ok", false);
  }
  return merged;
}

}  // namespace engine
