#include "internal/engine/mlscript.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "internal/base/random.h"
#include "internal/base/short_hash.h"
#include "internal/base/strings.h"
#include "internal/base/unaligned.h"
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

// The code points of a text: each ASCII one counted by value, the others
// listed in ascending order.
struct runeCounts {
  std::array<uint64_t, 128> ascii{};
  std::vector<char32_t> others;
};

// Runs of ASCII go eight bytes at a time over four tables in turn, so that a
// run of one byte (indentation) does not wait on its own count.
runeCounts countRunes(std::string_view text) {
  constexpr uint64_t kHighBits = 0x8080808080808080;
  runeCounts out;
  std::array<std::array<uint64_t, 128>, 4> tables{};
  for (size_t i = 0; i < text.size();) {
    if (text.size() - i >= 8 && (base::Load64(text.data() + i) & kHighBits) == 0) {
      for (size_t k = 0; k < 8; ++k) ++tables[k % 4][static_cast<unsigned char>(text[i + k])];
      i += 8;
      continue;
    }
    const base::DecodedRune r = runeAt(text, i);
    if (r.rune < 0x80) {
      ++tables[0][r.rune];
    } else {
      out.others.push_back(r.rune);
    }
    i += r.size;
  }
  for (const std::array<uint64_t, 128>& table : tables)
    for (size_t byte = 0; byte < out.ascii.size(); ++byte) out.ascii[byte] += table[byte];
  std::sort(out.others.begin(), out.others.end());
  return out;
}

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Writes the line at out with each run of digits as one 0; gives the length
// written, never more than the line's.
size_t normalizeLine(std::string_view line, char* out) {
  char* at = out;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i++];
    *at++ = c >= '0' && c <= '9' ? '0' : c;
    if (c >= '0' && c <= '9')
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  }
  return static_cast<size_t>(at - out);
}

// The seed, drawn once per process, keeps crafted text from choosing collisions.
uint64_t viewHash(std::string_view key) {
  static const uint64_t seed = base::RandomSeed();
  return base::ShortHash(key, seed);
}

// Keys are mostly a few bytes: comparing them in words inline, with
// overlapping loads as the hash reads them, beats a call to memcmp.
bool sameBytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (b.size() != n) return false;
  const char *p = a.data(), *q = b.data();
  if (n >= 8) {
    for (size_t i = 0; n - i > 8; i += 8)
      if (base::Load64(p + i) != base::Load64(q + i)) return false;
    return base::Load64(p + n - 8) == base::Load64(q + n - 8);
  }
  if (n >= 4) return base::Load32(p) == base::Load32(q) && base::Load32(p + n - 4) == base::Load32(q + n - 4);
  return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
}

// The distinct keys seen and a value for each, in open addressing over views
// (whose bytes must outlive the table): cheaper than a node per key, and the
// table stays at most half full, so probes stay short.
template <class Value>
class viewTable {
 public:
  struct entry {
    std::string_view key;
    Value value;
  };

  // The value of key, made by fresh(key) on its first sight, when added is set.
  template <class Fresh>
  Value& find(std::string_view key, Fresh fresh, bool& added) {
    const uint64_t hash = viewHash(key);
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      const slot s = slots_[at];
      added = s.entry == 0;
      if (added) return add(at, tag, key, fresh(key));
      entry& e = entries_[s.entry - 1];
      if (s.tag == tag && sameBytes(e.key, key)) return e.value;
    }
  }

  const std::vector<entry>& entries() const { return entries_; }

 private:
  struct slot {
    uint32_t tag = 0;    // the high half of the key's hash
    uint32_t entry = 0;  // 1 + the index in entries_, 0 for an empty slot
  };

  Value& add(size_t at, uint32_t tag, std::string_view key, Value value) {
    entries_.push_back({key, std::move(value)});
    slots_[at] = {tag, static_cast<uint32_t>(entries_.size())};
    if (2 * entries_.size() > slots_.size()) grow();
    return entries_.back().value;
  }

  void grow() {
    slots_.assign(2 * slots_.size(), slot{});
    for (size_t k = 0; k < entries_.size(); ++k) {
      const uint64_t hash = viewHash(entries_[k].key);
      size_t at = hash & (slots_.size() - 1);
      while (slots_[at].entry != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = {static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(k + 1)};
    }
  }

  std::vector<slot> slots_ = std::vector<slot>(256);
  std::vector<entry> entries_;
};

