#include "internal/engine/mlscript_keywords.h"

#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

namespace engine {
namespace {

struct keywordWord {
  std::string_view text;  // lower case
  bool wordEnd;           // followed by \b in the expression
};

struct familyWords {
  std::string_view name;
  std::vector<keywordWord> words;  // in the expression's order of preference
};

// Each family is \b(?:...) over these words, case-insensitive. "chrw?" is
// written as "chrw" before "chr": the greedy ? prefers the longer word.
const std::array<familyWords, kMLKeywordFamilies>& families() {
  static const std::array<familyWords, kMLKeywordFamilies> table = {{
      {"eval",
       {{"eval", true}, {"execute", true}, {"executeglobal", true}, {"invoke-expression", true}, {"iex", true}}},
      {"activex", {{"activexobject", true}, {"createobject", true}, {"getobject", true}, {"new-object", true}}},
      {"shell",
       {{"wscript.shell", false},
        {"shell.application", false},
        {"shellexecute", false},
        {".run", true},
        {".exec", true},
        {"start-process", false}}},
      {"charcode",
       {{"chrw", false},
        {"chr", false},
        {"ascw", false},
        {"asc", false},
        {"fromcharcode", false},
        {"charcodeat", false},
        {"[char]", false}}},
      {"strops",
       {{"mid", true},
        {"left", true},
        {"right", true},
        {"replace", true},
        {"split", true},
        {"join", true},
        {"strreverse", true},
        {"substring", true},
        {"substr", true},
        {"reverse", true}}},
      {"network",
       {{"xmlhttp", true},
        {"serverxmlhttp", true},
        {"winhttp", true},
        {"downloadstring", true},
        {"downloadfile", true},
        {"invoke-webrequest", true},
        {"adodb.stream", true},
        {"msxml2", true}}},
      {"fileops",
       {{"scripting.filesystemobject", true},
        {"savetofile", true},
        {"createtextfile", true},
        {"copyfile", true},
        {"deletefile", true},
        {"writeline", true}}},
      {"sleep", {{"wscript.sleep", true}, {"start-sleep", true}, {"settimeout", true}}},
  }};
  return table;
}

// The family's expression in RE2 syntax.
std::string patternOf(const familyWords& f) {
  std::string p = R"((?i)\b(?:)";
  for (size_t i = 0; i < f.words.size(); ++i) {
    if (i > 0) p += '|';
    p += RE2::QuoteMeta(re2::StringPiece(f.words[i].text.data(), f.words[i].text.size()));
    if (f.words[i].wordEnd) p += R"(\b)";
  }
  return p + ")";
}

// RE2's \b: ASCII letters, digits and the underscore are word characters.
constexpr std::array<bool, 256> kWordByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b)
    t[b] = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
  return t;
}();

bool wordAt(std::string_view text, size_t i) {
  return i < text.size() && kWordByte[static_cast<unsigned char>(text[i])];
}

// One trie of every family's words. Bytes are folded A-Z to a-z and mapped
// to the few columns the words use; any other byte ends a walk.
struct keywordTrie {
  static constexpr size_t kColumns = 32;
  struct ending {
    uint8_t family;
    uint8_t rank;  // the word's place in its family: lower is preferred
    uint8_t length;
    bool wordEnd;
  };

  std::array<int8_t, 256> column;
  std::vector<std::array<uint16_t, kColumns>> next;  // 0: no such child (the root is nobody's child)
  std::vector<std::vector<ending>> endings;

  keywordTrie() {
    column.fill(-1);
    next.emplace_back().fill(0);
    endings.emplace_back();
    int8_t columns = 0;
    const auto& fams = families();
    for (size_t f = 0; f < fams.size(); ++f)
      for (size_t r = 0; r < fams[f].words.size(); ++r) {
        const std::string_view word = fams[f].words[r].text;
        size_t node = 0;
        for (char ch : word) {
          const auto b = static_cast<unsigned char>(ch);
          if (column[b] < 0) {
            column[b] = columns++;
            if (b >= 'a' && b <= 'z') column[b - 32] = column[b];
          }
          const auto c = static_cast<size_t>(column[b]);
          if (next[node][c] == 0) {
            next[node][c] = static_cast<uint16_t>(next.size());
            next.emplace_back().fill(0);
            endings.emplace_back();
          }
          node = next[node][c];
        }
        endings[node].push_back({static_cast<uint8_t>(f), static_cast<uint8_t>(r),
                                 static_cast<uint8_t>(word.size()), fams[f].words[r].wordEnd});
      }
  }
};

