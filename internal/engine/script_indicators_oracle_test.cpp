// Differential test: the 57 built-in script indicators and the text-file
// override run through the translation, RE2 and the literal prefilter, and
// through node's RegExp, over a corpus of scripts in every language the
// analyzer names (testdata/script/corpus). Both sides must agree on the
// matches the indicator pass sees: the first max(20, minimum) of them, with
// their offsets in UTF-16 units.
//
// Documented departure, kept out of the comparison: under the m flag, "^"
// after a carriage return, U+2028 or U+2029 (RE2 knows only the line feed as
// a line end, and takes such a character into the match instead).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "internal/base/encoding.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/unicode.h"
#include "internal/engine/js_oracle_testing.h"
#include "internal/engine/literal_prefilter.h"
#include "internal/engine/pattern_registry.h"
#include "internal/engine/script_indicators.h"
#include "internal/engine/text.h"

namespace engine {
namespace {

struct corpusText {
  std::string name;
  std::string text;
};

std::vector<corpusText> loadCorpus() {
  std::vector<corpusText> out;
  for (const auto& e : std::filesystem::directory_iterator(TESTDATA_DIR "/script/corpus"))
    out.push_back({e.path().filename().string(), decodeText(base::testing::ReadFile(e.path().string())).text});
  std::sort(out.begin(), out.end(), [](const corpusText& a, const corpusText& b) { return a.name < b.name; });
  return out;
}

using testing::hasOtherLineEnd;
using testing::unitSpans;

// node's line "p t s:e s:e ..." cut to its first limit spans.
std::string firstSpans(const std::string& line, size_t limit) {
  std::istringstream in(line);
  std::string p, t, out;
  in >> p >> t;
  out = p + " " + t;
  std::string span;
  for (size_t n = 0; n < limit && in >> span; ++n) out += " " + span;
  return out;
}

TEST(ScriptIndicatorsOracle, SameMatchesAsNode) {
  VANTOR_REQUIRE_TOOL("node");
  const std::vector<corpusText> corpus = loadCorpus();
  ASSERT_GE(corpus.size(), 15u);

  // The 57 compiled built-ins as the analyzer runs them, and the override.
  std::vector<indicatorSource> sources(builtinIndicatorSources().begin(), builtinIndicatorSources().end());
  std::vector<const jsRe*> compiled;
  for (const indicator& i : builtinScriptIndicators()) compiled.push_back(i.re);
  literalPrefilter overrideLiterals;
  patternRegistry overrideRegistry(overrideLiterals);
  sources.push_back(textFileOverride());
  compiled.push_back(&overrideRegistry.mustRe(textFileOverride().pattern, textFileOverride().flags));
  ASSERT_EQ(sources.size(), 58u);

  std::string input;
  for (const indicatorSource& s : sources)
    input += "P\t" + std::string(s.flags) + "\t" + base::HexEncode(s.pattern) + "\n";
  for (const corpusText& c : corpus) input += "T\t" + base::HexEncode(c.text) + "\n";
  auto lines = testing::runOracle(input);
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), sources.size() * corpus.size());

  size_t k = 0;
  for (size_t pi = 0; pi < sources.size(); ++pi) {
    const indicatorSource& s = sources[pi];
    const size_t limit = static_cast<size_t>(std::max(20, s.minCount));
    const bool isOverride = pi == sources.size() - 1;
    size_t textsWithMatches = 0;
    for (size_t ti = 0; ti < corpus.size(); ++ti) {
      const std::string expected = firstSpans((*lines)[k++], limit);
      const std::string& t = corpus[ti].text;
      if (s.flags.find('m') != std::string_view::npos && hasOtherLineEnd(t)) continue;
      const scan sc = isOverride ? newScan(t, overrideLiterals) : newScan(t);
      const std::string got = std::to_string(pi) + " " + std::to_string(ti) +
                              unitSpans(sc.text(), sc.findAll(*compiled[pi], static_cast<int>(limit)));
      EXPECT_EQ(got, expected) << s.id << " on " << corpus[ti].name;
      textsWithMatches += got.find(':') != std::string::npos;
    }
    // Every indicator must meet the corpus, not only its absence.
    EXPECT_GT(textsWithMatches, 0u) << s.id;
  }
}

}  // namespace
}  // namespace engine
