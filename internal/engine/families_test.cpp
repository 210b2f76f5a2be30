/*
 * Runs the family search end to end through findSuspicious, then its pieces alone: the systemd
 * marker search, the worker pool, and the ransom-note search that is done in two parts. Small
 * helpers build the context, the unit texts and the excerpt lists the checks compare. The
 * ransom-note test has no fixed answers: it runs the undivided pattern on RE2 over generated texts
 * and wants the same match lists from matchFamilies. The last test proves, character by character,
 * the case-folding fact on which skipping half of that search rests.
 */
#include "internal/engine/families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "internal/base/unicode.h"
#include "internal/engine/families_workers.h"
#include "internal/engine/jsregex.h"
#include "internal/engine/regex_oracle_testing.h"

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

scanCtx familyContext() {
  scanCtx ctx;
  ctx.maxString = 1 << 20;
  return ctx;
}

// The pointer points into s.families, so s must outlive it. It is null when the family was not
// found, hence the ASSERT_NE before a result is used in some tests.
const Fact* family(const suspiciousFamilies& s, std::string_view id) {
  for (const Fact& f : s.families)
    if (f.get("id")->asString() == id) return &f;
  return nullptr;
}

std::vector<std::string> excerpts(const Fact& f) {
  std::vector<std::string> out;
  for (const Fact& m : f.get("matches")->asList()) out.push_back(m.asString());
  return out;
}

// The text meets the injection names first and the miner on its fourth line, yet cryptominer leads
// the result: order comes from the table's rows, not from positions in the text.
TEST(FindSuspiciousTest, FindsFamiliesInTableOrder) {
  std::string text =
      "VirtualAllocEx WriteProcessMemory\n"
      "reg add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v x\n"
      "copy SAM\\SAM out; ntds.dit\n"
      "xmrig --donate-level 1\n"
      "vssadmin.exe delete shadows /all\n";
  suspiciousFamilies s = findSuspicious(familyContext(), text);
  EXPECT_THAT(s.ids, ElementsAre("cryptominer", "injection", "credential-access", "persistence", "impact"));
  ASSERT_NE(family(s, "injection"), nullptr);
  EXPECT_EQ(family(s, "injection")->get("severity")->asString(), "high");
  EXPECT_EQ(family(s, "persistence")->get("severity")->asString(), "medium");
}

TEST(FindSuspiciousTest, NothingInPlainText) {
  suspiciousFamilies s = findSuspicious(familyContext(), "hello world, nothing to see here");
  EXPECT_THAT(s.ids, IsEmpty());
  EXPECT_THAT(s.families, IsEmpty());
}

// The 24 bytes before each match are the same "padding padding padding ". The excerpts differ only
// because the 24 bytes after it reach the number of the next line.
TEST(FindSuspiciousTest, AtMostFiveDistinctExcerpts) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "line " + std::to_string(100 + i) + " padding padding padding mimikatz\n";
  suspiciousFamilies s = findSuspicious(familyContext(), text);
  ASSERT_NE(family(s, "credential-access"), nullptr);
  EXPECT_EQ(excerpts(*family(s, "credential-access")).size(), 5u);
}

// Both matches have 23 dashes and a space on each side within their 24 bytes of context, so the
// two excerpts are equal and the second is dropped.
TEST(FindSuspiciousTest, EqualExcerptsCountOnce) {
  std::string block = std::string(30, '-') + " mimikatz " + std::string(30, '-');
  suspiciousFamilies s = findSuspicious(familyContext(), block + block);
  EXPECT_THAT(excerpts(*family(s, "credential-access")), ElementsAre(std::string(23, '-') + " mimikatz " + std::string(23, '-')));
}

// The match ends at offset 8, so the excerpt stops at 32 of 34 bytes and loses the last two
// letters. The path is shortened after that cut, which is why "du" remains.
TEST(FindSuspiciousTest, ExcerptIsRedactedAndClippedAtTheStart) {
  suspiciousFamilies s = findSuspicious(familyContext(), "ab lsass /Users/ana/Documents/dump");
  // The match at offset 3 takes its excerpt from offset 0.
  EXPECT_THAT(excerpts(*family(s, "credential-access")), ElementsAre("ab lsass ~/Documents/du"));
}

// With the flag set beforehand the workers take no row and raise nothing. The exception comes from
// the check findSuspicious makes once matchFamilies has returned.
TEST(FindSuspiciousTest, CancelledAnalysisRaisesTheDeadline) {
  scanCtx ctx = familyContext();
  ctx.cancel->store(true);
  EXPECT_THROW(findSuspicious(ctx, "mimikatz"), deadlineExceeded);
}

