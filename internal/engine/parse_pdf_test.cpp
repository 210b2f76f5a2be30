/*
 * Runs parsePDF over fixture files and over small PDFs built in memory, then compares single
 * members of the Fact tree it returns, found by dotted paths such as counts.JS. The fixtures cover
 * whole documents, while the built texts pin one rule or limit at a time, often with a pair of
 * inputs one byte apart. Texts are checked with ElementsAre, so extra, missing or reordered
 * anomalies and warnings fail. The expected Spanish messages are part of the parser's output and
 * must change together with it. The tests share no state, and each can run alone.
 */
#include "internal/engine/parse_pdf.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/facts_testing.h"

#include "internal/engine/inflate_testing.h"
#include "internal/engine/parse_error.h"

namespace engine {
namespace {

using testing::member;
using testing::texts;
using testing::keysOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::readFixture;
using testing::zlibCompress;

// Uses a default context, which is not cancelled. CancelledAnalysisRaisesTheDeadline builds its
// own context because it has to set the flag first.
Fact parsedPdf(const std::string& bytes) { return parsePDF(scanCtx{}, bytes); }

// A stream object whose data is the zlib form of text.
std::string flateObject(int number, std::string_view text) {
  // /Length gives the compressed size and leaves out the newline before endstream.
  // DecompressedStreamsWithinTheirCaps relies on this layout to find the last byte of the data.
  std::string data = zlibCompress(text, 15);
  return std::to_string(number) + " 0 obj\n<< /Length " + std::to_string(data.size()) +
         " /Filter /FlateDecode >>\nstream\n" + data + "\nendstream\nendobj\n";
}

TEST(ParsePDF, LibreOfficeDocument) {
  Fact g = parsedPdf(readFixture("pdf/carta.pdf"));
  // The key lists are compared as one string, so they fix the order of the keys as well as their
  // names. A key added to the group has to be added here at the same place.
  EXPECT_EQ(keysOf(g),
            "format ok version headerOffset truncated counts hasJavaScript openActionWithJavaScript decompressed "
            "suspiciousDecompressedJavaScript javascriptIndicators obfuscationScore embeddedName embeddedExecutable "
            "pages objectCount linearized hasXref hasTrailer signed signatureVerified encrypted anomalies warnings");
  EXPECT_EQ(keysOf(member(g, "counts")),
            "JavaScript JS OpenAction AdditionalActions Launch EmbeddedFile URI AcroForm XFA ObjStm Encrypt "
            "ASCIIHexDecode ASCII85Decode FlateDecode Sig ByteRange");
  EXPECT_EQ(keysOf(member(g, "decompressed")), "streamCount bytes javaScript suspiciousJavaScript indicators");
  EXPECT_EQ(keysOf(member(g, "decompressed.indicators")), "eval unescape fromCharCode appLaunchURL exportDataObject");
  EXPECT_EQ(keysOf(member(g, "javascriptIndicators")),
            "eval unescape fromCharCode appLaunchURL exportDataObject hexString");
  EXPECT_EQ(member(g, "format"), Fact("pdf"));
  EXPECT_EQ(member(g, "ok"), Fact(true));
  EXPECT_EQ(member(g, "version"), Fact("1.6"));
  EXPECT_EQ(member(g, "headerOffset"), Fact(0));
  EXPECT_EQ(member(g, "truncated"), Fact(false));
  EXPECT_EQ(member(g, "pages"), Fact(1));
  // Lower bounds are enough for what depends on how the writer laid out the document; the exact
  // limits are tested on built input further down.
  EXPECT_GE(member(g, "objectCount").asInt(), 10);
  EXPECT_GE(member(g, "counts.FlateDecode").asInt(), 1);
  // The page content and the embedded font decode; their text carries no JavaScript.
  EXPECT_GE(member(g, "decompressed.streamCount").asInt(), 2);
  EXPECT_GT(member(g, "decompressed.bytes").asInt(), 1000);
  EXPECT_EQ(member(g, "decompressed.javaScript"), Fact(false));
  EXPECT_EQ(member(g, "hasJavaScript"), Fact(false));
  EXPECT_EQ(member(g, "hasXref"), Fact(true));
  EXPECT_EQ(member(g, "hasTrailer"), Fact(true));
  // A name that was not found is a key holding the empty Fact, not a missing key: embeddedName is
  // in the key list above.
  EXPECT_EQ(member(g, "embeddedName"), Fact());
  EXPECT_THAT(texts(g, "anomalies"), IsEmpty());
  EXPECT_THAT(texts(g, "warnings"), IsEmpty());
}

TEST(ParsePDF, LayoutsWrittenByQpdf) {
  Fact objstm = parsedPdf(readFixture("pdf/objstm.pdf"));
  EXPECT_GE(member(objstm, "counts.ObjStm").asInt(), 1);
  // The page dictionaries now sit inside compressed object streams.
  EXPECT_EQ(member(objstm, "pages"), Fact(0));
  EXPECT_THAT(texts(objstm, "warnings"), ElementsAre("no se encontraron páginas"));
  // A file with object streams keeps its cross-reference data in a stream too, so the plain
  // trailer keyword is gone.
  EXPECT_EQ(member(objstm, "hasTrailer"), Fact(false));

  Fact plain = parsedPdf(readFixture("pdf/uncompressed.pdf"));
  // Without compression no stream is decoded, yet the page is counted, because the count works on
  // the raw bytes.
  EXPECT_EQ(member(plain, "decompressed.streamCount"), Fact(0));
  EXPECT_EQ(member(plain, "pages"), Fact(1));

  Fact linear = parsedPdf(readFixture("pdf/linearized.pdf"));
  EXPECT_EQ(member(linear, "linearized"), Fact(true));
  // The counterpart on an ordinary file, so that a parser answering true for every PDF would fail.
  EXPECT_EQ(member(parsedPdf(readFixture("pdf/carta.pdf")), "linearized"), Fact(false));

  Fact encrypted = parsedPdf(readFixture("pdf/encrypted.pdf"));
  EXPECT_EQ(member(encrypted, "encrypted"), Fact(true));
  EXPECT_EQ(member(encrypted, "version"), Fact("1.7"));
  // AES-encrypted streams do not inflate.
  EXPECT_EQ(member(encrypted, "decompressed.streamCount"), Fact(0));
  EXPECT_THAT(texts(encrypted, "anomalies"), ElementsAre("PDF cifrado"));
}

TEST(ParsePDF, ClamAVTestFile) {
  Fact g = parsedPdf(readFixture("pdf/clam.pdf"));
  EXPECT_EQ(member(g, "version"), Fact("1.4"));
  EXPECT_EQ(member(g, "pages"), Fact(1));
  EXPECT_EQ(member(g, "ok"), Fact(true));
  // It carries the ClamAV test program, uncompressed; the /Filespec dictionary
  // naming it lies beyond the window after /EmbeddedFile.
  EXPECT_EQ(member(g, "embeddedName"), Fact());
  // The verdict holds although no name was found: the program's own bytes are enough, as
  // EmbeddedPEHeader shows in isolation.
  EXPECT_EQ(member(g, "embeddedExecutable"), Fact(true));
  EXPECT_THAT(texts(g, "anomalies"), ElementsAre("archivo embebido ejecutable"));
}

TEST(ParsePDF, OpenActionJavaScript) {
  Fact g = parsedPdf(readFixture("pdf/openaction-js.pdf"));
  EXPECT_EQ(member(g, "counts.JavaScript"), Fact(1));
  EXPECT_EQ(member(g, "counts.JS"), Fact(1));
  EXPECT_EQ(member(g, "counts.OpenAction"), Fact(1));
  EXPECT_EQ(member(g, "hasJavaScript"), Fact(true));
  // Needs an open action and JavaScript together; the two tests that follow take one of them out
  // of the plain text.
  EXPECT_EQ(member(g, "openActionWithJavaScript"), Fact(true));
  EXPECT_EQ(member(g, "javascriptIndicators.eval"), Fact(1));
  EXPECT_EQ(member(g, "javascriptIndicators.unescape"), Fact(1));
  // The two 32-digit halves of the trailer's /ID count as hex strings.
  EXPECT_EQ(member(g, "javascriptIndicators.hexString"), Fact(2));
  // Three signals at 0.2 each: eval, unescape and the long hex strings. The two hex strings add
  // one signal, not two, since the score counts kinds and not occurrences.
  EXPECT_EQ(member(g, "obfuscationScore"), Fact(0.6));
  EXPECT_THAT(texts(g, "anomalies"), ElementsAre("acción automática con JavaScript"));
}

TEST(ParsePDF, JavaScriptOnlyInsideAnObjectStream) {
  Fact g = parsedPdf(readFixture("pdf/hidden-js.pdf"));
  // The raw counts stay 0 because the names exist only in compressed form. JavaScript is reported
  // through the decompressed members, and hasJavaScript joins both sources.
  EXPECT_EQ(member(g, "counts.JavaScript"), Fact(0));
  EXPECT_EQ(member(g, "counts.OpenAction"), Fact(0));
  EXPECT_EQ(member(g, "decompressed.javaScript"), Fact(true));
  EXPECT_EQ(member(g, "decompressed.indicators.eval"), Fact(1));
  EXPECT_EQ(member(g, "decompressed.indicators.unescape"), Fact(1));
  EXPECT_EQ(member(g, "suspiciousDecompressedJavaScript"), Fact(true));
  EXPECT_EQ(member(g, "hasJavaScript"), Fact(true));
  // JavaScript was found, but no /OpenAction was counted in the raw bytes, so the combination is
  // not reported.
  EXPECT_EQ(member(g, "openActionWithJavaScript"), Fact(false));
  EXPECT_THAT(texts(g, "anomalies"), ElementsAre("JavaScript comprimido con indicadores de evasión"));
}

TEST(ParsePDF, HiddenJavaScriptWithAVisibleOpenAction) {
  // The open action is in plain text and the script only in a compressed stream, so the combined
  // member must draw on both the raw counts and the decoded text.
  std::string pdf = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /OpenAction 2 0 R >>\nendobj\n" +
                    flateObject(2, "<< /S /JavaScript /JS (app.alert(1)) >>") + "trailer\n";
  Fact g = parsedPdf(pdf);
  EXPECT_EQ(member(g, "counts.JavaScript"), Fact(0));
  EXPECT_EQ(member(g, "decompressed.streamCount"), Fact(1));
  EXPECT_EQ(member(g, "hasJavaScript"), Fact(true));
  EXPECT_EQ(member(g, "openActionWithJavaScript"), Fact(true));
  // app.alert is JavaScript but none of the evasion indicators, and a script alone is not
  // suspicious.
  EXPECT_EQ(member(g, "suspiciousDecompressedJavaScript"), Fact(false));
}

TEST(ParsePDF, LaunchAction) {
  Fact g = parsedPdf(readFixture("pdf/launch.pdf"));
  EXPECT_EQ(member(g, "counts.Launch"), Fact(1));
  EXPECT_THAT(texts(g, "anomalies"), ElementsAre("acción /Launch"));
}

TEST(ParsePDF, EmbeddedFiles) {
  Fact named = parsedPdf(readFixture("pdf/attachment-exe.pdf"));
  EXPECT_EQ(member(named, "counts.EmbeddedFile"), Fact(1));
  EXPECT_EQ(member(named, "embeddedName"), Fact("factura.exe"));
  EXPECT_EQ(member(named, "embeddedExecutable"), Fact(true));
  EXPECT_THAT(texts(named, "anomalies"), ElementsAre("archivo embebido ejecutable"));

  // Here the name ends in .bin, so the verdict has to come from the content. In the fixture before
  // it, the name factura.exe already says it.
  Fact pe = parsedPdf(readFixture("pdf/attachment-pe.pdf"));
  EXPECT_EQ(member(pe, "embeddedName"), Fact("datos.bin"));
  EXPECT_EQ(member(pe, "embeddedExecutable"), Fact(true));
}

TEST(ParsePDF, SignatureDictionary) {
  Fact g = parsedPdf(readFixture("pdf/signature.pdf"));
  EXPECT_EQ(member(g, "signed"), Fact(true));
  // Finding a signature dictionary sets signed and nothing more; signatureVerified stays false.
  EXPECT_EQ(member(g, "signatureVerified"), Fact(false));
  EXPECT_EQ(member(parsedPdf(readFixture("pdf/carta.pdf")), "signed"), Fact(false));
}

TEST(ParsePDF, TooSmallAndStructureless) {
  // A try block rather than EXPECT_THROW, because the message is checked too. ADD_FAILURE catches
  // the case where nothing is thrown, which would otherwise pass silently.
  try {
    parsedPdf("%PDF-1.");
    ADD_FAILURE() << "7 bytes parsed";
  } catch (const parseError& e) {
    EXPECT_STREQ(e.what(), "Archivo demasiado pequeño para PDF.");
  }
  // Eight bytes are the smallest input accepted, one more than above. Content without any PDF
  // structure is still ok: what is missing shows up as warnings, an empty version and headerOffset
  // -1.
  Fact g = parsedPdf("abcdefgh");
  EXPECT_EQ(member(g, "ok"), Fact(true));
  EXPECT_EQ(member(g, "version"), Fact());
  EXPECT_EQ(member(g, "headerOffset"), Fact(-1));
  EXPECT_EQ(member(g, "obfuscationScore"), Fact(0.0));
  EXPECT_THAT(texts(g, "warnings"), ElementsAre("no se encontraron páginas", "no se encontraron objetos"));
}

TEST(ParsePDF, HeaderVersion) {
  // A version needs digits on both sides of the dot, so "%PDF-1." gives none. In the last case
  // 1,019 spaces and the 5 bytes of "%PDF-" fill the first 1,024 bytes exactly, leaving the digits
  // outside.
  const std::pair<std::string, Fact> cases[] = {
      {"%PDF-1.7\n", Fact("1.7")},
      {"%PDF-12.345 ", Fact("12.345")},
      {"%PDF-x %PDF-2.0", Fact("2.0")},  // the first header without a version is skipped
      {"%PDF-1.", Fact()},
      {std::string(1024, ' ') + "%PDF-1.7", Fact()},
      {std::string(1019, ' ') + "%PDF-1.7", Fact()},  // the digits reach past the first 1,024 bytes
  };
  for (const auto& [bytes, version] : cases) {
    SCOPED_TRACE(bytes.substr(0, 20));
    // The eight spaces lift short cases such as "%PDF-1." (7 bytes) over the minimum size. They go
    // at the end so that the offsets under test do not move.
    EXPECT_EQ(member(parsedPdf(bytes + "        "), "version"), version);
  }
  // The same bytes that give no version above still give an offset: the header is looked for
  // beyond the first 1,024 bytes, the version is not.
  EXPECT_EQ(member(parsedPdf(std::string(1024, ' ') + "%PDF-1.7"), "headerOffset"), Fact(1024));
}

TEST(ParsePDF, TokenCounts) {
  struct countCase {
    std::string text;
    std::string_view key;
    int64_t want;
  };
  // A name counts only when it ends there, so /Pages is no /Page and /JSON no /JS. An object needs
  // two separate numbers before obj: in "12 3 obj endobj x1 0 obj 1 0 objx" the x before 1 and the
  // x after obj rule out the last two. Byte 0xA0 passes as white space between the numbers.
  const countCase cases[] = {
      {"/Type /Pages /Type/Page", "pages", 1},
      {"/Type /Pages", "pages", 0},
      {"/Type\n\t/Page>>", "pages", 1},
      {"/JSON /JS", "counts.JS", 1},
      {"/JS_x /JS1", "counts.JS", 0},
      {"1 0 obj", "objectCount", 1},
      {"12 3 obj endobj x1 0 obj 1 0 objx", "objectCount", 1},
      {"1  \xA0 0\r\nobj", "objectCount", 1},
      {"1 0obj 10 obj", "objectCount", 0},
      {"/AA /AAx", "counts.AdditionalActions", 1},
  };
  for (const countCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(member(parsedPdf(c.text + "        "), c.key), Fact(c.want));
  }
}

TEST(ParsePDF, CountsStopAtTenThousand) {
  std::string many;
  // Each round adds one /JS and one object header, so both counters meet 10,005 hits and both must
  // stop at 10,000.
  for (int i = 0; i < 10005; ++i) many += "/JS 1 0 obj ";
  Fact g = parsedPdf(many);
  EXPECT_EQ(member(g, "counts.JS"), Fact(10000));
  EXPECT_EQ(member(g, "objectCount"), Fact(10000));
}

TEST(ParsePDF, JavaScriptIndicators) {
  struct indicatorCase {
    std::string text;
    std::string_view key;
    int64_t want;
  };
  // White space inside a hex string is skipped, so the two runs of 20 make 40 digits and pass the
  // minimum of 32.
  const std::string hex40 = "<" + std::string(20, 'a') + " \n" + std::string(20, 'F') + ">";
  // Calls need the opening bracket, with white space allowed before it: of the five evals in the
  // first case only the first two count, as xeval and evalx are other words and the last has no
  // bracket. fromCharCode counts without one. Of the three hex strings, 31 digits are too few and
  // g is no hex digit, which leaves one.
  const indicatorCase cases[] = {
      {"eval( eval \n(x) xeval( evalx( eval", "javascriptIndicators.eval", 2},
      // Inside a literal string the writer escapes the bracket: no call by the count's rule.
      {"(eval\\(x\\))", "javascriptIndicators.eval", 0},
      {"unescape(a) _unescape(b)", "javascriptIndicators.unescape", 1},
      {"String.fromCharCode fromCharCode", "javascriptIndicators.fromCharCode", 2},
      {"app.launchURL(u) this.exportDataObject()", "javascriptIndicators.appLaunchURL", 1},
      {"this.exportDataObject()", "javascriptIndicators.exportDataObject", 1},
      {hex40 + "<" + std::string(31, '0') + "> <" + std::string(32, 'g') + ">", "javascriptIndicators.hexString", 1},
      {"<<" + std::string(32, '0') + ">>", "javascriptIndicators.hexString", 1},
  };
  for (const indicatorCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(member(parsedPdf(c.text + "        "), c.key), Fact(c.want));
  }
}

TEST(ParsePDF, ObfuscationScoreCountsSignals) {
  const std::string hex40 = "<" + std::string(40, 'a') + ">";
  // Each kind of signal adds 0.2. The second text has five: eval, unescape, a hex string,
  // fromCharCode and an ASCII filter, hence 1.0. A launchURL call is counted as an indicator but
  // adds nothing to the score.
  const std::pair<std::string, double> cases[] = {
      {"eval(x) unescape(y) " + hex40, 0.6},
      {"eval(x) unescape(y) " + hex40 + " fromCharCode /ASCII85Decode", 1.0},
      {"/ASCIIHexDecode", 0.2},
      {"app.launchURL(x)", 0.0},
  };
  for (const auto& [text, score] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(member(parsedPdf(text + "        "), "obfuscationScore"), Fact(score));
  }
}

TEST(ParsePDF, DecompressedStreamsWithinTheirCaps) {
  const std::string header = "%PDF-1.4\n";
  // A stream of 4 MiB + 1 byte exceeds its limit; exactly 4 MiB is kept.
  Fact over = parsedPdf(header + flateObject(1, std::string(4194305, 'a')));
  EXPECT_EQ(member(over, "decompressed.streamCount"), Fact(0));
  Fact at = parsedPdf(header + flateObject(1, std::string(4194304, 'a')));
  EXPECT_EQ(member(at, "decompressed.streamCount"), Fact(1));
  EXPECT_EQ(member(at, "decompressed.bytes"), Fact(4194304));

  // A wrong checksum drops the stream whole.
  std::string bad = flateObject(1, "/JavaScript app.alert(1)");
  // A zlib stream ends with its four checksum bytes, and the data ends right before "\nendstream".
  // The byte at end - 1 is therefore the last of the checksum, and flipping one bit leaves the
  // compressed text itself intact.
  size_t end = bad.find("\nendstream");
  bad[end - 1] = static_cast<char>(bad[end - 1] ^ 1);
  Fact badSum = parsedPdf(header + bad);
  EXPECT_EQ(member(badSum, "decompressed.streamCount"), Fact(0));
  EXPECT_EQ(member(badSum, "hasJavaScript"), Fact(false));

  // Only streams whose dictionary names /FlateDecode are tried; at most 64 are kept.
  std::string many = header + "1 0 obj << /Length 3 >>\nstream\r\n" + zlibCompress("abc", 15) + "\nendstream\n";
  // This adds 78 streams of one byte each, more than the 64 that are kept.
  for (int i = 2; i < 80; ++i) many += flateObject(i, "x");
  Fact g = parsedPdf(many);
  EXPECT_EQ(member(g, "decompressed.streamCount"), Fact(64));
  // Also proves that the first stream was skipped: with its three bytes among the 64 streams, the
  // total would be 66.
  EXPECT_EQ(member(g, "decompressed.bytes"), Fact(64));
}

// Streams dropped as too large cost their inflation all the same: once they
// have inflated 256 MiB, later streams are left undecoded and a warning says so.
TEST(ParsePDF, DroppedStreamsHaveAnInflationBudget) {
  // One copy is compressed once and repeated below, which keeps the input small although its
  // streams would inflate to 256 MiB.
  const std::string dropped = flateObject(1, std::string(4194305, 'a'));  // just over the stream limit
  const std::string hidden = flateObject(2, "/JavaScript app.alert(1)");
  const std::string warning = "no se descomprimieron más flujos: los descartados ya sumaban 256 MiB";
  struct tc {
    int droppedStreams;
    bool decoded;
  };
  // Each dropped stream costs about 4 MiB: 63 of them come to 252 MiB and leave room for the
  // hidden one, 64 reach 256 MiB and stop the decoding.
  for (const tc& c : {tc{63, true}, tc{64, false}}) {
    std::string pdf = "%PDF-1.4\n";
    for (int i = 0; i < c.droppedStreams; ++i) pdf += dropped;
    Fact g = parsedPdf(pdf + hidden);
    EXPECT_EQ(member(g, "decompressed.streamCount"), Fact(c.decoded ? 1 : 0)) << c.droppedStreams;
    EXPECT_EQ(member(g, "hasJavaScript"), Fact(c.decoded)) << c.droppedStreams;
    // Counts this one message instead of comparing the whole list, since these PDFs have no pages
    // and draw other warnings as well.
    EXPECT_EQ(std::ranges::count(texts(g, "warnings"), warning), c.decoded ? 0 : 1) << c.droppedStreams;
  }
}

TEST(ParsePDF, StreamKeywordNeedsALineEnd) {
  std::string data = zlibCompress("/JS", 15);
  // The data is intact and the dictionary is right; only the space in place of a line end after
  // the keyword makes the stream unseen.
  Fact noEol = parsedPdf("%PDF-1.4\n<< /Filter /FlateDecode >> stream " + data + "\nendstream\n");
  EXPECT_EQ(member(noEol, "decompressed.streamCount"), Fact(0));
  // The CR before endstream follows the end of the zlib data and does not make the stream count as
  // damaged.
  Fact crlf = parsedPdf("%PDF-1.4\n<< /Filter /FlateDecode >> stream\r\n" + data + "\r\nendstream\n");
  EXPECT_EQ(member(crlf, "decompressed.streamCount"), Fact(1));
  EXPECT_EQ(member(crlf, "decompressed.javaScript"), Fact(true));
}

TEST(ParsePDF, FlateDecodeMustLieInTheWindowBeforeTheKeyword) {
  // The name /FlateDecode is 12 bytes long, hence the 12 taken off below: 2,036 spaces after it
  // put its slash 2,048 bytes before the keyword. No << is needed, as the search is for text in a
  // window and not for a parsed dictionary.
  const std::string data = zlibCompress("x", 15);
  // The dictionary text before "stream\n" is padded so that /FlateDecode starts
  // 2,048 bytes before the keyword (inside the window) or 2,049 (outside).
  for (const auto& [pad, kept] : {std::pair{2048 - 12, 1}, std::pair{2049 - 12, 0}}) {
    SCOPED_TRACE(pad);
    Fact g = parsedPdf("%PDF-1.4\n/FlateDecode" + std::string(pad, ' ') + "stream\n" + data + "\nendstream\n");
    EXPECT_EQ(member(g, "decompressed.streamCount"), Fact(kept));
  }
}

TEST(ParsePDF, EmbeddedNameSearch) {
  struct nameCase {
    std::string text;
    Fact name;
    bool executable;
  };
  // The search passes over /Filter, over an /F that holds a reference and over an empty name until
  // it meets a literal string. The extension is compared without regard to case, so run.SCR is
  // executable. A name of 257 bytes is dropped, not cut to 256, and the byte 0xE9 comes out as the
  // UTF-8 form of é.
  const nameCase cases[] = {
      {"/EmbeddedFile /Filter /F 3 0 R /F  (run.SCR)", Fact("run.SCR"), true},
      {"/EmbeddedFile /F () /F (b.txt)", Fact("b.txt"), false},
      {"/EmbeddedFile " + std::string(520, ' ') + "/F (late.exe)", Fact(), false},
      // The /F may start at the 513th byte of the window, not at the 514th.
      {"/EmbeddedFile" + std::string(512, ' ') + "/F (edge.exe)", Fact("edge.exe"), true},
      {"/EmbeddedFile" + std::string(513, ' ') + "/F (edge.exe)", Fact(), false},
      {"/EmbeddedFile /F (" + std::string(257, 'n') + ")", Fact(), false},
      {"/EmbeddedFile /F (" + std::string(256, 'n') + ")", Fact(std::string(256, 'n')), false},
      // The second /EmbeddedFile's window holds the name the first one lacks.
      {"/EmbeddedFile" + std::string(600, ' ') + "/EmbeddedFile /F (\xE9.js)", Fact("\xC3\xA9.js"), true},
      // A name without the /EmbeddedFile name counted is not an embedded executable.
      {"/EmbeddedFiles /F (a.exe)", Fact("a.exe"), false},
  };
  for (const nameCase& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    Fact g = parsedPdf(c.text);
    EXPECT_EQ(member(g, "embeddedName"), c.name);
    EXPECT_EQ(member(g, "embeddedExecutable"), Fact(c.executable));
  }
}

TEST(ParsePDF, EmbeddedPEHeader) {
  // The 2 + 58 bytes reach offset 60, where e_lfanew holds 64, and the PE signature follows at 64.
  // The lengths are given explicitly because a plain literal would end at its first NUL.
  std::string pe = "MZ" + std::string(58, '\0') + std::string("\x40\0\0\0", 4) + std::string("PE\0\0", 4);
  std::string pdf = "/EmbeddedFile stream\n" + pe + "\nendstream";
  EXPECT_EQ(member(parsedPdf(pdf), "embeddedExecutable"), Fact(true));
  // Without the counted name, or with e_lfanew 0, there is no embedded executable.
  EXPECT_EQ(member(parsedPdf("stream\n" + pe + "\nendstream"), "embeddedExecutable"), Fact(false));
  std::string zeroLfanew = pdf;
  // Overwrites e_lfanew at offset 60 from MZ and leaves all else as in the case that succeeds, so
  // the pointer alone decides.
  zeroLfanew.replace(zeroLfanew.find("MZ") + 60, 4, std::string(4, '\0'));
  EXPECT_EQ(member(parsedPdf(zeroLfanew), "embeddedExecutable"), Fact(false));
  // Beyond the first 4 MiB the PE is not looked for.
  EXPECT_EQ(member(parsedPdf("/EmbeddedFile " + std::string(4194304, ' ') + pe), "embeddedExecutable"), Fact(false));
}

TEST(ParsePDF, OnlyTheFirstSixteenMiBAreInspected) {
  // A page and an object within the inspected part keep the warnings about missing ones away, so
  // the list below holds just one entry.
  std::string big = "%PDF-1.7\n1 0 obj\n<< /Type /Page >>\nendobj\n";
  // Pads to exactly 16 MiB, so that the names appended next start at the first byte that is not
  // inspected.
  big.resize(16777216, ' ');
  big += "/JavaScript /OpenAction";
  big.resize(20971520, ' ');
  Fact g = parsedPdf(big);
  EXPECT_EQ(member(g, "truncated"), Fact(true));
  EXPECT_EQ(member(g, "counts.JavaScript"), Fact(0));
  EXPECT_THAT(texts(g, "warnings"), ElementsAre("solo se inspeccionó parte del archivo"));
}

TEST(ParsePDF, CancelledAnalysisRaisesTheDeadline) {
  scanCtx ctx;
  // The flag is set before the call, so the result does not depend on timing. It can change under
  // a const context because the context only points to it.
  ctx.cancel->store(true);
  EXPECT_THROW(parsePDF(ctx, readFixture("pdf/carta.pdf")), deadlineExceeded);
}

}  // namespace
}  // namespace engine