const keywordTrie& trie() {
  static const keywordTrie t;
  return t;
}

struct familyCounter {
  std::array<uint64_t, kMLKeywordFamilies> counts{};
  std::array<size_t, kMLKeywordFamilies> resume{};  // a match may start here or later
};

// Counts, for each family, its preferred word that matches at p (which is
// at a word boundary), unless the family's last match still covers p.
void matchAt(const keywordTrie& t, std::string_view text, size_t p, size_t cap, familyCounter& out) {
  constexpr uint8_t kNone = 0xFF;
  std::array<uint8_t, kMLKeywordFamilies> rank;
  std::array<uint8_t, kMLKeywordFamilies> length{};
  rank.fill(kNone);
  bool any = false;
  size_t node = 0;
  for (size_t q = p; q < text.size(); ++q) {
    const int8_t c = t.column[static_cast<unsigned char>(text[q])];
    if (c < 0) break;
    node = t.next[node][static_cast<size_t>(c)];
    if (node == 0) break;
    for (const keywordTrie::ending& e : t.endings[node]) {
      if (e.wordEnd && wordAt(text, q) == wordAt(text, q + 1)) continue;
      if (e.rank < rank[e.family]) rank[e.family] = e.rank, length[e.family] = e.length, any = true;
    }
  }
  if (!any) return;
  for (size_t f = 0; f < kMLKeywordFamilies; ++f) {
    if (rank[f] == kNone || p < out.resume[f] || out.counts[f] >= cap) continue;
    ++out.counts[f];
    out.resume[f] = p + length[f];
  }
}

std::array<uint64_t, kMLKeywordFamilies> countByTrie(std::string_view text, size_t cap) {
  const keywordTrie& t = trie();
  familyCounter out;
  bool before = false;  // whether the byte before p is a word byte
  for (size_t p = 0; p < text.size(); ++p) {
    const auto b = static_cast<unsigned char>(text[p]);
    const bool here = kWordByte[b];
    const bool boundary = here != before;
    before = here;
    if (boundary && t.column[b] >= 0) matchAt(t, text, p, cap, out);
  }
  return out.counts;
}

// The expressions themselves, for texts where RE2 folds non-ASCII letters.
std::array<uint64_t, kMLKeywordFamilies> countByExpressions(std::string_view text, size_t cap) {
  static const std::array<std::unique_ptr<const RE2>, kMLKeywordFamilies> compiled = [] {
    std::array<std::unique_ptr<const RE2>, kMLKeywordFamilies> out;
    RE2::Options options;
    options.set_log_errors(false);
    for (size_t f = 0; f < kMLKeywordFamilies; ++f) out[f] = std::make_unique<const RE2>(patternOf(families()[f]), options);
    return out;
  }();
  std::array<uint64_t, kMLKeywordFamilies> counts{};
  const re2::StringPiece whole(text.data(), text.size());
  for (size_t f = 0; f < kMLKeywordFamilies; ++f) {
    re2::StringPiece m;
    // No word is empty, so every match moves the search on.
    for (size_t pos = 0; counts[f] < cap && compiled[f]->Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1);) {
      ++counts[f];
      pos = static_cast<size_t>(m.data() - text.data()) + m.size();
    }
  }
  return counts;
}

}  // namespace

const std::array<std::string_view, kMLKeywordFamilies>& mlKeywordFamilyNames() {
  static const std::array<std::string_view, kMLKeywordFamilies> names = [] {
    std::array<std::string_view, kMLKeywordFamilies> out;
    for (size_t f = 0; f < kMLKeywordFamilies; ++f) out[f] = families()[f].name;
    return out;
  }();
  return names;
}

std::array<uint64_t, kMLKeywordFamilies> mlCountKeywords(std::string_view text, size_t cap) {
  static constexpr std::string_view kLongS = "\xC5\xBF", kKelvin = "\xE2\x84\xAA";
  if (text.find(kLongS) != std::string_view::npos || text.find(kKelvin) != std::string_view::npos)
    return countByExpressions(text, cap);
  return countByTrie(text, cap);
}

}  // namespace engine
