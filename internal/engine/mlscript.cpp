#include "internal/engine/mlscript.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/engine/mlscript_keywords.h"
#include "internal/engine/mlscript_shapes.h"
#include "internal/engine/script_text.h"
#include "internal/engine/text.h"

namespace engine {
namespace {

using namespace mlreaders;

constexpr size_t kScriptBytes = 1 << 20;
constexpr size_t kKeywordCap = 100000;
constexpr size_t kIdentifierCap = 200000;
constexpr size_t kStringCap = 100000;
constexpr size_t kConcatCap = 200000;
constexpr size_t kCallCap = 200000;

constexpr std::array<std::string_view, 7> kScriptLanguages = {"javascript", "vbscript", "powershell", "batch",
                                                              "shell",      "python",   "hta"};

std::vector<char32_t> runesOf(std::string_view text) {
  std::vector<char32_t> runes;
  runes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune r = base::DecodeRune(text, i);
    runes.push_back(r.rune);
    i += r.size;
  }
  return runes;
}

size_t runeCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;  // the text is valid UTF-8
  return n;
}

bool isLetter(char32_t c) { return base::GeneralCategory(c).starts_with('L'); }

// The Unicode answers the loops below need for each ASCII character, asked
// once: ordinary script text is nearly all ASCII.
struct asciiFacts {
  bool letter = false, upper = false, digit = false, space = false;  // classesOf's classes
  bool lowerIsLetter = false, lowerIsVowel = false;                   // identifiersOf's counts
};

bool isVowel(char32_t c);

const std::array<asciiFacts, 128>& asciiTable() {
  static const std::array<asciiFacts, 128> table = [] {
    std::array<asciiFacts, 128> t;
    for (char32_t c = 0; c < 128; ++c) {
      const std::string_view category = base::GeneralCategory(c);
      t[c].letter = category.starts_with('L');
      t[c].upper = category == "Lu";
      t[c].digit = category == "Nd";
      t[c].space = base::IsWhiteSpace(c);
      const char32_t lower = base::ToLower(c);
      t[c].lowerIsLetter = isLetter(lower);
      t[c].lowerIsVowel = isVowel(lower);
    }
    return t;
  }();
  return table;
}

// DecodeRune with the ASCII case inline.
base::DecodedRune runeAt(std::string_view text, size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  return byte < 0x80 ? base::DecodedRune{byte, 1} : base::DecodeRune(text, i);
}

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Appends the line with each run of digits as one 0.
void appendNormalized(std::string_view line, std::string& out) {
  for (size_t i = 0; i < line.size();) {
    if (line[i] >= '0' && line[i] <= '9') {
      out += '0';
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    } else {
      out += line[i++];
    }
  }
}

struct lineShape {
  double lines = 0, sum = 0, max = 0, comments = 0, repeated = 0, distinct = 0;
};

lineShape linesOf(std::string_view text) {
  lineShape s;
  // The normalized lines one after another: none is longer than its line, so
  // the reserve holds them all and the keys' views stay put.
  std::string normalized;
  normalized.reserve(text.size());
  std::unordered_map<std::string_view, double> seen;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = base::TrimSpaceView(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    const auto n = static_cast<double>(runeCount(line));
    ++s.lines;
    s.sum += n;
    s.max = std::max(s.max, n);
    if (mlComment(line)) ++s.comments;
    const size_t from = normalized.size();
    appendNormalized(line, normalized);
    auto [it, fresh] = seen.try_emplace(std::string_view(normalized).substr(from), 0);
    ++it->second;
    if (!fresh) normalized.resize(from);
  }
  for (const auto& [line, count] : seen)
    if (count > 1) s.repeated += count;
  s.distinct = static_cast<double>(seen.size());
  return s;
}

struct identifierShape {
  double ids = 0, length = 0, longIds = 0, veryLong = 0, entropy = 0, letters = 0, vowels = 0, different = 0, once = 0;
};

bool isVowel(char32_t c) {
  static constexpr std::u32string_view kVowels = U"aeiouyæøåäöü";
  return kVowels.find(c) != std::u32string_view::npos;
}

bool identifierStart(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0x24F);
}
bool identifierPart(char32_t c) { return identifierStart(c) || (c >= '0' && c <= '9'); }

// The matches of [A-Za-z_\x{00C0}-\x{024F}][A-Za-z0-9_\x{00C0}-\x{024F}]* in
// order, at most cap: a greedy scan finds the same leftmost, longest runs.
template <class Visit>
size_t eachIdentifier(std::string_view text, size_t cap, Visit visit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size() && count < cap;) {
    base::DecodedRune r = runeAt(text, i);
    if (!identifierStart(r.rune)) {
      i += r.size;
      continue;
    }
    const size_t start = i;
    do {
      i += r.size;
      if (i >= text.size()) break;
      r = runeAt(text, i);
    } while (identifierPart(r.rune));
    ++count;
    visit(text.substr(start, i - start));
  }
  return count;
}

// What one identifier adds to the shape, worked out once per distinct
// identifier: scripts repeat their names many times.
struct identifierTerms {
  double length = 0, entropy = 0, letters = 0, vowels = 0;
  size_t count = 0;
};

