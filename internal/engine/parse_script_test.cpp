/*
 * Feeds in-memory script texts and corpus files to parseScript and checks the facts group it
 * returns, together with the separate model word for the language. Small helpers wrap the call and
 * read group members by key, so a test is mostly a table of inputs and expected values. Line
 * counting is also tested directly through lineStats, against fixed cases and against a slow
 * reference on random texts. Other tests pin limits at their exact edge, the order of lists and
 * keys, and the exception raised on cancellation.
 */
#include "internal/engine/parse_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/engine/facts_testing.h"
#include "internal/engine/facts_schema.h"

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;

const std::string kCorpus = TESTDATA_DIR "/script/corpus/";

// The defaults give a name without an extension, so the language must come from the content unless
// a test passes its own path.
scriptParse parsedScript(std::string_view bytes, std::string_view path = "script", bool textFile = false) {
  return parseScript(scanCtx{}, bytes, path, textFile);
}

using testing::texts;

// Keys come back in the order the object iterates them, so comparing two such vectors checks their
// order as well as their presence.
std::vector<std::string> keys(const Fact& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.asObject()) out.push_back(k);
  return out;
}

// A name the schema does not have gives an empty list, which makes a comparison with a filled
// object fail instead of passing unnoticed.
std::vector<std::string> schemaKeys(std::string_view group) {
  for (const schemaGroup& g : factsSchema())
    if (g.name == group) return g.keys;
  return {};
}

// The key must exist, as the result of get is dereferenced unchecked. The Fact stays owned
// elsewhere, so keep the parse in a variable or read the value within the same full expression as
// a temporary parse.
const Fact& scriptMember(const scriptParse& r, std::string_view key) { return *r.group.get(key); }

TEST(ParseScript, KeysFollowTheFactsSchema) {
  scriptParse r = parsedScript(base::testing::ReadFile(kCorpus + "obfuscator.js"), "obfuscator.js");
  EXPECT_EQ(keys(r.group), schemaKeys("script"));
  // ASSERT rather than EXPECT: element 0 is read next, which is undefined on an empty list.
  ASSERT_FALSE(scriptMember(r, "encodedPayloads").asList().empty());
  EXPECT_EQ(keys(scriptMember(r, "encodedPayloads").asList()[0]), schemaKeys("script.encodedPayloads[]"));
  ASSERT_FALSE(scriptMember(r, "indicators").asList().empty());
  EXPECT_EQ(keys(scriptMember(r, "indicators").asList()[0]), schemaKeys("script.indicators[]"));
}

// Pins the values for no input at all: an empty text still counts as one line, and its ratios are
// 0 rather than the result of a division by zero. The name alone decides the language; without an
// extension no content test holds on empty text.
TEST(ParseScript, EmptyFile) {
  scriptParse r = parsedScript("", "vacio.ps1");
  EXPECT_EQ(scriptMember(r, "language").asString(), "powershell");
  EXPECT_EQ(scriptMember(r, "encoding").asString(), "utf-8");
  EXPECT_EQ(scriptMember(r, "lines").asInt(), 1);
  EXPECT_EQ(scriptMember(r, "maxLineLength").asInt(), 0);
  EXPECT_EQ(scriptMember(r, "entropy").asDouble(), 0);
  EXPECT_EQ(scriptMember(r, "asciiRatio").asDouble(), 0);
  // The empty text's ASCII share of 0 is the one signal.
  EXPECT_EQ(scriptMember(r, "obfuscationScore").asDouble(), 0.14);
  EXPECT_THAT(texts(scriptMember(r, "anomalies")), IsEmpty());
  EXPECT_TRUE(scriptMember(r, "ok").asBool());
  EXPECT_EQ(parsedScript("", "vacio").mlLanguage, "unknown");
}

