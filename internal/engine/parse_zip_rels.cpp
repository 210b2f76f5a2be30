/*
 * Finds the external targets in relationship XML by pattern matching rather than by parsing it, so
 * damaged markup can still give results. The text becomes UTF-16 first, and distances and length
 * limits count its code units. Each External marker opens a window around itself in which Target
 * and Type are looked up, and the targets found go back to UTF-8 into lists without duplicates.
 */
#include "internal/engine/parse_zip_rels.h"

#include <algorithm>

#include "internal/base/unicode.h"
#include "internal/engine/text.h"

namespace engine {
namespace {

// How far around an External marker its Target and Type are looked for.
constexpr size_t kWindowBefore = 200;
constexpr size_t kWindowAfter = 400;
constexpr size_t kMaxTargetUnits = 1024;

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

std::u16string toUTF16(std::string_view utf8) {
  std::u16string out;
  // UTF-16 never needs more units than UTF-8 has bytes, so this reserve is enough.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    base::DecodedRune d = base::DecodeRune(utf8, i);
    i += d.size;
    if (d.rune >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits give 0xD83D and whose low ten bits give 0xDE00.
      char32_t c = d.rune - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(d.rune));
    }
  }
  return out;
}

std::string toUTF8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (isHighSurrogate(units[i]) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    base::AppendUTF8(out, c);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

char16_t foldAscii(char16_t u) { return u >= 'A' && u <= 'Z' ? static_cast<char16_t>(u - 'A' + 'a') : u; }

// word matches text at i without regard to ASCII case (the way a
// case-insensitive JavaScript pattern without the u flag compares letters).
bool wordAt(std::u16string_view text, size_t i, std::u16string_view word) {
  // The first test keeps the unsigned subtraction in the second from wrapping.
  if (i > text.size() || word.size() > text.size() - i) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (foldAscii(text[i + k]) != foldAscii(word[k])) return false;
  return true;
}

size_t skipSpaces(std::u16string_view text, size_t i) {
  while (i < text.size() && isJSSpace(text[i])) ++i;
  return i;
}

// name\s*=\s*" at i: the position just past the quote.
std::optional<size_t> attrAt(std::u16string_view text, size_t i, std::u16string_view name) {
  // The equals sign must follow the name, apart from spaces, so "Target" does not match at the
  // start of "TargetMode".
  if (!wordAt(text, i, name)) return std::nullopt;
  i = skipSpaces(text, i + name.size());
  if (i >= text.size() || text[i] != u'=') return std::nullopt;
  i = skipSpaces(text, i + 1);
  if (i >= text.size() || text[i] != u'"') return std::nullopt;
  return i + 1;
}

// TargetMode\s*=\s*"External" at i: the position just past the match.
std::optional<size_t> externalModeAt(std::u16string_view text, size_t i) {
  std::optional<size_t> value = attrAt(text, i, u"TargetMode");
  // Including the closing quote rules out longer values that merely begin with External.
  constexpr std::u16string_view kExternal = u"External\"";
  if (!value || !wordAt(text, *value, kExternal)) return std::nullopt;
  return *value + kExternal.size();
}

bool containsTemplate(std::u16string_view type) {
  for (size_t i = 0; i < type.size(); ++i)
    if (wordAt(type, i, u"template")) return true;
  return false;
}

// Moves a position off the second half of a surrogate pair.
size_t characterStart(std::u16string_view text, size_t pos) {
  // Moving forward drops a half pair at the start of a window and completes the pair at its end.
  if (pos > 0 && pos < text.size() && isLowSurrogate(text[pos]) && isHighSurrogate(text[pos - 1])) return pos + 1;
  return pos;
}

}  // namespace

void distinctTexts::add(std::string value) {
  // The insert copies the value, so it can still be moved into the list, which keeps the order of
  // first appearance.
  if (seen_.insert(value).second) items_.push_back(std::move(value));
}

std::optional<std::u16string> quotedAttr(std::u16string_view name, std::u16string_view window) {
  for (size_t i = 0; i < window.size();) {
    std::optional<size_t> start = attrAt(window, i, name);
    if (!start) {
      ++i;
      continue;
    }
    size_t quote = window.find(u'"', *start);
    // An attribute needs a quote to open, so with none left no later match is possible either.
    if (quote == std::u16string_view::npos) return std::nullopt;
    std::u16string_view value = window.substr(*start, quote - *start);
    if (!value.empty() && value.size() <= kMaxTargetUnits) return std::u16string(value);
    // An empty or overlong value is passed over and the search resumes just after its opening
    // quote, so Target="" followed by Target="x" yields x.
    i = *start;
  }
  return std::nullopt;
}

void scanRelationships(std::string_view text, distinctTexts& external, distinctTexts& templates) {
  const std::u16string units = toUTF16(text);
  const std::u16string_view all = units;
  for (size_t p = 0; p < all.size();) {
    std::optional<size_t> end = externalModeAt(all, p);
    if (!end) {
      ++p;
      continue;
    }
    // A marker at 1000 gets the window from 800 to 1400, since attributes may stand on either side
    // of it.
    size_t from = characterStart(all, p > kWindowBefore ? p - kWindowBefore : 0);
    size_t to = std::min(all.size(), characterStart(all, p + kWindowAfter));
    std::u16string_view window = all.substr(from, to - from);
    if (std::optional<std::u16string> target = quotedAttr(u"Target", window)) {
      std::string value = toUTF8(*target);
      std::optional<std::u16string> type = quotedAttr(u"Type", window);
      // The templates list takes its copy before the value is moved into external, so a template
      // target appears in both.
      if (type && containsTemplate(*type)) templates.add(value);
      external.add(std::move(value));
    }
    // Resuming behind the whole marker ensures progress and handles each marker once.
    p = *end;
  }
}

}  // namespace engine
