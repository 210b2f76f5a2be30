/*
 * Checks the signature readers on superblobs built in memory by the machotest helpers and, once,
 * on a property list fixture. Most tests wrap a superblob in signedImage, which puts it behind
 * filler and passes the same offset and size to both readers. Damage is made by editing bytes of a
 * built superblob or by cutting it, so the positions used depend on the big-endian layout that the
 * helpers write.
 */
#include "internal/engine/parse_macho_signature.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/engine/parse_macho_testing.h"

namespace engine {
namespace {

using machotest::blob;
using machotest::entitlementsBlob;
using machotest::plist;
using machotest::superblob;
using strings = std::vector<std::string>;

constexpr uint32_t kCodeDirectory = 0, kRequirements = 2, kEntitlements = 5, kCMS = 0x10000;

// An image whose signature starts at 64, after filler standing for the code.
struct signedImage {
  std::string bytes;
  // Not const: a test may shrink datasize after construction to declare less than the image holds.
  int64_t dataoff = 64, datasize = 0;
  explicit signedImage(const std::string& sig) : bytes(std::string(64, 'c') + sig), datasize(sig.size()) {}
  std::optional<bool> adhoc() const { return isAdHocSignature(bytes, dataoff, datasize); }
  strings entitlements() const { return parseEntitlements(bytes, dataoff, datasize); }
};



TEST(MachOSignature, CmsSlotMeansNotAdHoc) {
  std::vector<std::pair<uint32_t, std::string>> slots = {
      {kCodeDirectory, blob(0xFADE0C02, "cd")},
      {kRequirements, blob(0xFADE0C01, "")},
      {kEntitlements, entitlementsBlob(plist({"com.apple.security.app-sandbox"}))},
      {kCMS, blob(0xFADE0B01, "cms")},
  };
  signedImage withCms(superblob(slots));
  EXPECT_EQ(withCms.adhoc(), false);
  EXPECT_EQ(withCms.entitlements(), strings{"com.apple.security.app-sandbox"});
  // The CMS entry is last, so removing it leaves the other slots unchanged and it alone flips the
  // answer.
  slots.pop_back();
  EXPECT_EQ(signedImage(superblob(slots)).adhoc(), true);
}

TEST(MachOSignature, UnreadableSuperblobs) {
  std::string sig = superblob({{kEntitlements, entitlementsBlob(plist({"k"}))}});
  std::string count65 = sig;
  // The count is the big-endian word at 8 to 11, so byte 11 is its low byte; 65 is one above the
  // accepted maximum.
  count65[11] = 65;
  std::string wrongMagic = superblob({{kEntitlements, entitlementsBlob(plist({"k"}))}}, 0xFADE0CC1);
  for (const auto& bytes : {count65, wrongMagic}) {
    signedImage img(bytes);
    EXPECT_EQ(img.adhoc(), std::nullopt);
    EXPECT_TRUE(img.entitlements().empty());
  }
  signedImage small(sig);
  // One byte short of the 12-byte header. The image still holds the whole superblob, so the
  // declared size alone causes the refusal.
  small.datasize = 11;
  EXPECT_EQ(small.adhoc(), std::nullopt);
  EXPECT_TRUE(small.entitlements().empty());
  // dataoff + 12 past the image.
  EXPECT_EQ(isAdHocSignature(sig, 1, 12), std::nullopt);
}

TEST(MachOSignature, EmptyIndexIsAdHocWithoutEntitlements) {
  // A count of zero is a readable superblob, hence true and not an empty optional.
  signedImage img(superblob({}));
  EXPECT_EQ(img.adhoc(), true);
  EXPECT_TRUE(img.entitlements().empty());
}

TEST(MachOSignature, IndexWalkStopsAtImageEnd) {
  // Four entries declared; the image ends inside the fourth.
  auto cut = [](uint32_t thirdSlot) {
    std::string sig = superblob({{kCodeDirectory, ""}, {kRequirements, ""}, {thirdSlot, ""}, {kCMS, ""}});
    // Keeps 12 + 24 + 4 = 40 bytes: the header, three whole entries and only the slot word of the
    // fourth. That word says CMS, yet it must not count because its entry is incomplete.
    return signedImage(sig.substr(0, 12 + 8 * 3 + 4));
  };
  EXPECT_EQ(cut(kRequirements).adhoc(), true);
  EXPECT_EQ(cut(kCMS).adhoc(), false);
  EXPECT_TRUE(cut(kEntitlements).entitlements().empty());
}

TEST(MachOSignature, FirstEntitlementsSlotDecides) {
  std::string good = entitlementsBlob(plist({"com.apple.security.get-task-allow"}));
  // The first entry has a wrong magic; the good one behind it must not be tried.
  EXPECT_TRUE(signedImage(superblob({{kEntitlements, blob(0xFADE7172, "<key>x</key>")}, {kEntitlements, good}}))
                  .entitlements()
                  .empty());
  EXPECT_EQ(signedImage(superblob({{kRequirements, ""}, {kEntitlements, good}})).entitlements(),
            strings{"com.apple.security.get-task-allow"});
  // A blob whose length word is below 12 holds no property list.
  std::string tiny = blob(0xFADE7171, "<key>x</key>");
  // Byte 7 is the low byte of the length, which was 8 + 12 = 20.
  tiny[7] = 11;
  EXPECT_TRUE(signedImage(superblob({{kEntitlements, tiny}})).entitlements().empty());
}

TEST(MachOSignature, BlobLengthBoundsTheText) {
  // The second key lies in the image but after the blob's length of 20, which covers the header
  // and the first key only.
  std::string ents = entitlementsBlob("<key>a</key>") + "<key>b</key>";
  EXPECT_EQ(signedImage(superblob({{kEntitlements, ents}})).entitlements(), strings{"a"});
}

TEST(MachOSignature, PropertyListWrittenByPlistlib) {
  std::string sig = superblob({{kCodeDirectory, ""}, {kEntitlements, entitlementsBlob(machotest::fixture("entitlements.plist"))}});
  EXPECT_EQ(signedImage(sig).entitlements(),
            (strings{"com.apple.developer.team-settings", "com.apple.developer.nested-key",
                     "com.apple.security.app-sandbox", "com.apple.security.cs.disable-library-validation",
                     "com.apple.security.get-task-allow",
                     "com.apple.security.temporary-exception.mach-lookup.global-name"}));
}

TEST(MachOSignature, EntitlementKeys) {
  // One key at the limit and one just above it.
  std::string k200(200, 'k'), k201(201, 'k');
  std::string astral = std::string(198, 'a') + "\xF0\x9F\x98\x80";  // 198 + 2 units
  struct {
    std::string text;
    strings keys;
  } cases[] = {
      {"<key>" + k200 + "</key><key>" + k201 + "</key>", {k200}},
      {"<key>" + astral + "</key><key>" + astral + "x</key>", {astral}},
      {"<key>a<string>b</string></key><key>c</key>", {"c"}},
      {"<key></key><key> sp &amp; </key>", {" sp &amp; "}},
      {"<key>dup</key><key>dup</key>", {"dup", "dup"}},
      {"<key>unterminated", {}},
      {"<key><key>x</key>", {"x"}},
      {"no keys", {}},
  };
  // The expected keys also show that entities and spaces are kept as written, duplicates stay, and
  // a key with a tag inside is dropped without hiding the next one.
  for (const auto& c : cases) EXPECT_EQ(entitlementKeys(c.text), c.keys) << c.text;
}

TEST(MachOSignature, InvalidUtf8InPropertyListIsReplaced) {
  std::string sig = superblob({{kEntitlements, entitlementsBlob("<key>a\xFF</key>")}});
  // The byte 0xFF becomes U+FFFD, three bytes in UTF-8, and the key is still reported.
  EXPECT_EQ(signedImage(sig).entitlements(), strings{"a\xEF\xBF\xBD"});
}

TEST(MachOSignature, DangerousSetIsExact) {
  const auto& set = dangerousEntitlementSet();
  EXPECT_EQ(set.size(), 7u);
  EXPECT_TRUE(set.contains("com.apple.private.cs.debugger"));
  EXPECT_FALSE(set.contains("com.apple.security.Get-Task-Allow"));
}

}  // namespace
}  // namespace engine
