/*
 * Pins down what detectFormat answers for files made by real tools and for buffers built by hand
 * at the edge of a rule. Most tests go through expectDetected, which compares type, confidence,
 * reason and hint exactly, while mime, magic and extension are checked apart where they matter.
 * Many broken inputs are small edits of a good fixture, so a failure points at a single rule. The
 * last tests call the text statistics directly, because a wrong ratio could hide behind a correct
 * type.
 */
#include "internal/engine/format.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"

namespace engine {
namespace {

std::string fixture(const std::string& name) {
  return base::testing::ReadFile(std::string(TESTDATA_DIR) + "/format/" + name);
}

// The trailing slash lets file names be appended directly. Two char pointers cannot be added, so a
// literal name needs this wrapped in std::string first.
constexpr const char* kClamTestFiles = "/usr/share/clamav-testfiles/";

// The order follows the braces in the tables below, so a new field or another order changes the
// meaning of every row.
struct detected {
  std::string type, confidence, reason, hint;
};

// The path is more than a label for failures: detection reads its extension, so it can change the
// result. EXPECT rather than ASSERT reports all four fields of a bad row at once.
void expectDetected(std::string_view bytes, std::string_view path, const detected& want) {
  formatInfo got = detectFormat(bytes, path);
  EXPECT_EQ(got.type, want.type) << path;
  EXPECT_EQ(got.confidence, want.confidence) << path;
  EXPECT_EQ(got.reason, want.reason) << path;
  EXPECT_EQ(got.hint, want.hint) << path;
}

// The xz, zstd and bzip2 rows show the convention for containers that are recognised but cannot be
// read: type "unknown" with medium confidence, and the container's name in the reason and hint.
TEST(DetectFormat, FilesMadeByRealTools) {
  struct row {
    std::string file;
    detected want;
    std::string mime;
  } rows[] = {
      {"hello-x86_64", {"macho", "high", "magic Mach-O little-endian", ""}, "application/x-mach-binary"},
      {"hello-universal", {"macho", "high", "magic Mach-O universal (fat)", "fat"}, "application/x-mach-binary"},
      {"hello.zip", {"zip", "high", "contenedor ZIP", "zip"}, "application/zip"},
      {"hello.docx", {"ooxml", "high", "contenedor ZIP con partes OOXML", "zip"}, "application/vnd.openxmlformats-officedocument"},
      {"hello.txt.gz", {"gzip", "high", "magic gzip", "gzip"}, "application/gzip"},
      {"hello.tar", {"tar", "high", "cabecera tar con suma válida", "tar"}, "application/x-tar"},
      {"hello.pdf", {"pdf", "high", "cabecera %PDF-", ""}, "application/pdf"},
      {"hello.txt.xz", {"unknown", "medium", "contenedor xz sin soporte de lectura", "xz"}, "application/octet-stream"},
      {"hello.txt.zst", {"unknown", "medium", "contenedor zstd sin soporte de lectura", "zstd"}, "application/octet-stream"},
      {"hello.txt.bz2", {"unknown", "medium", "contenedor bzip2 sin soporte de lectura", "bzip2"}, "application/octet-stream"},
      {"utf16le.txt", {"text", "low", "mayoría de bytes imprimibles", ""}, "text/plain"},
      {"hello.c", {"text", "low", "mayoría de bytes imprimibles", ""}, "text/plain"},
  };
  for (const auto& r : rows) {
    std::string bytes = fixture(r.file);
    // An empty buffer is itself a valid input, typed as "text", so without this stop a missing
    // fixture would look like a detection error.
    ASSERT_FALSE(bytes.empty()) << r.file;
    expectDetected(bytes, r.file, r.want);
    EXPECT_EQ(detectFormat(bytes, r.file).mime, r.mime) << r.file;
  }
}

TEST(DetectFormat, SystemAndClamAVTestFiles) {
  std::string elf = base::testing::ReadFile("/usr/bin/true");
  ASSERT_FALSE(elf.empty());
  formatInfo f = detectFormat(elf, "/usr/bin/true");
  EXPECT_EQ(f.type, "elf");
  // These are the first eight bytes of the ELF header: 7F and "ELF", then 02 for 64-bit, 01 for
  // little-endian, 01 for the version and 00 for the ABI. The test thus expects a 64-bit
  // little-endian system.
  EXPECT_EQ(f.magic, "7f454c4602010100");
  EXPECT_EQ(f.mime, "application/x-elf");
  EXPECT_EQ(f.extension, "");

  VANTOR_REQUIRE_PATH(kClamTestFiles);
  struct row {
    std::string file;
    detected want;
  } rows[] = {
      {"clam.exe", {"pe", "high", "firma MZ + cabecera PE", ""}},
      {"clam-upx.exe", {"pe", "high", "firma MZ + cabecera PE", ""}},
      {"clam.ole.doc", {"ole", "high", "contenedor OLE/CFB (Office legado)", "cfb"}},
      {"clam.ppt", {"ole", "high", "contenedor OLE/CFB (Office legado)", "cfb"}},
      {"clam.pdf", {"pdf", "high", "cabecera %PDF-", ""}},
      {"clam.zip", {"zip", "high", "contenedor ZIP", "zip"}},
      {"clam.7z", {"unknown", "medium", "contenedor 7z sin soporte de lectura", "7z"}},
      {"clam.cab", {"unknown", "medium", "contenedor cab sin soporte de lectura", "cab"}},
      {"clam.tar.gz", {"gzip", "high", "magic gzip", "gzip"}},
  };
  for (const auto& r : rows) {
    std::string bytes = base::testing::ReadFile(kClamTestFiles + r.file);
    ASSERT_FALSE(bytes.empty()) << r.file;
    expectDetected(bytes, r.file, r.want);
  }
  // A Windows path with backslashes and an upper-case name must still give the extension in lower
  // case and without its dot.
  EXPECT_EQ(detectFormat(base::testing::ReadFile(std::string(kClamTestFiles) + "clam.exe"), "C:\\x\\CLAM.EXE").extension,
            "exe");
}

TEST(DetectFormat, MZWithoutValidPEHeader) {
  // Left empty when the ClamAV files are not installed, so that the hand-made cases below still
  // run and only the last one is passed over.
  std::string pe =
      std::filesystem::exists(kClamTestFiles) ? base::testing::ReadFile(std::string(kClamTestFiles) + "clam.exe") : "";
  const detected mz{"unknown", "low", "firma MZ sin cabecera PE válida", "mz"};
  expectDetected("MZ" + std::string(40, 'A'), "x.exe", mz);  // shorter than 64 bytes
  std::string farHeader = "MZ" + std::string(62, '\0');
  // Bytes 60 to 63 hold the offset of the PE header, low byte first: 0x40 + 0x01 * 256 = 320,
  // while this buffer ends at 64.
  farHeader[60] = '\x40';
  farHeader[61] = '\x01';  // 0x140, past the end
  expectDetected(farHeader, "x", mz);
  if (!pe.empty()) expectDetected(pe.substr(0, 100), "x", mz);  // header cut off
}

TEST(DetectFormat, UniversalFilesAndJavaClasses) {
  std::string fat = fixture("hello-universal");
  // The 32-bit table ends at byte 48: 8 bytes of header and two entries of 20. The reads through
  // field below stay inside it.
  ASSERT_GT(fat.size(), 48u);
  // The same two slices behind a 64-bit table (CA FE BA BF, 32-byte entries).
  auto be = [](uint64_t v, int width) {
    // Big-endian, filled from the last byte backwards: be(2, 4) gives 00 00 00 02.
    std::string s(static_cast<size_t>(width), '\0');
    for (int i = width - 1; i >= 0; --i, v >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    return s;
  };
  // Reads four big-endian bytes by way of their hexadecimal text, which avoids sign extension of
  // char: 00 00 40 00 becomes "00004000" and then 16384.
  auto field = [&](size_t at) { return static_cast<uint64_t>(std::stoul(base::HexEncode(fat.substr(at, 4)), nullptr, 16)); };
  std::string fat64 = std::string("\xCA\xFE\xBA\xBF", 4) + be(2, 4);
  for (size_t i = 0; i < 2; ++i) {
    size_t e = 8 + i * 20;
    // The fields are CPU type, subtype, offset, size and alignment. Only offset and size widen to
    // 8 bytes, and a reserved word closes the entry: 4 + 4 + 8 + 8 + 4 + 4 = 32.
    fat64 += be(field(e), 4) + be(field(e + 4), 4) + be(field(e + 8), 8) + be(field(e + 12), 8) + be(field(e + 16), 4) +
             be(0, 4);
  }
  // The new table ends at 8 + 2 * 32 = 72, so the copy resumes at byte 72 of the original. The
  // slices keep their places and the copied offsets stay true, provided that the first slice
  // starts no earlier than that.
  fat64 += fat.substr(fat64.size());
  EXPECT_TRUE(looksLikeFatMachO(fat64));
  expectDetected(fat64, "x", {"macho", "high", "magic Mach-O universal (fat)", "fat"});

  // Java classes share the magic of the 32-bit universal table. Their next four bytes are the
  // class version, here 0x34, which a universal reader would take for the number of slices. The
  // explicit length keeps the zero bytes in the string.
  std::string java = std::string("\xCA\xFE\xBA\xBE\x00\x00\x00\x34", 8) + std::string(200, '\x01');
  EXPECT_FALSE(looksLikeFatMachO(java));  // 52 architectures
  expectDetected(java, "A.class", {"unknown", "medium", "clase Java (no es Mach-O)", "java-class"});
  EXPECT_EQ(detectFormat(java, "A.class").mime, "application/java-vm");
}

TEST(LooksLikeFatMachO, Table) {
  std::string good = fixture("hello-universal");
  // The slice count is big-endian in bytes 4 to 7, so byte 7 alone sets any count below 256.
  auto withCount = [&](uint8_t n) {
    std::string s = good;
    s[7] = static_cast<char>(n);
    return s;
  };
  EXPECT_TRUE(looksLikeFatMachO(good));
  EXPECT_FALSE(looksLikeFatMachO(withCount(0)));
  EXPECT_FALSE(looksLikeFatMachO(withCount(33)));
  EXPECT_FALSE(looksLikeFatMachO(good.substr(0, 20)));       // table cut off
  EXPECT_FALSE(looksLikeFatMachO(good.substr(0, good.size() - 1)));  // last slice cut off
  std::string insideTable = good;
  // Bytes 16 to 19 are the first entry's offset, 8 bytes into an entry that starts at 8. Offset 20
  // falls before the table's end at 48.
  insideTable[16] = insideTable[17] = insideTable[18] = 0;
  insideTable[19] = 20;  // first slice offset inside the table
  EXPECT_FALSE(looksLikeFatMachO(insideTable));
  std::string noSize = good;
  // Bytes 20 to 23 are the size of the first slice; an empty slice makes the whole table invalid.
  std::fill(noSize.begin() + 20, noSize.begin() + 24, '\0');
  EXPECT_FALSE(looksLikeFatMachO(noSize));
}

TEST(DetectFormat, MarkersAtTheirLimits) {
  std::string rar = std::string("Rar!\x1A\x07\x00", 7) + "junk";
  expectDetected(rar, "a.rar", {"unknown", "medium", "contenedor rar sin soporte de lectura", "rar"});
  // The PDF header may start at offset 16 at the latest; one more blank and it no longer counts.
  expectDetected(std::string(16, ' ') + "%PDF-1.7\n", "x", {"pdf", "high", "cabecera %PDF-", ""});
  EXPECT_NE(detectFormat(std::string(17, ' ') + "%PDF-1.7\n", "x").type, "pdf");
  // No real ZIP directory is needed here: the part names among the raw bytes are enough to tell
  // OOXML from a plain ZIP.
  std::string zipOOXML = std::string("PK\x03\x04", 4) + "....[Content_Types].xml....xl/workbook.xml";
  EXPECT_EQ(detectFormat(zipOOXML, "x").type, "ooxml");
  // An archive with no entries is just its 22-byte end record, 4 bytes of signature and 18 of
  // zeros, and still counts as a ZIP.
  EXPECT_EQ(detectFormat(std::string("PK\x05\x06", 4) + std::string(18, '\0'), "x").type, "zip");
  EXPECT_EQ(detectFormat(std::string("PK\x03\x03", 4), "x").type, "unknown");
  std::string tar = fixture("hello.tar");
  tar[0] = '\0';  // a first byte of zero is never a tar header
  EXPECT_NE(detectFormat(tar, "x").type, "tar");
}

TEST(DetectFormat, ScriptsAndText) {
  const detected script{"script", "medium", "contenido o extensión de script", ""};
  const detected text{"text", "low", "mayoría de bytes imprimibles", ""};
  expectDetected("just text!", "notes", text);
  // Same bytes as the line above, so the extension alone decides, whatever its case.
  expectDetected("just text!", "run.PS1", script);
  expectDetected("#!/bin/bash\necho hola\n", "run", script);
  expectDetected("  #!/usr/bin/env python\nprint(1)\n", "run", script);
  expectDetected("#!/usr/bin/env python3\nprint(1)\n", "run", text);  // "\b" does not hold inside "python3"
  expectDetected("#!/usr/local/bin/python3.11\n", "run", script);
  // Content outweighs the harmless extension, and the command matches in any case.
  expectDetected("@Echo Off\r\ndir\r\n", "x.txt", script);
  expectDetected("$payload = 'x'\n", "x", script);
  expectDetected("var cp = require('child_process');\n", "x", script);
  // UTF-16 little-endian with its byte order mark: a zero follows each letter, so the marker is
  // found only once the text is decoded.
  std::string wide = "\xFF\xFE";
  for (char c : std::string_view("x = Invoke-Expression $y")) wide += {c, '\0'};
  expectDetected(wide, "x", script);
  // Emptiness is judged before the name, so even a script extension gives "text".
  expectDetected("", "empty.ps1", {"text", "low", "archivo vacío", ""});
  EXPECT_EQ(detectFormat("", "x").magic, "");
  expectDetected("Canci\xC3\xB3n de \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE3\x81\xA7\xE3\x81\x99", "x", text);  // multibyte
  // Bold as manual pages print it: letter, backspace, same letter. A third of the bytes are
  // control characters, yet it remains text.
  expectDetected("N\bNA\bAM\bME\bE", "man", text);  // overstrike
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  expectDetected(binary, "blob.bin", {"unknown", "low", "sin firma reconocida", ""});
  EXPECT_EQ(detectFormat(binary, "blob.bin").magic, "0001020304050607");
}

// The names that mark a script anywhere in its sample, case for case: each
// one in the middle of plain text, cut across a line or in another case it
// is not, and past the sample it is not seen.
TEST(DetectFormat, ScriptMarkersAnywhereInTheSample) {
  const std::string pad(3000, 'x');
  for (std::string_view marker : {"Invoke-Expression", "WScript.Shell", "ActiveXObject", "child_process", "Document_Open",
                                  "AutoOpen", "Workbook_Open"}) {
    const std::string m(marker);
    // The marker starts at byte 6 + 3000 + 1 = 3007, and the whole buffer stays below the 8192
    // bytes of the sample.
    EXPECT_EQ(detectFormat("notes " + pad + " " + m + " " + pad, "notes").type, "script") << m;
    EXPECT_EQ(detectFormat("notes " + m.substr(0, 4) + "\n" + m.substr(4), "notes").type, "text") << m;
    std::string otherCase = m;
    // Flipping this bit swaps the case of an ASCII letter: "I" (0x49) becomes "i" (0x69).
    otherCase[0] ^= 0x20;  // every marker starts with a letter
    EXPECT_EQ(detectFormat("notes " + otherCase, "notes").type, "text") << m;
    // The marker ends one byte past the sample: 17 letters after 8176 fillers end at 8193. The
    // next line uses one filler less, so it just fits, and shows that no word boundary is needed
    // before a marker.
    EXPECT_EQ(detectFormat(std::string(8192 - m.size() + 1, 'x') + m, "notes").type, "text") << m;
    EXPECT_EQ(detectFormat(std::string(8192 - m.size(), 'x') + m, "notes").type, "script") << m;
  }
  EXPECT_EQ(detectFormat("WScript_Shell", "notes").type, "text");  // the dot is a dot
}

TEST(TextRatios, EdgeCases) {
  EXPECT_EQ(utf8TextRatio("ab\xC3"), 1.0);  // the cut character is dropped
  EXPECT_EQ(utf8TextRatio("a\x01"), 0.5);
  // The ratio counts characters, not bytes: one of two is text, although the control character
  // takes two of the three bytes.
  EXPECT_EQ(utf8TextRatio("a\xC2\x85"), 0.5);  // C1 controls are not text
  // One invalid byte voids the whole ratio. The literal is split because the hexadecimal escape
  // would otherwise swallow the "b".
  EXPECT_EQ(utf8TextRatio("a\xFF" "b"), 0.0);
  EXPECT_EQ(utf8TextRatio(""), 0.0);
  EXPECT_EQ(overstrikeRatio("plain"), 0.0);
  EXPECT_EQ(overstrikeRatio("_\bA_\bB"), 1.0);
  EXPECT_EQ(wideTextRatio("plain ascii text here"), 0.0);
  EXPECT_EQ(wideTextRatio(fixture("utf16le.txt")), 1.0);

  // Puts C3 at index 8191 and A9 at 8192, on either side of the sample's end.
  std::string longText(8191, 'a');
  longText += "\xC3\xA9 and more";  // the sample would end inside the character
  EXPECT_TRUE(isMultibyteText(longText));
  EXPECT_FALSE(isMultibyteText(""));
  EXPECT_FALSE(isMultibyteText("a\xFF"));
  EXPECT_FALSE(isMultibyteText(std::string("ab\x01", 3)));
}

}  // namespace
}  // namespace engine
