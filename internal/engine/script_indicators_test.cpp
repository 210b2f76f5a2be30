/*
 * Checks the built-in indicator table and the passes that run it: the counts a hit needs, the
 * samples it shows, the order of reports and the handling of package indicators. Most tests send a
 * short script through run, look up one report with hit and read its excerpts with samples; others
 * compare the list of ids, whose order is part of what is checked. The last test walks the scripts
 * installed on the machine instead and runs the whole script parser over them, so its input
 * differs from host to host.
 */
#include "internal/engine/script_indicators.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "internal/base/testing/temp_dir.h"
#include "internal/engine/package_indicators.h"
#include "internal/engine/parse_script.h"

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The default scan context brings no package indicators, so what comes back is from the built-in
// table alone.
indicatorHits run(std::string_view text, bool textFile = false) {
  return runIndicatorPass(scanCtx{}, newScan(text), "unknown", textFile);
}

// The pointer aims into hits.indicators, so it may be used only while hits is alive. Tests that
// read several fields keep the result of run in a variable; the others finish with it inside the
// same expression.
const Fact* hit(const indicatorHits& hits, std::string_view id) {
  for (const Fact& f : hits.indicators)
    if (f.get("id")->asString() == id) return &f;
  return nullptr;
}

std::vector<std::string> samples(const Fact& f) {
  std::vector<std::string> out;
  for (const Fact& m : f.get("matches")->asList()) out.push_back(m.asString());
  return out;
}

// The severities add up to 3 + 33 + 19 + 2 = 57 rows, and the set holds 57 ids, so no id occurs
// twice. A new indicator has to change these numbers, and the minimums too if it needs more than
// one match.
TEST(ScriptIndicators, Table) {
  std::map<std::string_view, int> severities;
  std::set<std::string_view> ids;
  std::map<std::string_view, int> minimums;
  for (const indicatorSource& s : builtinIndicatorSources()) {
    ++severities[s.severity];
    ids.insert(s.id);
    if (s.minCount != 1) minimums[s.id] = s.minCount;
  }
  EXPECT_EQ(ids.size(), 57u);
  EXPECT_EQ(builtinScriptIndicators().size(), 57u);
  EXPECT_EQ(severities, (std::map<std::string_view, int>{{"critical", 3}, {"high", 33}, {"medium", 19}, {"low", 2}}));
  EXPECT_EQ(minimums, (std::map<std::string_view, int>{{"js-obfuscator", 40},
                                                       {"long-identifiers", 30},
                                                       {"php-chunked-concat", 20},
                                                       {"php-goto-maze", 25},
                                                       {"php-mixed-escapes", 10}}));
  EXPECT_EQ(std::set<std::string_view>(builtinIndicatorIds().begin(), builtinIndicatorIds().end()), ids);
}

TEST(ScriptIndicators, MinimumCountsAndSearchLimit) {
  struct {
    int tokens;
    bool hits;
    int64_t count;
  } cases[] = {{39, false, 0}, {40, true, 40}, {100, true, 40}};
  for (const auto& c : cases) {
    const indicatorHits hits = run(repeat("_0x1a2b ", c.tokens));
    const Fact* f = hit(hits, "js-obfuscator");
    ASSERT_EQ(f != nullptr, c.hits) << c.tokens;
    if (f) {
      EXPECT_EQ(f->get("count")->asInt(), c.count);
    }
  }
  indicatorHits iex = run(repeat("IEX ", 25));
  const Fact* f = hit(iex, "ps-iex");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->get("count")->asInt(), 20);
  EXPECT_EQ(samples(*f).size(), 3u);
  EXPECT_EQ(f->get("severity")->asString(), "high");
  EXPECT_EQ(iex.highCount, 1);
}

// In the case of split characters, eleven two-byte letters and a line feed put the match at byte
// 23. The window then opens at byte 3, the second half of the second letter, which leaves one
// U+FFFD and nine whole letters.
TEST(ScriptIndicators, SamplesAreRedactedWindowsOfTwentyBytes) {
  // A match at byte 5 starts its sample at byte 0; one near the end stops there.
  EXPECT_THAT(samples(*hit(run("abcd IEX x"), "ps-iex")), ElementsAre("abcd IEX x"));
  // The prefix is 26 bytes long, so the window opens at byte 6, the digit 6. After the match it
  // takes the space and 19 more characters, up to the letter i.
  const std::string prefix = "0123456789abcdefghijKLMNO ";
  EXPECT_THAT(samples(*hit(run(prefix + "IEX" + " 0123456789abcdefghijKLMNO"), "ps-iex")),
              ElementsAre("6789abcdefghijKLMNO IEX 0123456789abcdefghi"));
  // A window edge inside a character leaves U+FFFD; white space collapses.
  EXPECT_THAT(samples(*hit(run(repeat("\xC3\xA9", 11) + "\nIEX"), "ps-iex")),
              ElementsAre("\xEF\xBF\xBD" + repeat("\xC3\xA9", 9) + " IEX"));
  EXPECT_THAT(samples(*hit(run("cat /home/ana/.ssh/id_rsa"), "credential-search")), ElementsAre("cat ~/.ssh/id_rsa"));
}