struct lineShape {
  double lines = 0, sum = 0, max = 0, comments = 0, repeated = 0, distinct = 0;
};

lineShape linesOf(std::string_view text) {
  lineShape s;
  // The distinct normalized lines one after another: none is longer than its
  // line, so the buffer holds them all and the keys' views stay put.
  const std::unique_ptr<char[]> normalized(new char[text.size() + 1]);
  size_t used = 0;
  viewTable<size_t> seen;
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
    const std::string_view key(normalized.get() + used, normalizeLine(line, normalized.get() + used));
    bool added = false;
    ++seen.find(key, [](std::string_view) { return size_t{0}; }, added);
    if (added) used += key.size();
  }
  for (const auto& e : seen.entries())
    if (e.value > 1) s.repeated += static_cast<double>(e.value);
  s.distinct = static_cast<double>(seen.entries().size());
  return s;
}

struct identifierShape {
  double ids = 0, length = 0, longIds = 0, veryLong = 0, entropy = 0, letters = 0, vowels = 0, different = 0, once = 0;
};

bool isVowel(char32_t c) {
  static constexpr std::u32string_view kVowels = U"aeiouyæøåäöü";
  return kVowels.find(c) != std::u32string_view::npos;
}

// How a byte can begin a character of an identifier. An ASCII byte decides
// alone; U+00C0–U+024F are the two-byte forms C3 80 to C9 8F, so a lead byte
// also needs its continuation.
enum class identifierByte : uint8_t { none, start, digit, latinLead, lastLatinLead };

constexpr std::array<identifierByte, 256> kIdentifierBytes = [] {
  std::array<identifierByte, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = t[c + ('a' - 'A')] = identifierByte::start;
  t['_'] = identifierByte::start;
  for (int c = '0'; c <= '9'; ++c) t[c] = identifierByte::digit;
  for (int c = 0xC3; c < 0xC9; ++c) t[c] = identifierByte::latinLead;
  t[0xC9] = identifierByte::lastLatinLead;
  return t;
}();

bool continuationAt(std::string_view text, size_t i, unsigned char last) {
  if (i >= text.size()) return false;
  const auto byte = static_cast<unsigned char>(text[i]);
  return byte >= 0x80 && byte <= last;
}

// The bytes of the identifier character at i, 0 for none; a digit counts
// only when part is set.
size_t identifierCharAt(std::string_view text, size_t i, bool part) {
  switch (kIdentifierBytes[static_cast<unsigned char>(text[i])]) {
    case identifierByte::start:
      return 1;
    case identifierByte::digit:
      return part ? 1 : 0;
    case identifierByte::latinLead:
      return continuationAt(text, i + 1, 0xBF) ? 2 : 0;
    case identifierByte::lastLatinLead:
      return continuationAt(text, i + 1, 0x8F) ? 2 : 0;
    case identifierByte::none:
      break;
  }
  return 0;
}