identifierTerms termsOf(std::string_view id) {
  identifierTerms t;
  t.entropy = runeEntropy(id);
  if (isASCII(id)) {
    t.length = static_cast<double>(id.size());
    const std::array<asciiFacts, 128>& ascii = asciiTable();
    for (char c : id) {
      const asciiFacts& f = ascii[static_cast<unsigned char>(c)];
      t.letters += f.lowerIsLetter;
      t.vowels += f.lowerIsVowel;
    }
    return t;
  }
  const std::vector<char32_t> runes = runesOf(id);
  t.length = static_cast<double>(runes.size());
  for (char32_t c : runes) {
    const char32_t lower = base::ToLower(c);
    if (!isLetter(lower)) continue;
    ++t.letters;
    if (isVowel(lower)) ++t.vowels;
  }
  return t;
}

identifierShape identifiersOf(std::string_view text) {
  identifierShape s;
  std::unordered_map<std::string_view, identifierTerms> seen;
  s.ids = static_cast<double>(eachIdentifier(text, kIdentifierCap, [&](std::string_view id) {
    auto [it, fresh] = seen.try_emplace(id);
    identifierTerms& t = it->second;
    if (fresh) t = termsOf(id);
    ++t.count;
    s.length += t.length;
    if (t.length >= 15) ++s.longIds;
    if (t.length >= 30) ++s.veryLong;
    s.entropy += t.entropy;
    s.letters += t.letters;
    s.vowels += t.vowels;
  }));
  s.different = static_cast<double>(seen.size());
  for (const auto& [id, t] : seen)
    if (t.count == 1) ++s.once;
  return s;
}

struct stringShape {
  double count = 0, bytes = 0, longest = 0;
};

stringShape stringsOfText(std::string_view text) {
  stringShape s;
  auto visit = [&s](size_t length) {
    s.bytes += static_cast<double>(length);
    s.longest = std::max(s.longest, static_cast<double>(length));
  };
  s.count = static_cast<double>(eachQuoted(text, '"', kStringCap, visit) + eachQuoted(text, '\'', kStringCap, visit));
  return s;
}

struct classShape {
  double runes = 0, letters = 0, digits = 0, spaces = 0, symbols = 0, upper = 0, nonASCII = 0;
};

// Counts in integers, which a double holds exactly at these sizes, so that
// no add waits on the one before it.
classShape classesOf(std::string_view text) {
  uint64_t runes = 0, letters = 0, digits = 0, spaces = 0, symbols = 0, upper = 0, nonASCII = 0;
  const std::array<asciiFacts, 128>& ascii = asciiTable();
  for (size_t i = 0; i < text.size();) {
    const base::DecodedRune r = runeAt(text, i);
    i += r.size;
    ++runes;
    if (r.rune < 0x80) {
      const asciiFacts& f = ascii[r.rune];
      letters += f.letter;
      upper += f.letter && f.upper;
      digits += !f.letter && f.digit;
      spaces += !f.letter && !f.digit && f.space;
      symbols += !f.letter && !f.digit && !f.space;
      continue;
    }
    const std::string_view category = base::GeneralCategory(r.rune);
    if (category.starts_with('L')) {
      ++letters;
      if (category == "Lu") ++upper;
    } else if (category == "Nd") {
      ++digits;
    } else if (base::IsWhiteSpace(r.rune)) {
      ++spaces;
    } else {
      ++symbols;
    }
    if (r.rune > 127) ++nonASCII;
  }
  auto d = [](uint64_t n) { return static_cast<double>(n); };
  return {d(runes), d(letters), d(digits), d(spaces), d(symbols), d(upper), d(nonASCII)};
}

std::string scriptLanguage(const Fact& facts) {
  const Fact* script = getObj(&facts, "script");
  const Fact* language = script ? script->get("language") : nullptr;
  return language && language->isString() ? language->asString() : "";
}

}  // namespace

bool mlComment(std::string_view line) {
  for (std::string_view start : {"'", "//", "/*", "*", "#"})
    if (line.starts_with(start)) return true;
  // Lowering maps no other character to an ASCII letter of "rem", so only
  // ASCII bytes can start "rem " once lowered.
  return base::ToLowerASCII(line.substr(0, 4)) == "rem " || line.starts_with("::");
}

namespace {

double pLog2p(size_t count, size_t n) {
  const double p = static_cast<double>(count) / static_cast<double>(n);
  return p * std::log2(p);
}

constexpr size_t kShortText = 64;

// pLog2p(count, n) for every n up to kShortText, worked out once: the
// identifiers of a script ask for these few values over and over.
double shortPLog2p(size_t count, size_t n) {
  static const std::array<std::array<double, kShortText + 1>, kShortText + 1> table = [] {
    std::array<std::array<double, kShortText + 1>, kShortText + 1> t{};
    for (size_t total = 1; total <= kShortText; ++total)
      for (size_t c = 1; c <= total; ++c) t[total][c] = pLog2p(c, total);
    return t;
  }();
  return table[n][count];
}

// Adds -p log2 p for each run of equal code points of sorted, in order; at
// most kShortText of them.
double sortedEntropy(const char32_t* sorted, size_t n) {
  double h = 0;
  for (size_t i = 0; i < n;) {
    size_t j = i;
    while (j < n && sorted[j] == sorted[i]) ++j;
    h -= shortPLog2p(j - i, n);
    i = j;
  }
  return h;
}

}  // namespace

