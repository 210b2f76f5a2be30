/*
 * Runs signatureFacts over a table of parser results and detected types, and compares the five
 * members of the returned group with the expected ones. The rows cover signed and unsigned
 * formats, parsers that gave no group, and types without a row of their own.
 */
#include "internal/engine/signature_facts.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

// Builds a parsers map with a single format key, as if only that parser had run.
Fact table(std::string_view key, Fact group) {
  Fact t = Fact::object();
  t.set(key, std::move(group));
  return t;
}

Fact group(std::initializer_list<FactMember> members) { return Fact(FactObject(members)); }

TEST(SignatureFactsTest, Cases) {
  struct testCase {
    std::string name;
    Fact parsers;
    std::string type;
    bool present;
    std::string kind;
    Fact adhoc;
    std::string detail;
  };
  // Some rows differ by one detail. "unsigned pe" has a group and keeps kind "authenticode", while
  // "failed pe" has a null one and gets "none". The ELF row sets signed to true to show that the
  // flag is ignored there, and the zip row shows that a group under another key does not count for
  // type "pe".
  const testCase cases[] = {
      {"signed pe", table("pe", group({{"signed", true}})), "pe", true, "authenticode", Fact(),
       "tabla de certificados presente; no verificada"},
      {"unsigned pe", table("pe", group({{"signed", false}})), "pe", false, "authenticode", Fact(),
       "sin tabla de certificados"},
      {"failed pe", table("pe", Fact()), "pe", false, "none", Fact(), "sin firma de código"},
      {"ad-hoc mach-o", table("macho", group({{"signed", true}, {"adhocSignature", true}})), "macho", true,
       "macho-code-signature", Fact(true), "LC_CODE_SIGNATURE presente; no verificada"},
      {"unsigned mach-o", table("macho", group({{"signed", false}})), "macho", false, "macho-code-signature", Fact(),
       "sin LC_CODE_SIGNATURE"},
      {"signed pdf", table("pdf", group({{"signed", true}})), "pdf", true, "pdf-signature", Fact(),
       "firma PDF declarada; no verificada"},
      {"pdf without group", Fact::object(), "pdf", false, "none", Fact(), "sin firma de código"},
      {"elf", table("elf", group({{"signed", true}})), "elf", false, "none", Fact(),
       "ELF no tiene firma de código nativa"},
      {"zip appended to a pe", table("zip", group({})), "pe", false, "none", Fact(), "sin firma de código"},
      {"script", Fact::object(), "script", false, "none", Fact(), "sin firma de código"},
  };
  for (const testCase& c : cases) {
    Fact g = signatureFacts(c.parsers, c.type);
    EXPECT_EQ(*g.get("present"), Fact(c.present)) << c.name;
    EXPECT_EQ(*g.get("verified"), Fact(false)) << c.name;
    EXPECT_EQ(*g.get("kind"), Fact(c.kind)) << c.name;
    EXPECT_EQ(*g.get("adhoc"), c.adhoc) << c.name;
    EXPECT_EQ(*g.get("detail"), Fact(c.detail)) << c.name;
  }
}

}  // namespace
}  // namespace engine