TEST(ParseScript, LineStats) {
  struct {
    std::string text;
    // longest is in UTF-16 units, not bytes. The emoji literal below is split before its "a"
    // because a hex escape takes as many hex digits as follow, and "a" is one.
    int64_t lines, longest;
  } cases[] = {
      {"", 1, 0},
      {"a\r\nbb\n", 3, 2},
      {"abc\r", 1, 4},  // the last line keeps its carriage return
      {"\r\nx", 2, 1},  // a line of a lone carriage return is empty
      {"\n\n", 3, 0},
      {"\xF0\x9F\x98\x80"
       "a\n\xC3\xA9",
       2, 3},  // U+1F600 is two units
  };
  for (const auto& c : cases) {
    lineCounts got = lineStats(c.text);
    EXPECT_EQ(got.lines, c.lines) << c.text;
    EXPECT_EQ(got.longest, c.longest) << c.text;
  }
}

// Lines against their definition on texts whose line feeds fall anywhere
// in the 64-byte steps of the search for them.
TEST(ParseScript, LineStatsAgreeWithSplittingAtEachLineFeed) {
  // A fixed seed makes each run build the same 2,000 texts, so a failure can be repeated.
  std::mt19937 rng(61);
  // "a" is listed three times to give it three chances in eight, which leaves runs of plain text
  // between the line ends. The multi-byte pieces shift later line feeds to other offsets within a
  // 64-byte step.
  const std::string pieces[] = {"a", "a", "a", "\n", "\r", "\r\n", "\xC3\xA9", "\xF0\x9F\x98\x80"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (size_t n = rng() % 120; n > 0; --n) text += pieces[rng() % std::size(pieces)];
    int64_t lines = 0, longest = 0;
    for (size_t start = 0;;) {
      const size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      // Only a carriage return directly before a line feed is dropped. The last piece has no line
      // feed, so it keeps its own, and "abc\r" has length 4.
      if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      int64_t units = 0;
      // Counts UTF-16 units from UTF-8 bytes: continuation bytes 0x80 to 0xBF add nothing, other
      // bytes add one, and a lead byte from 0xF0 adds a second for the surrogate pair. C3 A9 gives
      // 1 and F0 9F 98 80 gives 2.
      for (unsigned char b : line) units += (b < 0x80 || b > 0xBF) + (b >= 0xF0 ? 1 : 0);
      longest = std::max(longest, units);
      ++lines;
      // The stop comes after counting, so a text that ends in a line feed has one more, empty
      // line: "\n\n" gives 3.
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    const lineCounts got = lineStats(text);
    ASSERT_EQ(got.lines, lines) << ::testing::PrintToString(text);
    ASSERT_EQ(got.longest, longest) << ::testing::PrintToString(text);
  }
}

// One byte over the limit sets the flag and the warning, while exactly the limit sets neither. The
// "bytes" fact is the inspected length, not the length of the input, and a cut script still counts
// as ok.
TEST(ParseScript, OnlyTheFirstFourMebibytesAreInspected) {
  const size_t limit = 4194304;
  scriptParse over = parsedScript(std::string(limit + 1, 'a'));
  EXPECT_EQ(scriptMember(over, "bytes").asInt(), static_cast<int64_t>(limit));
  EXPECT_TRUE(scriptMember(over, "truncated").asBool());
  EXPECT_THAT(texts(scriptMember(over, "warnings")), ElementsAre("solo se inspeccionó parte del archivo"));
  EXPECT_TRUE(scriptMember(over, "ok").asBool());
  scriptParse exact = parsedScript(std::string(limit, 'a'));
  EXPECT_FALSE(scriptMember(exact, "truncated").asBool());
  EXPECT_THAT(texts(scriptMember(exact, "warnings")), IsEmpty());
}

// Each count stops at 10,000 on its own. The 10,001 carets are the smallest number that shows the
// cap.
TEST(ParseScript, CountsAreCapped) {
  scriptParse r = parsedScript(std::string(12000, '`') + std::string(10001, '^') + "x");
  EXPECT_EQ(scriptMember(r, "backtickCount").asInt(), 10000);
  EXPECT_EQ(scriptMember(r, "caretCount").asInt(), 10000);
}

// The expected scores are sevenths rounded to two decimals: one signal gives 1/7 = 0.14, two give
// 0.29 and three give 0.43. The anomaly is absent at two signals and present at three.
// Neighbouring rows stand on both sides of a threshold, such as 4 and 5 backticks or lines of
// 2,000 and 2,001 characters.
TEST(ParseScript, ObfuscationSignals) {
  struct {
    std::string text;
    double score;
    bool anomaly;
  } cases[] = {
      {"plain text", 0, false},
      {"a````b", 0, false},      // 4 backticks
      {"a`````b", 0.14, false},  // 5 backticks
      {"a`````b^^^^^^^^^^c", 0.29, false},
      {"a`````b^^^^^^^^^^c eval(x)", 0.43, true},  // obfuscation-constructs
      {std::string(2001, 'x'), 0.14, false},       // one long line
      {std::string(2000, 'x'), 0, false},
  };
  for (const auto& c : cases) {
    scriptParse r = parsedScript(c.text);
    EXPECT_EQ(scriptMember(r, "obfuscationScore").asDouble(), c.score) << c.text.substr(0, 40);
    // The whole list is compared, so a row marked true also requires that no other anomaly is
    // reported.
    EXPECT_EQ(texts(scriptMember(r, "anomalies")) == std::vector<std::string>{"posible ofuscación"}, c.anomaly)
        << c.text.substr(0, 40);
  }
}

// Eight signals over the divisor of seven give 8/7 = 1.14, so the score may pass 1 and must not be
// clamped.
TEST(ParseScript, AllEightSignals) {
  std::mt19937 random(7);
  std::string noise;
  // Evenly spread byte values raise the entropy, and about half of them lie outside ASCII, which
  // pulls the ASCII share under 0.85. The block must be long enough to outweigh the 2,100 equal
  // letters.
  for (int i = 0; i < 32768; ++i) noise += static_cast<char>(random() % 256);
  std::string text = "`````^^^^^^^^^^ eval(x)\n" + std::string(2100, 'y') + "\n" +
                     base::Base64Encode("IEX (New-Object Net.WebClient).DownloadString(u)") + "\n" + noise;
  scriptParse r = parsedScript(text);
  EXPECT_EQ(scriptMember(r, "obfuscationScore").asDouble(), 1.14);
  EXPECT_THAT(texts(scriptMember(r, "anomalies")),
              ElementsAre("carga codificada con indicadores de ejecución", "posible ofuscación"));
  EXPECT_GT(scriptMember(r, "entropy").asDouble(), 7.2);
  EXPECT_LT(scriptMember(r, "asciiRatio").asDouble(), 0.85);
}

// The two words differ when an earlier language's content test holds before the extension's row is
// reached. "Invoke-" matches PowerShell ahead of the .vbs row, and "def beacon(" matches Python
// ahead of the .rb row, so the extension decides only the first word. A .txt name belongs to no
// row and leaves both words to the content.
TEST(ParseScript, Languages) {
  struct {
    std::string path, text;
    bool textFile;
    std::string language, mlLanguage;
  } cases[] = {
      {"x.vbs", "Invoke-Expression $a", false, "vbscript", "powershell"},
      {"x.txt", "Write-Host 'hola'", true, "powershell", "powershell"},
      {".bashrc", "#!/bin/bash\necho hi\n", false, "shell", "shell"},
      {"LOADER.JS", "x", false, "javascript", "javascript"},
      {"C:\\temp\\run.CMD", "echo", false, "batch", "batch"},
      {"run", "  @ECHO OFF\r\necho", false, "batch", "batch"},
      {"app", "import os\n", false, "python", "python"},
      {"x.rb", "def beacon(host)\n", false, "ruby", "python"},
      {"page", "<hta:application id=x>", false, "hta", "hta"},
      {"p", "<?PHP echo 1;", false, "php", "php"},
      {"m", "use strict;\n", false, "perl", "perl"},
      // "=>" needs word characters on both sides, as the pattern is written.
      {"f", "f = a=>a", false, "javascript", "javascript"},
      {"f", "f = (a) => a", false, "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    scriptParse r = parsedScript(c.text, c.path, c.textFile);
    EXPECT_EQ(scriptMember(r, "language").asString(), c.language) << c.path;
    EXPECT_EQ(r.mlLanguage, c.mlLanguage) << c.path;
  }
}

// The same macro text counts under .bas but not under .ps1, because the extension fixes the
// language first.
TEST(ParseScript, AutoexecOnlyInMacroLanguages) {
  EXPECT_FALSE(scriptMember(parsedScript("Sub AutoOpen()\nEnd Sub", "x.ps1"), "autoexec").asBool());
  EXPECT_TRUE(scriptMember(parsedScript("Sub AutoOpen()\nEnd Sub", "x.bas"), "autoexec").asBool());
  // The bare word is used on purpose: with "End Sub" the VBA content test would hold and the
  // language would no longer be "unknown", which is the case wanted here.
  std::string text = "AutoOpen\n" + base::Base64Encode("IEX (New-Object Net.WebClient).DownloadString(u)");
  scriptParse unknown = parsedScript(text, "notas");
  EXPECT_EQ(scriptMember(unknown, "language").asString(), "unknown");
  EXPECT_TRUE(scriptMember(unknown, "autoexec").asBool());
  EXPECT_THAT(texts(scriptMember(unknown, "anomalies")),
              ElementsAre("macro con disparador automático", "carga codificada con indicadores de ejecución"));
}

// The flag covers more than its name says: U+202E and the isolate U+2066 both set it, while
// U+2029, just below the embedding controls, does not. The first literal is split because "f" and
// "d" would extend the hex escape.
TEST(ParseScript, RightToLeftOverride) {
  EXPECT_TRUE(scriptMember(parsedScript("factura\xE2\x80\xAE"
                       "fdp.exe"),
                 "hasRightToLeftOverride")
                  .asBool());
  EXPECT_TRUE(scriptMember(parsedScript("x \xE2\x81\xA6y"), "hasRightToLeftOverride").asBool());
  EXPECT_FALSE(scriptMember(parsedScript("x \xE2\x80\xA9y"), "hasRightToLeftOverride").asBool());
}

TEST(ParseScript, UTF16TextIsDecoded) {
  std::string utf16 = "\xFF\xFE";
  // Each ASCII character becomes its own byte and a zero byte, low byte first. With the two-byte
  // mark, 16 characters make 34 bytes, and "bytes" must report those rather than the decoded
  // length.
  for (char c : std::string("Write-Host 'x'\r\n")) utf16 += {c, '\0'};
  scriptParse r = parsedScript(utf16, "x");
  EXPECT_EQ(scriptMember(r, "encoding").asString(), "utf-16le");
  EXPECT_EQ(scriptMember(r, "language").asString(), "powershell");
  EXPECT_EQ(scriptMember(r, "bytes").asInt(), static_cast<int64_t>(utf16.size()));
}

// The listed ids are a minimum, so new patterns may add more to a file without breaking its row.
// The critical count is exact, so a new critical pattern that matches a corpus file does need an
// update here.
TEST(ParseScript, CorpusScripts) {
  struct {
    std::string file, language;
    std::vector<std::string> someIds;
    int64_t critical;
    bool autoexec;
  } cases[] = {
      {"dropper.ps1", "powershell", {"ps-iex", "ps-download", "ps-amsi-bypass", "defense-tamper"}, 1, false},
      {"obfuscated.ps1", "powershell", {"ps-encoded-command", "ps-format-obfuscation"}, 1, false},
      {"ransom.bat", "batch", {"backup-destruction", "system-lockdown", "domain-recon"}, 2, false},
      {"macro.bas", "vba", {"autoexec-macro", "wsh-run"}, 0, true},
      {"botnet.sh", "shell", {"ip-download-exec", "linux-lotl", "log-tamper"}, 1, false},
      {"webshell.php",
       "php",
       {"php-campaign-marker", "php-input-exec", "php-chunked-concat", "php-goto-maze"},
       1,
       false},
      {"htaccess.conf", "unknown", {"htaccess-cgi-handler", "htaccess-exec-cgi", "htaccess-php-in-media"}, 0, false},
  };
  for (const auto& c : cases) {
    scriptParse r = parsedScript(base::testing::ReadFile(kCorpus + c.file), c.file);
    EXPECT_EQ(scriptMember(r, "language").asString(), c.language) << c.file;
    EXPECT_THAT(texts(scriptMember(r, "indicatorIds")), IsSupersetOf(c.someIds)) << c.file;
    EXPECT_EQ(scriptMember(r, "criticalCount").asInt(), c.critical) << c.file;
    EXPECT_EQ(scriptMember(r, "autoexec").asBool(), c.autoexec) << c.file;
  }
}

// ElementsAre fixes order as well as content: the base64 payloads come first and the char-code
// payload last.
TEST(ParseScript, EncodedPowerShellPayload) {
  scriptParse r = parsedScript(base::testing::ReadFile(kCorpus + "obfuscated.ps1"), "obfuscated.ps1");
  EXPECT_THAT(texts(scriptMember(r, "encodedIndicatorIds")), ElementsAre("ps-iex", "ps-download"));
  EXPECT_EQ(scriptMember(r, "encodedIndicatorCount").asInt(), 2);
  // The UTF-16LE command of -enc and the URL blob, then the [char] escapes.
  std::vector<std::string> kinds;
  for (const Fact& p : scriptMember(r, "encodedPayloads").asList()) kinds.push_back(p.get("kind")->asString());
  EXPECT_THAT(kinds, ElementsAre("base64", "base64", "base64", "charcodes"));
  EXPECT_EQ(scriptMember(r, "encodedUrlCount").asInt(), 1);
}

// At most eight base64 payloads of at most 65,536 decoded bytes each, then the
// char-code payload.
TEST(ParseScript, PayloadLimits) {
  std::string text = base::Base64Encode(std::string(65537, 'x')) + "\n" +
                     base::Base64Encode(std::string(65536, 'y')) + "\n";
  for (int i = 0; i < 9; ++i) text += base::Base64Encode("payload number " + std::to_string(i) + " of the script") + "\n";
  // Eleven escapes of ten characters each. The encodedLength of 11 expected below therefore counts
  // escapes, not the 110 characters they take up in the script.
  for (char c : std::string("Hello world")) text += "[char]0x" + base::HexEncode(std::string(1, c));
  scriptParse r = parsedScript(text);
  const FactList& payloads = scriptMember(r, "encodedPayloads").asList();
  // Eight base64 payloads and one of char codes. Eleven base64 texts go in, so the char-code
  // payload must keep its place even when the base64 limit is used up.
  ASSERT_EQ(payloads.size(), 9u);
  EXPECT_EQ(payloads[0].get("decodedBytes")->asInt(), 65536);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(payloads[i].get("kind")->asString(), "base64") << i;
  EXPECT_EQ(payloads[7].get("decodedBytes")->asInt(), 30);  // "payload number 6 of the script"
  EXPECT_EQ(payloads[8].get("kind")->asString(), "charcodes");
  EXPECT_EQ(payloads[8].get("encodedLength")->asInt(), 11);
  EXPECT_EQ(scriptMember(r, "base64Blobs").asList().size(), 10u);
}

// The flag is set before the call, so the test depends on no timing. The exception must reach the
// caller and not turn into a warning in the facts.
TEST(ParseScript, CancelledAnalysisRaisesTheDeadline) {
  scanCtx ctx;
  ctx.cancel->store(true);
  EXPECT_THROW(parseScript(ctx, "IEX x", "x.ps1", false), deadlineExceeded);
}

}  // namespace
}  // namespace engine
