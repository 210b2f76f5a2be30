#include "internal/engine/path_facts.h"

#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/engine/facts_testing.h"
#include "internal/engine/jsregex.h"

namespace engine {
namespace {

bool flag(const Fact& group, std::string_view key) {
  const Fact* v = group.get(key);
  EXPECT_NE(v, nullptr) << key;
  return v && v->asBool();
}

using testing::texts;

TEST(PathHelpers, NamesExtensionsAndChains) {
  using v = std::vector<std::string>;
  struct row {
    std::string path, base, ext;
    v chain;
  } rows[] = {
      {"C:\\Users\\ana\\Downloads\\factura.pdf.exe", "factura.pdf.exe", "exe", {"pdf", "exe"}},
      {"/home/bob/Invoice.PDF.exe", "Invoice.PDF.exe", "exe", {"pdf", "exe"}},
      {"/home/bob/.bashrc", ".bashrc", "", {"bashrc"}},
      {"a..b", "a..b", "b", {"", "b"}},
      {"dir/name.", "name.", "", {""}},
      {"/usr/lib/", "lib", "", {}},
      {"/", "", "", {}},
      {"C:", "", "", {}},
      {"c:x.EXE", "x.EXE", "exe", {"exe"}},
      {"/x/FOTO.\xC3\x89XE", "FOTO.\xC3\x89XE", "\xC3\xA9xe", {"\xC3\xA9xe"}},
      {"archive-member/setup.exe.exe", "setup.exe.exe", "exe", {"exe", "exe"}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(baseName(r.path), r.base) << r.path;
    EXPECT_EQ(extensionOf(r.path), r.ext) << r.path;
    EXPECT_EQ(extensionChain(r.path), r.chain) << r.path;
  }
}

TEST(PathSignals, DownloadedDoubleExtension) {
  Fact g = pathSignals("C:\\Users\\ana\\Downloads\\factura.pdf.exe", "pe");
  std::vector<std::string> keys;
  for (const auto& [k, _] : g.asObject()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"basename", "extension", "extensionChain", "executableExtension",
                                            "doubleExtension", "inUserWritableDirectory", "trustedSystem",
                                            "inTempDirectory", "hidden", "rightToLeftOverride", "longName",
                                            "manyExtensionSegments", "extensionMismatch", "inBundle",
                                            "expectedExtensions"}));
  EXPECT_EQ(g.get("basename")->asString(), "factura.pdf.exe");
  EXPECT_TRUE(flag(g, "executableExtension"));
  EXPECT_TRUE(flag(g, "doubleExtension"));
  EXPECT_TRUE(flag(g, "inUserWritableDirectory"));
  EXPECT_FALSE(flag(g, "trustedSystem"));
  EXPECT_FALSE(flag(g, "extensionMismatch"));
  EXPECT_EQ(texts(g, "expectedExtensions").front(), "exe");
}

TEST(PathSignals, ExtensionMismatchByType) {
  struct row {
    std::string path, type;
    bool mismatch;
  } rows[] = {
      {"/tmp/informe.pdf", "pe", true},
      {"/usr/share/informe.pdf", "pe", false},
      {"C:\\Program Files\\x\\informe.pdf", "pe", false},
      {"/x/tool", "macho", false},
      {"/x/notes.txt", "macho", true},
      {"/x/notes.txt", "elf", true},
      {"/x/run.txt", "script", false},
      {"/x/photo.jpg", "script", true},
      {"/x/x.exe", "gzip", false},
      {"/x/x.exe", "text", false},
      {"/x/x.exe", "unknown", false},
      {"/x/book.docx", "zip", false},
      {"/x/book.docm", "zip", true},
  };
  for (const auto& r : rows) EXPECT_EQ(flag(pathSignals(r.path, r.type), "extensionMismatch"), r.mismatch) << r.path << " " << r.type;
  EXPECT_TRUE(texts(pathSignals("/x/x.exe", "gzip"), "expectedExtensions").empty());
}

TEST(PathSignals, NameFlags) {
  Fact env = pathSignals("/srv/.env", "text");
  EXPECT_TRUE(flag(env, "hidden"));
  EXPECT_EQ(env.get("extension")->asString(), "");
  EXPECT_EQ(texts(env, "extensionChain"), (std::vector<std::string>{"env"}));
  EXPECT_FALSE(flag(pathSignals("/srv/.", "text"), "hidden"));
  EXPECT_TRUE(flag(pathSignals("/x/" + std::string(181, 'a'), "text"), "longName"));
  EXPECT_FALSE(flag(pathSignals("/x/" + std::string(180, 'a'), "text"), "longName"));
  std::string emojiName = std::string(178, 'a') + "\xF0\x9F\x98\x80";  // 180 units in 182 bytes
  EXPECT_FALSE(flag(pathSignals("/x/" + emojiName, "text"), "longName"));
  std::string longEmoji;
  for (int i = 0; i < 91; ++i) longEmoji += "\xF0\x9F\x98\x80";  // 182 units
  EXPECT_TRUE(flag(pathSignals("/x/" + longEmoji, "text"), "longName"));
  EXPECT_TRUE(flag(pathSignals("/x/a.b.c.d", "text"), "manyExtensionSegments"));
  EXPECT_FALSE(flag(pathSignals("/x/a.b.c", "text"), "manyExtensionSegments"));
  EXPECT_TRUE(flag(pathSignals("/x/invoice\xE2\x80\xAE" "fdp.exe", "pe"), "rightToLeftOverride"));
  EXPECT_FALSE(flag(pathSignals("/x/invoice.exe", "pe"), "rightToLeftOverride"));
  EXPECT_TRUE(flag(pathSignals("/x/setup.exe.exe", "pe"), "doubleExtension"));
  EXPECT_FALSE(flag(pathSignals("/x/setup.txt.zip", "zip"), "doubleExtension"));
}

TEST(PathSignals, Folders) {
  struct row {
    std::string path;
    bool userWritable, temp, bundle, trusted;
  } rows[] = {
      {"/Users/ana/tmp/a", true, true, false, false},
      {"/var/tmp/a", true, true, false, false},
      {"/var/tmpx/a", false, false, false, false},
      {"C:\\Users\\ana\\AppData\\Local\\Temp\\x.exe", true, true, false, false},
      {"/home/bob/Downloads/x", true, false, false, false},
      {"/home/bob/Library/x", false, false, false, false},
      {"/Applications/Tool.app/Contents/MacOS/tool", false, false, true, false},
      {"/Applications/Tool.app", false, false, false, false},
      {"/Library/Audio/Plug-Ins/x.audioplugin/y", false, false, true, false},
      {"/USR/BIN/ls", false, false, false, true},
      {"/usr//bin/ls", false, false, false, false},
      {"C:\\Windows\\System32\\cmd.exe", false, false, false, true},
  };
  for (const auto& r : rows) {
    Fact g = pathSignals(r.path, "unknown");
    EXPECT_EQ(flag(g, "inUserWritableDirectory"), r.userWritable) << r.path;
    EXPECT_EQ(flag(g, "inTempDirectory"), r.temp) << r.path;
    EXPECT_EQ(flag(g, "inBundle"), r.bundle) << r.path;
    EXPECT_EQ(flag(g, "trustedSystem"), r.trusted) << r.path;
  }
}

TEST(SystemFile, PrefixesAfterCleanUp) {
  struct row {
    std::string path;
    bool want;
  } rows[] = {
      {"/Library/Preferences/x.plist", true},
      {"/usr/bin/../lib/x", true},
      {"C:\\Windows\\System32\\drivers\\x.sys", true},
      {"C:/Windows/SysWOW64/x.dll", true},
      {"/System/Library/x", true},
      {"/etc/", true},
      {"/etc", false},
      {"etc/hosts", false},
      {"C:\\Windows\\Temp\\x.exe", false},
      {"c:/windows/systemtemp/x", false},
      {"C:/Windows/./Temp/../Temp/x", false},
      {"/Users/ana/Library/x", false},
      {"/../etc/passwd", true},
      {"/usr/bin/../../home/x", false},
      {"//usr///bin//ls", true},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(SystemFile(r.path), r.want) << r.path;
}

// The byte search stands for the class [\u202a-\u202e\u2066-\u2069] run on
// the text after foldSafe, as the search once was.
TEST(BidiControl, AgreesWithTheExpression) {
  const RE2 bidi("[\\x{202a}-\\x{202e}\\x{2066}-\\x{2069}]");
  const std::vector<std::string> pieces = {"a", "\xE2", "\x80", "\x81", "\xAA", "\xAE", "\xAF", "\xA5", "\xA6", "\xA9",
                                           "\xE2\x80\xAA", "\xE2\x81\xA9", "\xE2\x80\xA9", "\xF0\x9F", "\xC5\xBF", "\n"};
  std::mt19937 rng(3);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (int i = static_cast<int>(rng() % 8); i > 0; --i) text += pieces[rng() % pieces.size()];
    EXPECT_EQ(hasBidiControl(text), RE2::PartialMatch(foldSafe(text), bidi)) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace engine