double runeEntropy(std::string_view text) {
  // Short texts (identifiers) sort their code points on the stack.
  if (text.size() <= kShortText) {
    std::array<char32_t, kShortText> runes;
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++n) {
      const base::DecodedRune r = runeAt(text, i);
      runes[n] = r.rune;
      i += r.size;
    }
    std::sort(runes.begin(), runes.begin() + static_cast<ptrdiff_t>(n));
    return sortedEntropy(runes.data(), n);
  }
  // Longer ones count ASCII in a table and sort the rest, which keeps the
  // ascending code-point order of the sum.
  std::array<size_t, 128> ascii{};
  std::vector<char32_t> others;
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++ascii[byte];
      ++i;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(text, i);
    others.push_back(r.rune);
    i += r.size;
  }
  if (n == 0) return 0;
  double h = 0;
  auto add = [&](size_t count) { h -= pLog2p(count, n); };
  for (size_t count : ascii)
    if (count > 0) add(count);
  std::sort(others.begin(), others.end());
  for (size_t i = 0; i < others.size();) {
    size_t j = i;
    while (j < others.size() && others[j] == others[i]) ++j;
    add(j - i);
    i = j;
  }
  return h;
}

std::array<uint64_t, kMLKeywordFamilies> mlCountWords(std::string_view text) {
  return mlCountKeywords(text, kKeywordCap);
}

mlVector mlScriptFeatures(const Fact& facts, std::string_view data, const scriptText* head) {
  const std::string_view read = data.substr(0, std::min(data.size(), kScriptBytes));
  std::string own;
  const scriptText* shared = sameHead(head, read);
  if (shared == nullptr) own = decodeText(read).text;
  const std::string_view text = shared != nullptr ? std::string_view(shared->decoded.text) : std::string_view(own);
  const std::string language = scriptLanguage(facts);
  const auto L = static_cast<double>(text.size());
  const double kb = std::max(L / 1024, 1.0);

  const lineShape lines = linesOf(text);
  const double M = std::max(lines.lines, 1.0);
  const identifierShape ids = identifiersOf(text);
  const double I = std::max(ids.ids, 1.0);
  const stringShape strings = stringsOfText(text);
  const auto concat = static_cast<double>(countConcats(text, kConcatCap));
  const auto calls = static_cast<double>(countCalls(text, kCallCap));
  const classShape classes = classesOf(text);
  const double C = std::max(classes.runes, 1.0);
  const std::array<uint64_t, kMLKeywordFamilies> words = mlCountWords(text);

  mlVector v;
  v.names.reserve(43);
  v.values.reserve(43);
  for (std::string_view word : kScriptLanguages) v.flag("lang_" + std::string(word), language == word);
  v.add("bytes_log", log2p(L));
  v.add("lines_log", log2p(lines.lines));
  v.add("line_mean_log", log2p(lines.sum / M));
  v.add("line_max_log", log2p(lines.max));
  v.add("comment_ratio", lines.comments / M);
  v.add("repeated_line_ratio", lines.repeated / M);
  v.add("unique_line_ratio", lines.distinct / M);
  v.add("ids_per_kb", ids.ids / kb);
  v.add("id_mean_len", ids.length / I);
  v.add("id_long_ratio", ids.longIds / I);
  v.add("id_very_long_ratio", ids.veryLong / I);
  v.add("id_mean_entropy", ids.entropy / I);
  v.add("id_vowel_ratio", ids.vowels / std::max(ids.letters, 1.0));
  v.add("id_unique_ratio", ids.different / I);
  v.add("id_once_ratio", ids.once / std::max(ids.different, 1.0));
  v.add("strings_per_kb", strings.count / kb);
  v.add("string_byte_ratio", strings.bytes / std::max(L, 1.0));
  v.add("string_max_log", log2p(strings.longest));
  v.add("concat_per_kb", concat / kb);
  v.add("calls_per_kb", calls / kb);
  v.add("calls_per_line", calls / M);
  v.add("letter_ratio", classes.letters / C);
  v.add("digit_ratio", classes.digits / C);
  v.add("space_ratio", classes.spaces / C);
  v.add("symbol_ratio", classes.symbols / C);
  v.add("upper_ratio", classes.upper / std::max(classes.letters, 1.0));
  v.add("non_ascii_ratio", classes.nonASCII / C);
  v.add("text_entropy", runeEntropy(text));
  for (size_t i = 0; i < kMLKeywordFamilies; ++i)
    v.add("kw_" + std::string(mlKeywordFamilyNames()[i]) + "_per_kb", static_cast<double>(words[i]) / kb);
  return v;
}

const std::vector<std::string>& mlScriptFeatureNames() {
  static const std::vector<std::string> names = mlScriptFeatures(Fact::object(), "").names;
  return names;
}

}  // namespace engine