TEST(FindSuspiciousTest, ConcurrentAnalysesShareThePool) {
  std::atomic<int> found{0};
  {
    // The jthreads join when this inner block ends, so found has its final value when it is read
    // below.
    std::vector<std::jthread> analyses;
    for (int i = 0; i < 8; ++i)
      analyses.emplace_back([&] {
        for (int j = 0; j < 20; ++j)
          if (findSuspicious(familyContext(), "IsDebuggerPresent and GetAsyncKeyState").ids.size() == 2) ++found;
      });
  }
  // 8 threads times 20 searches, each of which must find exactly anti-analysis and keylogging.
  EXPECT_EQ(found.load(), 160);
}

TEST(WorkerPoolTest, RunsOnCallerAndHelpersAndWaitsForThem) {
  workerPool pool(3);
  std::atomic<int> runs{0};
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  pool.runShared(3, [&] {
    int now = ++inside;
    // Keeps the maximum: a failed exchange reloads seen, and the loop ends once now is stored or a
    // value at least as large is already there.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inside;
    ++runs;
  });
  EXPECT_EQ(inside.load(), 0);
  // Only the caller's own run is certain. Helpers that wake too late are withdrawn, so the count
  // may be anything from 1 to 4.
  EXPECT_GE(runs.load(), 1);
  EXPECT_LE(runs.load(), 4);
  EXPECT_LE(most.load(), 4);
  // A pool without threads cuts the three helpers asked for down to none, so body runs on the
  // caller alone and a plain int is enough.
  workerPool none(0);
  int alone = 0;
  none.runShared(3, [&] { ++alone; });
  EXPECT_EQ(alone, 1);
}

// The leading "x" moves "[Unit]" to offset 1, so a match that wrongly began at the start of the
// text would show.
std::string unit(size_t gapAfterUnit) {
  return "x[Unit]" + std::string(gapAfterUnit, ' ') + "[Service]\nExecStart=/tmp/.x\nWantedBy=multi-user.target\n";
}

TEST(FindSystemdUnitsTest, GapLimit) {
  std::string at2000 = unit(2000);
  std::vector<matchSpan> found = findSystemdUnits(at2000, 16);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].start, 1u);
  EXPECT_EQ(at2000.substr(found[0].end - 9, 9), "WantedBy=");
  EXPECT_THAT(findSystemdUnits(unit(2001), 16), IsEmpty());
  // Multi-byte characters count as UTF-16 units, not bytes.
  std::string wide = "[Unit]";
  // Each of these characters is two bytes but one UTF-16 unit: 4000 bytes make a gap of exactly
  // 2000, which is still allowed.
  for (int i = 0; i < 2000; ++i) wide += "\xC3\xA9";
  wide += "[Service]ExecStart=x WantedBy=y";
  EXPECT_EQ(findSystemdUnits(wide, 16).size(), 1u);
}

TEST(FindSystemdUnitsTest, AllFourMarkersInOrder) {
  EXPECT_THAT(findSystemdUnits("[Unit]\n[Service]\nExecStart=/bin/x\n", 16), IsEmpty());
  // All four markers occur here, so the early presence check passes and it is the ordered search
  // that must refuse the text.
  EXPECT_THAT(findSystemdUnits("WantedBy=x\n[Unit]\n[Service]\nExecStart=/bin/x\n", 16), IsEmpty());
  std::string two = unit(1) + unit(1) + unit(1);
  EXPECT_EQ(findSystemdUnits(two, 16).size(), 3u);
  EXPECT_EQ(findSystemdUnits(two, 2).size(), 2u);
  // A later [Service] can still complete the unit when the first one leads nowhere.
  std::string retry = "[Unit] [Service] x [Service] ExecStart= WantedBy=";
  EXPECT_EQ(findSystemdUnits(retry, 16).size(), 1u);
}

// Chains that fail at one marker are tried again from the next. The finder remembers the answer
// for each marker and position, which keeps these nested retries from multiplying.
TEST(FindSystemdUnitsTest, ManyMarkersStayFast) {
  std::string hostile;
  for (int i = 0; i < 2000; ++i) hostile += "[Unit][Service]ExecStart=";
  hostile += "WantedBy=";
  EXPECT_EQ(findSystemdUnits(hostile, 16).size(), 1u);
  // A string-scan's worth of "[Unit]" with the rest far away: each one costs
  // a look-up, not a scan of its 6000-byte window.
  std::string units;
  for (int i = 0; i < 350000; ++i) units += "[Unit]";
  units += "[Service]ExecStart=WantedBy=";
  std::vector<matchSpan> last = findSystemdUnits(units, 16);
  // Units start at multiples of 6. The one at 2097990 ends 2004 units before "[Service]", too far;
  // the next, at 2097996, ends 1998 before it.
  ASSERT_EQ(last.size(), 1u);
  // The first "[Unit]" whose end lies within 2000 units of "[Service]" (at 2100000).
  EXPECT_EQ(last[0].start, 2097996u);
  EXPECT_EQ(last[0].end, units.size());
}