// A sentence that names the folder hits in a script but not in a text file, while a command that
// copies into the folder hits in both.
TEST(ScriptIndicators, LaunchAgentsInTextFiles) {
  const std::string mention = "Los ajustes viven en la carpeta LaunchAgents folder del usuario.";
  EXPECT_NE(hit(run(mention, false), "persistence-macos"), nullptr);
  EXPECT_EQ(hit(run(mention, true), "persistence-macos"), nullptr);
  const std::string copy = "cp x ~/Library/LaunchAgents/";
  EXPECT_NE(hit(run(copy, false), "persistence-macos"), nullptr);
  EXPECT_NE(hit(run(copy, true), "persistence-macos"), nullptr);
}

// Patterns stay as written even where they look narrow.
TEST(ScriptIndicators, PersistenceWindowsWantsTwoBackslashes) {
  // The raw strings keep each backslash as typed, so the first text really has two at each
  // separator and the second has one.
  auto ids = [](std::string_view text) { return run(text).ids; };
  EXPECT_THAT(ids(R"(key = "Software\\Microsoft\\Windows\\CurrentVersion\\Run")"),
              ElementsAre("persistence-windows", "persistence-autorun"));
  EXPECT_THAT(ids(R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)"), ElementsAre("persistence-autorun"));
}

TEST(ScriptIndicators, MatchingIndicators) {
  EXPECT_THAT(matchingIndicators(repeat("_0x1a2b ", 10)), IsEmpty());
  EXPECT_THAT(matchingIndicators(repeat("_0x1a2b ", 40)), ElementsAre("js-obfuscator"));
  EXPECT_THAT(matchingIndicators("IEX (New-Object Net.WebClient).DownloadString(u)"),
              ElementsAre("ps-iex", "ps-download"));
  // Never the text-file override.
  EXPECT_THAT(matchingIndicators("LaunchAgents folder"), ElementsAre("persistence-macos"));
}

// The compiled pattern is dereferenced without a check, so pass only patterns that compile. The
// "i" flag makes "beacon" match "BEACON" as well.
extraIndicator packageIndicator(std::string id, std::string severity, std::string pattern, int minCount,
                                std::optional<std::set<std::string, std::less<>>> appliesTo = std::nullopt) {
  return {std::move(id), std::move(severity), *compilePackagePattern(pattern, "i"), minCount, std::move(appliesTo)};
}

TEST(ScriptIndicators, PackageIndicatorsFollowTheBuiltInOnes) {
  scanCtx ctx;
  ctx.extra = std::make_shared<const std::vector<extraIndicator>>(std::vector<extraIndicator>{
      packageIndicator("pkg-beacon", "critical", "beacon", 2),
      packageIndicator("pkg-twice", "high", "IEX", 3),
      packageIndicator("pkg-php-only", "high", "beacon", 1, std::set<std::string, std::less<>>{"php"}),
      packageIndicator("pkg-shell", "high", "beacon", 1, std::set<std::string, std::less<>>{"powershell", "shell"}),
  });
  // pkg-beacon finds its two matches, pkg-twice finds two of the three it needs, and pkg-php-only
  // does not list powershell. The high hits are ps-iex and pkg-shell.
  indicatorHits hits = runIndicatorPass(ctx, newScan("IEX beacon BEACON IEX"), "powershell", false);
  EXPECT_THAT(hits.ids, ElementsAre("ps-iex", "pkg-beacon", "pkg-shell"));
  EXPECT_EQ(hits.criticalCount, 1);
  EXPECT_EQ(hits.highCount, 2);
  EXPECT_EQ(hits.indicators[1].get("count")->asInt(), 2);
  // The text is 21 bytes and the matches start at bytes 4 and 11, so both windows cover all of it;
  // equal samples are kept.
  EXPECT_THAT(samples(hits.indicators[1]), ElementsAre("IEX beacon BEACON IEX", "IEX beacon BEACON IEX"));
}

TEST(ScriptIndicators, CancelledPassRaisesTheDeadline) {
  scanCtx ctx;
  // The flag is set before the pass starts, so even this one-word script must end in the exception
  // and not in a hit.
  ctx.cancel->store(true);
  EXPECT_THROW(runIndicatorPass(ctx, newScan("IEX"), "unknown", false), deadlineExceeded);
}

// Scripts that ship with this machine (shell, Python and Perl programs in
// /usr/bin and /usr/sbin, examples under /usr/share/doc) must raise no
// critical indicator.
TEST(ScriptIndicators, BenignSystemScriptsAreNotCritical) {
  namespace fs = std::filesystem;
  size_t scripts = 0;
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/share/doc"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; it != end;
         it.increment(ec)) {
      // When file_size fails it returns the largest value of its type, so such a file drops out by
      // the size test as well.
      if (ec || !it->is_regular_file(ec) || it->file_size(ec) > (1 << 20)) continue;
      const std::string path = it->path().string();
      const bool example =
          path.starts_with("/usr/share/doc/") && path.find("example") != std::string::npos && !path.ends_with(".gz");
      std::ifstream f(path, std::ios::binary);
      char head[2] = {};
      f.read(head, 2);
      // Two bytes are enough to tell a script before the whole file is read. A shorter file leaves
      // zeros in head and is passed over, while examples are taken without a "#!" line.
      if (!example && std::string_view(head, 2) != "#!") continue;
      scriptParse r = parseScript(scanCtx{}, base::testing::ReadFile(path), path, false);
      EXPECT_EQ(r.group.get("criticalCount")->asInt(), 0) << path;
      ++scripts;
    }
  }
  // With no script found nothing was checked, so the test reports a skip and not a pass.
  if (scripts == 0) GTEST_SKIP() << "no hay scripts del sistema";
}

}  // namespace
}  // namespace engine
