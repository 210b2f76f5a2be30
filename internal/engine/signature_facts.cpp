/*
 * Builds the signature group from what the format parsers reported. The detected type selects a
 * row of kSignedFormats, and that parser's signed flag selects the row's present or absent
 * wording; other types get kind "none". verified is false in every result.
 */
#include "internal/engine/signature_facts.h"

#include "internal/engine/heuristics.h"

namespace engine {
namespace {

struct signatureKind {
  std::string_view type;  // detected type, also the group key
  std::string_view kind;
  std::string_view present;
  std::string_view absent;
};

constexpr signatureKind kSignedFormats[] = {
    {"pe", "authenticode", "tabla de certificados presente; no verificada", "sin tabla de certificados"},
    {"macho", "macho-code-signature", "LC_CODE_SIGNATURE presente; no verificada", "sin LC_CODE_SIGNATURE"},
    {"pdf", "pdf-signature", "firma PDF declarada; no verificada", "sin firma PDF"},
};

Fact group(bool present, std::string_view kind, Fact adhoc, std::string_view detail) {
  FactObject g;
  g.emplace_back("present", present);
  g.emplace_back("verified", false);
  g.emplace_back("kind", kind);
  g.emplace_back("adhoc", std::move(adhoc));
  g.emplace_back("detail", detail);
  return Fact(std::move(g));
}

}  // namespace

Fact signatureFacts(const Fact& parsers, std::string_view type) {
  for (const signatureKind& s : kSignedFormats) {
    const Fact* g = parsers.get(s.type);
    // A matching type without a group object, such as a PE whose parser gave null, falls through
    // to kind "none" instead of being reported as an unsigned PE.
    if (type != s.type || !g || !g->isObject()) continue;
    bool present = factTruth(g->get("signed"));
    // Stays a default Fact unless a Mach-O group has adhocSignature, so a missing value is not
    // turned into false.
    Fact adhoc;
    if (s.type == "macho")
      if (const Fact* a = g->get("adhocSignature")) adhoc = *a;
    return group(present, s.kind, std::move(adhoc), present ? s.present : s.absent);
  }
  if (type == "elf") return group(false, "none", Fact(), "ELF no tiene firma de código nativa");
  return group(false, "none", Fact(), "sin firma de código");
}

}  // namespace engine