// Each identifier in order, at most cap.
template <class Visit>
size_t eachIdentifier(std::string_view text, size_t cap, Visit visit) {
  size_t count = 0;
  for (std::string_view id = mlNextIdentifier(text, 0); !id.empty() && count < cap;
       id = mlNextIdentifier(text, static_cast<size_t>(id.data() - text.data()) + id.size())) {
    ++count;
    visit(id);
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
  viewTable<identifierTerms> seen;
  s.ids = static_cast<double>(eachIdentifier(text, kIdentifierCap, [&](std::string_view id) {
    bool added = false;
    identifierTerms& t = seen.find(id, termsOf, added);
    ++t.count;
    s.length += t.length;
    if (t.length >= 15) ++s.longIds;
    if (t.length >= 30) ++s.veryLong;
    s.entropy += t.entropy;
    s.letters += t.letters;
    s.vowels += t.vowels;
  }));
  s.different = static_cast<double>(seen.entries().size());
  for (const auto& e : seen.entries())
    if (e.value.count == 1) ++s.once;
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

// Counts in integers, which a double holds exactly at these sizes. ASCII is
// classified once per value.
classShape classesOf(const runeCounts& counts) {
  uint64_t letters = 0, digits = 0, spaces = 0, symbols = 0, upper = 0;
  for (char32_t c : counts.others) {
    const std::string_view category = base::GeneralCategory(c);
    if (category.starts_with('L')) {
      ++letters;
      if (category == "Lu") ++upper;
    } else if (category == "Nd") {
      ++digits;
    } else if (base::IsWhiteSpace(c)) {
      ++spaces;
    } else {
      ++symbols;
    }
  }
  const uint64_t nonASCII = counts.others.size();
  uint64_t runes = nonASCII;
  const std::array<asciiFacts, 128>& ascii = asciiTable();
  for (size_t c = 0; c < ascii.size(); ++c) {
    const asciiFacts& f = ascii[c];
    const uint64_t n = counts.ascii[c];
    runes += n;
    letters += f.letter * n;
    upper += (f.letter && f.upper) * n;
    digits += (!f.letter && f.digit) * n;
    spaces += (!f.letter && !f.digit && f.space) * n;
    symbols += (!f.letter && !f.digit && !f.space) * n;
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
  // The first byte decides but for "//", "/*", "::" and "rem ": most lines
  // are told apart without a comparison.
  if (line.empty()) return false;
  switch (line[0]) {
    case '\'':
    case '*':
    case '#':
      return true;
    case '/':
      return line.starts_with("//") || line.starts_with("/*");
    case ':':
      return line.starts_with("::");
    case 'r':
    case 'R':
      // Lowering maps no other character to an ASCII letter of "rem", so only
      // ASCII bytes can start "rem " once lowered.
      return base::ToLowerASCII(line.substr(0, 4)) == "rem ";
    default:
      return false;
  }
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

// sortedEntropy for a short ASCII text without the sort: counts per byte,
// visited in ascending order through a mask of the bytes present.
double shortASCIIEntropy(std::string_view text) {
  std::array<uint8_t, 128> counts{};
  std::array<uint64_t, 2> present{};
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    ++counts[byte];
    present[byte / 64] |= uint64_t{1} << (byte % 64);
  }
  double h = 0;
  for (size_t word = 0; word < present.size(); ++word)
    for (uint64_t m = present[word]; m != 0; m &= m - 1)
      h -= shortPLog2p(counts[64 * word + static_cast<size_t>(std::countr_zero(m))], text.size());
  return h;
}

// -p log2 p summed in ascending code-point order, as the short texts' sort
// sums it.
double entropyOf(const runeCounts& counts) {
  size_t n = counts.others.size();
  for (uint64_t count : counts.ascii) n += count;
  if (n == 0) return 0;
  double h = 0;
  auto add = [&](size_t count) { h -= pLog2p(count, n); };
  for (uint64_t count : counts.ascii)
    if (count > 0) add(count);
  const std::vector<char32_t>& others = counts.others;
  for (size_t i = 0; i < others.size();) {
    size_t j = i;
    while (j < others.size() && others[j] == others[i]) ++j;
    add(j - i);
    i = j;
  }
  return h;
}

}  // namespace

std::string_view mlNextIdentifier(std::string_view text, size_t from) {
  // Byte by byte is character by character here: a character takes only
  // continuation bytes after its first, and no identifier character begins
  // with one.
  size_t i = from, n = 0;
  while (i < text.size() && (n = identifierCharAt(text, i, false)) == 0) ++i;
  if (i >= text.size()) return {};
  const size_t start = i;
  do {
    i += n;
  } while (i < text.size() && (n = identifierCharAt(text, i, true)) != 0);
  return text.substr(start, i - start);
}

double runeEntropy(std::string_view text) {
  // Short texts (identifiers) sort their code points on the stack; longer
  // ones count ASCII in a table and sort the rest.
  if (text.size() <= kShortText) {
    if (isASCII(text)) return shortASCIIEntropy(text);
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
  return entropyOf(countRunes(text));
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
  const runeCounts runes = countRunes(text);
  const classShape classes = classesOf(runes);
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
  v.add("text_entropy", entropyOf(runes));
  for (size_t i = 0; i < kMLKeywordFamilies; ++i)
    v.add("kw_" + std::string(mlKeywordFamilyNames()[i]) + "_per_kb", static_cast<double>(words[i]) / kb);
  return v;
}

const std::vector<std::string>& mlScriptFeatureNames() {
  static const std::vector<std::string> names = mlScriptFeatures(Fact::object(), "").names;
  return names;
}

}  // namespace engine