TEST(FindSuspiciousTest, SystemdUnitFamily) {
  suspiciousFamilies s = findSuspicious(familyContext(), unit(10));
  EXPECT_THAT(s.ids, ElementsAre("systemd-unit-embedded"));
}

// The ransom-note alternation whole, as the pattern corpus holds it.
std::string wholeRansomPattern() {
  // Takes the corpus line holding a known phrase, drops its first two characters and translates
  // the rest for RE2.
  std::ifstream corpus(std::string(TESTDATA_DIR) + "/regex/patterns.tsv");
  for (std::string line; std::getline(corpus, line);)
    if (line.find("tous vos fichiers") != std::string::npos) return *translateJSRegex(line.substr(2), "i");
  // An empty pattern compiles, so the whole.ok() check would not notice a missing line; this
  // recorded failure does.
  ADD_FAILURE() << "no ransom-note pattern in the corpus";
  return "";
}

// The family is searched in two parts. On texts of its phrases in every
// language, in both cases and cut short, next to letters of each script, it
// finds what the whole alternation finds, at most 16 matches.
TEST(FindSuspiciousTest, RansomNotePartsFindWhatTheWholeAlternationFinds) {
  // Zero-based index of "ransom-note" in the family table; a row added or moved above it changes
  // this number.
  constexpr size_t kRansomRow = 13;
  const RE2 whole(wholeRansomPattern());
  ASSERT_TRUE(whole.ok());
  // Besides whole phrases there are single letters, "x" and "_", which remove word boundaries when
  // they touch a phrase, and blanks and dots, which create them.
  const std::vector<std::string> pieces = {
      "all your files", "ALL YOUR FILES", "your files are encrypted", ".onion", "x.onion", "bitcoin wallet",
      "todos sus archivos", "vos fichiers ont \u00e9t\u00e9 chiffr\u00e9s", "VOS FICHIERS ONT \u00c9T\u00c9 CRYPT\u00c9S",
      "Ihre Dateien wurden verschl\u00fcsselt", "alle deine Dateien", "Twoje pliki zosta\u0142y zaszyfrowane",
      "\u0412\u0441\u0435 \u0432\u0430\u0448\u0438 \u0444\u0430\u0439\u043b\u044b",          // Все ваши файлы
      "\u0412\u0421\u0415 \u0412\u0410\u0428\u0418 \u0424\u0410\u0419\u041b\u042b",          // ВСЕ ВАШИ ФАЙЛЫ
      "\u0432\u0430\u0448\u0438 \u0444\u0430\u0439\u043b\u044b \u0431\u044b\u043b\u0438 "
      "\u0437\u0430\u0448\u0438\u0444\u0440\u043e\u0432\u0430\u043d\u044b",                  // ваши файлы были зашифрованы
      "\u4f60\u7684\u6240\u6709\u6587\u4ef6", "\u60a8\u7684\u6587\u4ef6\u90fd\u5df2\u88ab\u52a0\u5bc6",
      "\u0444", "\u6587\u4ef6", "\u0432", "\u0412", "\u4f60", "\u00e9", "all", "your", "files", "x", "_", " ", "  ",
      "\n", "."};
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(17);
  size_t matched = 0, others = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 60);
    for (int i = 0; i < length; ++i) {
      std::string piece = pieces[rng() % pieces.size()];
      if (rng() % 3 == 0) piece.resize(rng() % (piece.size() + 1));  // cut short, maybe inside a character
      text += piece;
    }
    const scan sc = newScan(text);
    // The pattern reads sc.text() rather than text, because matches are offsets into the scan's
    // own string.
    const std::vector<matchSpan> want = testing::wholeTextMatches(whole, sc.text(), 16);
    ASSERT_EQ(matchFamilies(familyContext(), sc)[kRansomRow], want) << ::testing::PrintToString(text);
    matched += want.size();
    // The Latin phrases among the pieces begin with an ASCII letter or a dot, so a first byte of
    // 0x80 or more marks a match of the other scripts' part.
    others += std::count_if(want.begin(), want.end(),
                            [&](const matchSpan& m) { return static_cast<unsigned char>(sc.text()[m.start]) >= 0x80; });
  }
  // Guards against an empty success: two searches that agree on finding almost nothing would pass
  // the loop above.
  EXPECT_GT(matched, 3000u);
  EXPECT_GT(others, 500u);
}

// The search of the other scripts' part is skipped on texts without "ф" in
// either case: case folding matches no other character for it.
TEST(FindSuspiciousTest, OnlyTwoCharactersFoldToEf) {
  const RE2 ef("(?i)\u0444");
  std::vector<char32_t> folded;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no UTF-8 form, so they are left out of the otherwise complete range.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string utf8;
    base::AppendUTF8(utf8, c);
    if (RE2::FullMatch(utf8, ef)) folded.push_back(c);
  }
  EXPECT_THAT(folded, ElementsAre(U'\u0424', U'\u0444'));
}

}  // namespace
}  // namespace engine
