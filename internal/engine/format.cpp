/*
 * Names the format of a file from its bytes, with the path as a hint for scripts. detectFormat
 * asks judge, which tries the tests in a fixed order and returns the first that fits, then adds
 * the leading bytes in hex and the extension. Signatures come first; the guesses from content,
 * script before plain text, decide only what no signature claimed. The script patterns live in one
 * shared list that registerFormatPatterns fills and looksLikeScript reads through scriptSniffers,
 * which makes sure the registration has run.
 */
#include "internal/engine/format.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/unicode.h"
#include "internal/engine/builtin_patterns.h"
#include "internal/engine/byte_stats.h"
#include "internal/engine/parse_tar_header.h"
#include "internal/engine/path_facts.h"
#include "internal/engine/pattern_registry.h"
#include "internal/engine/text.h"

namespace engine {
namespace {

constexpr size_t kTextSample = 8192;

constexpr std::string_view kScriptExtensions[] = {"ps1", "psm1", "bat", "cmd", "vbs", "vbe", "js",
                                                  "jse", "wsf",  "wsh", "hta", "sh",  "bash", "zsh",
                                                  "py",  "pl",   "rb",  "php", "vba", "bas", "au3"};

struct unsupportedContainer {
  std::string_view name;
  std::string_view lead;
};
// The lengths are given because the xz and cab leads contain zero bytes, at which a view made from
// the bare literal would end. The xz literal is split since "7" would otherwise be read as a digit
// of the hex escape.
constexpr unsupportedContainer kUnsupportedContainers[] = {
    {"rar", std::string_view("Rar!\x1A\x07", 6)},
    {"7z", std::string_view("7z\xBC\xAF\x27\x1C", 6)},
    {"xz", std::string_view("\xFD" "7zXZ\x00", 6)},
    {"zstd", std::string_view("\x28\xB5\x2F\xFD", 4)},
    {"cab", std::string_view("MSCF\x00\x00\x00\x00", 8)},
    {"bzip2", std::string_view("BZh", 3)},
};

// Names that mark a script wherever they stand in its sample, matched case
// for case. Searched as plain text: a search for their alternation walks the
// whole sample byte by byte, several times slower.
constexpr std::array<std::string_view, 7> kScriptMarkers = {
    "Invoke-Expression", "WScript.Shell", "ActiveXObject", "child_process", "Document_Open", "AutoOpen", "Workbook_Open",
};

std::vector<const jsRe*>& registeredSniffers() {
  static std::vector<const jsRe*> sniffers;
  return sniffers;
}

// Readers must come through here: registeredSniffers alone may still be empty before the built-in
// patterns are set up.
const std::vector<const jsRe*>& scriptSniffers() {
  initBuiltinPatterns();
  return registeredSniffers();
}

// The casts through uint8_t keep bytes of 0x80 and above from being sign-extended. The caller must
// have checked that at + 4 bytes exist.
uint32_t u32le(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// Reads at most 8 bytes without losing the top ones; the caller checks the bounds.
uint64_t bigEndian(std::string_view b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

std::string_view head(std::string_view bytes, size_t n) { return bytes.substr(0, std::min(bytes.size(), n)); }

bool isContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// The little-endian word at offset 60 says where the PE header starts. From there 24 bytes must
// exist, the 4-byte signature and the 20-byte COFF header: an offset of 128 needs a file of 152
// bytes. The offset is held in 64 bits so that adding 24 cannot wrap.
bool isPEImage(std::string_view b) {
  if (b.size() < 64) return false;
  uint64_t e = u32le(b, 60);
  return e > 0 && b.size() >= e + 24 && b.substr(static_cast<size_t>(e), 4) == std::string_view("PE\0\0", 4);
}

bool isZipStart(std::string_view b) {
  if (b.size() < 4 || !b.starts_with("PK")) return false;
  auto b2 = static_cast<uint8_t>(b[2]), b3 = static_cast<uint8_t>(b[3]);
  return (b2 == 3 || b2 == 5 || b2 == 7) && (b3 == 4 || b3 == 6 || b3 == 8);
}

// ZIP keeps entry names uncompressed, so a plain search over the bytes finds the parts without
// opening the archive.
bool hasOOXMLParts(std::string_view b) {
  return b.find("[Content_Types].xml") != std::string_view::npos &&
         (b.find("word/") != std::string_view::npos || b.find("xl/") != std::string_view::npos ||
          b.find("ppt/") != std::string_view::npos);
}

// Any one test is enough, as each covers text the others may miss. The last two get all the bytes
// and cut their own sample; isMultibyteText must see whether the text goes on after its cut.
bool looksLikeText(std::string_view bytes) {
  std::string_view sample = head(bytes, kTextSample);
  return printableRatio(sample) > 0.9 || overstrikeRatio(sample) > 0.9 || wideTextRatio(bytes) > 0.9 ||
         isMultibyteText(bytes);
}

formatInfo judge(std::string_view b, std::string_view path) {
  auto is = [](std::string type, std::string confidence, std::string reason, std::string hint, std::string mime) {
    return formatInfo{std::move(type), std::move(confidence), std::move(reason), "", std::move(hint), "", std::move(mime)};
  };
  if (b.starts_with("MZ")) {
    if (isPEImage(b))
      return is("pe", "high", "firma MZ + cabecera PE", "", "application/vnd.microsoft.portable-executable");
    // Nothing that begins with "MZ" reaches the later tests, so even a readable text with these
    // first letters is reported as unknown.
    return is("unknown", "low", "firma MZ sin cabecera PE válida", "mz", "application/octet-stream");
  }
  if (b.size() >= 4) {
    std::string_view m = b.substr(0, 4);
    if (m == "\xCE\xFA\xED\xFE" || m == "\xCF\xFA\xED\xFE")
      return is("macho", "high", "magic Mach-O little-endian", "", "application/x-mach-binary");
    if (m == "\xFE\xED\xFA\xCE" || m == "\xFE\xED\xFA\xCF")
      return is("macho", "high", "magic Mach-O big-endian", "", "application/x-mach-binary");
    if (m == "\x7F" "ELF") return is("elf", "high", "magic ELF", "", "application/x-elf");
    // Java classes share the magic CA FE BA BE, so the architecture table is checked before the
    // class version. A class of version 52 has 00 00 00 34 next, which looksLikeFatMachO reads as
    // 52 entries and refuses, its limit being 32.
    if ((m == "\xCA\xFE\xBA\xBE" || m == "\xCA\xFE\xBA\xBF") && looksLikeFatMachO(b))
      return is("macho", "high", "magic Mach-O universal (fat)", "fat", "application/x-mach-binary");
    if (m == "\xCA\xFE\xBA\xBE" && b.size() >= 8) {
      uint64_t version = bigEndian(b, 6, 2);
      if (version >= 45 && version <= 70)
        return is("unknown", "medium", "clase Java (no es Mach-O)", "java-class", "application/java-vm");
    }
  }
  if (isZipStart(b)) {
    if (hasOOXMLParts(b))
      return is("ooxml", "high", "contenedor ZIP con partes OOXML", "zip", "application/vnd.openxmlformats-officedocument");
    return is("zip", "high", "contenedor ZIP", "zip", "application/zip");
  }
  if (b.starts_with(kOLESignature))
    return is("ole", "high", "contenedor OLE/CFB (Office legado)", "cfb", "application/x-ole-storage");
  if (b.starts_with("\x1F\x8B\x08")) return is("gzip", "high", "magic gzip", "gzip", "application/gzip");
  // A tar archive has no signature at its start, so the header's checksum decides. The test on the
  // first byte keeps out blocks with an empty name, such as zero padding.
  if (b.size() >= kTarBlockSize && b[0] != 0 && validTarChecksum(b.substr(0, kTarBlockSize)))
    return is("tar", "high", "cabecera tar con suma válida", "tar", "application/x-tar");
  for (const unsupportedContainer& c : kUnsupportedContainers)
    if (b.starts_with(c.lead))
      return is("unknown", "medium", "contenedor " + std::string(c.name) + " sin soporte de lectura", std::string(c.name),
                "application/octet-stream");
  // Up to 16 bytes may stand before the marker: one found at offset 16 is accepted, one at 17 is
  // not.
  if (size_t at = head(b, 1024).find("%PDF-"); at != std::string_view::npos && at <= 16)
    return is("pdf", "high", "cabecera %PDF-", "", "application/pdf");
  // Has to precede the plain-text test, which most scripts would pass as well.
  if (looksLikeScript(b, path)) return is("script", "medium", "contenido o extensión de script", "", "text/x-script");
  if (b.empty()) return is("text", "low", "archivo vacío", "", "text/plain");
  if (looksLikeText(b)) return is("text", "low", "mayoría de bytes imprimibles", "", "text/plain");
  return is("unknown", "low", "sin firma reconocida", "", "application/octet-stream");
}

}  // namespace

// Appends to the shared list, so a second run would add each pattern again. All are anchored to
// the start of the text after optional blanks; shebang lines are matched case for case, while
// batch, PowerShell, Basic and PHP openings ignore case.
void registerFormatPatterns(patternRegistry& registry) {
  auto& sniffers = registeredSniffers();
  sniffers.push_back(&registry.mustRe(R"(^\s*#!\s*\/(?:usr\/)?bin\/(?:env\s+)?(?:ba|z|k|fi)?sh\b)", ""));
  sniffers.push_back(&registry.mustRe(R"(^\s*#!\s*\/usr\/bin\/env\s+(?:node|python|perl|ruby|php)\b)", ""));
  sniffers.push_back(&registry.mustRe(R"(^\s*#!\s*\/(?:usr\/)?(?:local\/)?bin\/(?:perl|python[\d.]*|ruby|php[\d.]*)\b)", ""));
  sniffers.push_back(&registry.mustRe(R"(^\s*@echo\s+off\b)", "i"));
  sniffers.push_back(&registry.mustRe(
      R"(^\s*(?:param\s*\(|function\s+\w+\s*\{|\$[A-Za-z_]\w*\s*=|Dim\s+\w+|Set\s+\w+\s*=\s*CreateObject|<\?php))", "i"));
}

formatInfo detectFormat(std::string_view bytes, std::string_view path) {
  formatInfo info = judge(bytes, path);
  info.magic = base::HexEncode(head(bytes, 8));
  info.extension = extensionOf(path);
  return info;
}

bool looksLikeFatMachO(std::string_view b) {
  if (b.size() < 8) return false;
  uint64_t n = bigEndian(b, 4, 4);
  // The count is bounded before the table size is worked out, which keeps the loop short and the
  // product small.
  if (n < 1 || n > 32) return false;
  const bool wide = b.substr(0, 4) == "\xCA\xFE\xBA\xBF";
  const uint64_t entrySize = wide ? 32 : 20;
  const uint64_t tableEnd = 8 + n * entrySize;
  if (b.size() < tableEnd) return false;
  for (uint64_t i = 0; i < n; ++i) {
    size_t at = static_cast<size_t>(8 + i * entrySize);
    uint64_t offset = wide ? bigEndian(b, at + 8, 8) : bigEndian(b, at + 8, 4);
    uint64_t size = wide ? bigEndian(b, at + 16, 8) : bigEndian(b, at + 12, 4);
    // A slice must lie behind the table and inside the file: with two 20-byte entries the table
    // ends at 8 + 40 = 48, the lowest offset allowed. Checking offset against the file size first
    // keeps the subtraction from wrapping, and comparing with the difference avoids a sum of two
    // 64-bit values that could overflow.
    if (offset < tableEnd || offset >= b.size() || size == 0 || size > b.size() - offset) return false;
  }
  return true;
}

bool looksLikeScript(std::string_view bytes, std::string_view path) {
  std::string_view sample = head(bytes, kTextSample);
  std::string ext = extensionOf(path);
  // The extension alone does not decide: the content must also look like text, though by a looser
  // limit than looksLikeText sets, 0.7 against 0.9 for printable bytes.
  if (std::find(std::begin(kScriptExtensions), std::end(kScriptExtensions), ext) != std::end(kScriptExtensions) &&
      (printableRatio(sample) > 0.7 || wideTextRatio(bytes) > 0.7 || utf8TextRatio(sample) > 0.9))
    return true;
  if (bytes.empty()) return false;
  // The sample is decoded first, so the sniffers and markers see the script's text rather than its
  // raw encoding. Folding and the ASCII check are done once for all patterns.
  const std::string folded = foldValidUTF8(decodeText(sample).text);
  const auto& sniffers = scriptSniffers();
  const bool ascii = base::IsASCII(folded);
  return std::any_of(sniffers.begin(), sniffers.end(), [&](const jsRe* re) { return re->testFolded(folded, ascii); }) ||
         std::any_of(kScriptMarkers.begin(), kScriptMarkers.end(),
                     [&](std::string_view marker) { return folded.find(marker) != std::string::npos; });
}

double utf8TextRatio(std::string_view bytes) {
  // A character cut at the end of the sample is not counted against it.
  size_t last = bytes.size();
  while (last > 0 && bytes.size() - last < 3 && isContinuation(static_cast<uint8_t>(bytes[last - 1]))) --last;
  if (last > 0) {
    auto lead = static_cast<uint8_t>(bytes[last - 1]);
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Drops a last character that lacks bytes. For "a" E2 82 the loop stops behind E2, which needs
    // 3 bytes and has 2, so only "a" is judged.
    if (lead >= 0xC0 && bytes.size() - (last - 1) < need) bytes = bytes.substr(0, last - 1);
  }
  // One broken sequence anywhere else makes the whole ratio 0.
  if (bytes.empty() || !base::IsValidUTF8(bytes)) return 0;
  size_t chars = 0, textual = 0;
  for (size_t i = 0; i < bytes.size();) {
    base::DecodedRune r = base::DecodeRune(bytes, i);
    i += r.size;
    ++chars;
    char32_t c = r.rune;
    textual += c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F));
  }
  return static_cast<double>(textual) / static_cast<double>(chars);
}

double wideTextRatio(std::string_view bytes) {
  decodedText decoded = decodeText(head(bytes, kTextSample));
  return decoded.encoding.starts_with("utf-16") ? asciiRatio(decoded.text) : 0;
}

// Judges text as it looks after backspaces: N, backspace, N, A, backspace, A leaves "NA". Without
// a backspace the answer is 0, leaving ordinary text to the other tests.
double overstrikeRatio(std::string_view bytes) {
  if (bytes.find('\b') == std::string_view::npos) return 0;
  std::string kept;
  kept.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i + 1 < bytes.size() && bytes[i + 1] == '\b') {
      ++i;  // the struck byte and its backspace
      continue;
    }
    kept += bytes[i];
  }
  return printableRatio(kept);
}

bool isMultibyteText(std::string_view bytes) {
  size_t end = std::min(bytes.size(), kTextSample);
  // Moves the cut back to the start of a character it would split: one of three bytes at 8190 to
  // 8192 leaves a sample of 8190. Without this a valid text could fail the UTF-8 check.
  if (bytes.size() > end)
    while (end > 0 && isContinuation(static_cast<uint8_t>(bytes[end]))) --end;
  std::string_view sample = bytes.substr(0, end);
  if (sample.empty() || !base::IsValidUTF8(sample)) return false;
  size_t controls = 0;
  // Tab, line feed and carriage return are not counted. Going byte by byte is sound because bytes
  // of multi-byte characters are 0x80 or above.
  for (unsigned char c : sample) controls += c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
  // In a full sample of 8192 bytes, 163 control characters still pass and 164 do not.
  return static_cast<double>(controls) / static_cast<double>(sample.size()) < 0.02;
}

}  // namespace engine
