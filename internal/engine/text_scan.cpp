#include "internal/engine/text_scan.h"

#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>

#include "internal/base/unaligned.h"
#include "internal/base/unicode.h"
#include "internal/engine/builtin_patterns.h"
#include "internal/engine/byte_positions.h"
#include "internal/engine/text_scan_walks.h"

namespace engine {
namespace {

// The parts of the text a search covers: the windows, or else the whole text.
std::span<const matchSpan> searchedParts(const std::optional<std::vector<matchSpan>>& windows, const matchSpan& whole) {
  return windows ? std::span<const matchSpan>(*windows) : std::span<const matchSpan>(&whole, 1);
}

// The offsets of the text's line feeds, in order.
std::vector<uint32_t> lineFeedsOf(std::string_view text) {
  std::vector<uint32_t> out;
  eachByte(text, '\n', [&](size_t at) { out.push_back(static_cast<uint32_t>(at)); });
  return out;
}

// Windows are worth their set-up only when they are this many bytes apart on average.
constexpr size_t kMinGapPerWindow = 64;

bool unbounded(const regexExtent& e) { return e.chars == kUnbounded && e.lines == kUnbounded; }

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A character a run of white space may hold, as regexExtent counts them, by
// its first byte.
bool freeStart(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || b == ' ' || (b >= '\t' && b <= '\r');
}

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether a byte counts against a part's characters: free ones do not.
bool counted(char c, bool spaces) { return !(spaces && freeStart(c)); }

// The walks step over eight bytes at a time where they can: most text is
// ASCII, and a part may reach a few hundred characters.
constexpr size_t kStep = 8;
constexpr uint64_t kLowBits = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// Eight bytes in the order a walk meets them: byte k of the result (from the
// least significant) is the k-th byte met, going on from p or back from p + 8.
uint64_t walkOrder(const char* p, bool back) {
  const uint64_t w = base::Load64(p);
  return back == (std::endian::native == std::endian::little) ? std::byteswap(w) : w;
}

// The high bit of each byte of w that is a continuation byte (10xxxxxx).
uint64_t continuationBits(uint64_t w) { return w & ~(w << 1) & kHighBits; }

// The high bit of each byte of w that is ASCII white space. The sums work on
// seven bits a byte, so that no carry crosses into the next byte.
uint64_t asciiSpaceBits(uint64_t w) {
  const uint64_t low = w & ~kHighBits;
  const uint64_t tabToReturn = (low + (0x80 - '\t') * kLowBits) & ~(low + (0x80 - '\r' - 1) * kLowBits);
  const uint64_t notBlank = (low ^ (' ' * kLowBits)) + 0x7F * kLowBits;
  return (tabToReturn | ~notBlank) & ~w & kHighBits;
}

// The number of bytes whose high bit is set, in bits that has no other bit
// set: a multiply sums them in the top byte (the baseline instruction set has
// no population count).
size_t highBitCount(uint64_t bits) { return static_cast<size_t>(((bits >> 7) * kLowBits) >> 56); }

// The bytes of eight that are not continuation bytes, as high bits: the
// characters they start, but for a byte that a walk takes as a start whatever
// it is (where the walk starts, or offset 0).
uint64_t characterStarts(uint64_t w) { return kHighBits & ~continuationBits(w); }

// The characters of eight bytes that count against a part's characters, by
// their first bytes: with spaces, ASCII bytes other than white space.
uint64_t countedStarts(uint64_t w, uint64_t starts, bool spaces) {
  return spaces ? ~w & ~asciiSpaceBits(w) & kHighBits : starts;
}

// The byte (0 to 7) that holds set bit number n (from 0) of bits, which has
// more than n: the first byte whose running count of high bits, which a
// multiply sums into each byte, passes n.
size_t byteOfBit(uint64_t bits, size_t n) {
  const uint64_t running = (bits >> 7) * kLowBits;
  return static_cast<size_t>(std::countr_zero((running + (0x7F - n) * kLowBits) & kHighBits)) / 8;
}

// Whether a character starts at pos, as the walks split the text, or the text ends there.
bool characterEdge(std::string_view text, size_t pos) {
  return pos == 0 || pos == text.size() || !continuation(text[pos]);
}

// The stretches between ASCII white space that a part may reach into past a
// counted byte.
size_t stretchesAllowed(const regexExtent& e) {
  return e.chars > kUnbounded - e.words ? kUnbounded : e.chars + e.words;
}

// What eight bytes in walk order do to a stretch walk that meets them paid or
// not (paid: the stretch it is in has cost it already, or is free).
struct stretchStep {
  uint64_t payBytes;  // counted bytes that make the walk pay for their stretch
  bool paidAfter;
};

// A counted byte pays when the last byte before it that is white space or
// counted is white space, or when there is none and the walk came in unpaid:
// the other bytes (those beyond ASCII, with spaces) carry the state on, which
// an occluded fill spreads through their runs.
stretchStep stretchStepOf(uint64_t w, bool spaces, bool paidBefore) {
  const uint64_t spaceBytes = asciiSpaceBits(w);
  const uint64_t countedBytes = (spaces ? ~w : ~uint64_t{0}) & ~spaceBytes & kHighBits;
  const uint64_t enteredUnpaid = paidBefore ? 0 : 0x80;
  uint64_t carrying = kHighBits & ~spaceBytes & ~countedBytes;
  uint64_t unpaid = spaceBytes | (carrying & enteredUnpaid);  // after each byte
  if (carrying != 0) {  // rare in ASCII text
    unpaid |= carrying & (unpaid << 8);
    carrying &= carrying << 8;
    unpaid |= carrying & (unpaid << 16);
    carrying &= carrying << 16;
    unpaid |= carrying & (unpaid << 32);
  }
  return {countedBytes & ((unpaid << 8) | enteredUnpaid), (unpaid >> 63) == 0};
}

// One byte of a stretch walk: false at a counted byte whose stretch it cannot
// pay for, where the walk stops.
bool stretchByte(char c, bool spaces, bool& paid, size_t& left) {
  if (asciiSpace(c)) {
    paid = false;
  } else if (!paid && counted(c, spaces)) {
    if (left == 0) return false;
    --left;
    paid = true;
  }
  return true;
}

// Where a stretch walk on from at stops, before stop: at the first counted
// byte whose stretch it cannot pay for, with left stretches to pay for.
size_t stretchEndAfter(std::string_view text, size_t at, size_t stop, bool spaces, size_t left) {
  bool paid = true;  // the stretch the walk starts in is free
  for (; stop - at >= kStep; at += kStep) {
    const stretchStep step = stretchStepOf(walkOrder(text.data() + at, false), spaces, paid);
    const size_t pays = highBitCount(step.payBytes);
    if (pays > left) return at + byteOfBit(step.payBytes, left);
    left -= pays;
    paid = step.paidAfter;
  }
  while (at < stop && stretchByte(text[at], spaces, paid, left)) ++at;
  return at;
}

// The same walk back from at, down to stop: it stops just after that byte.
size_t stretchEndBefore(std::string_view text, size_t at, size_t stop, bool spaces, size_t left) {
  bool paid = true;
  for (; at - stop >= kStep; at -= kStep) {
    const stretchStep step = stretchStepOf(walkOrder(text.data() + at - kStep, true), spaces, paid);
    const size_t pays = highBitCount(step.payBytes);
    if (pays > left) return at - byteOfBit(step.payBytes, left);
    left -= pays;
    paid = step.paidAfter;
  }
  while (at > stop && stretchByte(text[at - 1], spaces, paid, left)) --at;
  return at;
}

}  // namespace

namespace walks {

// A step over eight bytes is taken when they end a character and walked has
// them all: a walk one character at a time would take them too, up to the
// counted character that exceeds chars, if they hold it.
size_t spreadBefore(std::string_view text, size_t at, const regexExtent& e, size_t& walked) {
  const size_t chars = e.chars;
  const bool spaces = e.spaces;
  size_t used = 0, left = walked;
  while (at > 0 && left > 0) {
    if (at >= kStep && left >= kStep && characterEdge(text, at - kStep)) {
      const uint64_t w = walkOrder(text.data() + at - kStep, true);
      const uint64_t starts = characterStarts(w) | (at == kStep ? uint64_t{0x80} << 56 : 0);
      const uint64_t counts = countedStarts(w, starts, spaces);
      if (const size_t n = highBitCount(counts); n <= chars - used) {
        used += n;
        left -= kStep;
        at -= kStep;
        continue;
      }
      // The walk stops at the end of that character: at the start met just before its own.
      const size_t lead = byteOfBit(counts, chars - used);
      const auto taken = static_cast<size_t>(std::bit_width(starts & ((uint64_t{1} << (8 * lead)) - 1))) / 8;
      walked = left - taken;
      return at - taken;
    }
    size_t first = at - 1;
    while (first > 0 && continuation(text[first])) --first;
    if (counted(text[first], spaces) && used++ == chars) break;
    left -= std::min(left, at - first);
    at = first;
  }
  walked = left;
  return at;
}

size_t spreadAfter(std::string_view text, size_t at, const regexExtent& e, size_t& walked) {
  const size_t chars = e.chars;
  const bool spaces = e.spaces;
  size_t used = 0, left = walked;
  while (at < text.size() && left > 0) {
    if (text.size() - at >= kStep && left >= kStep && characterEdge(text, at + kStep)) {
      const uint64_t w = walkOrder(text.data() + at, false);
      const uint64_t counts = countedStarts(w, characterStarts(w) | 0x80, spaces);
      if (const size_t n = highBitCount(counts); n <= chars - used) {
        used += n;
        left -= kStep;
        at += kStep;
        continue;
      }
      const size_t taken = byteOfBit(counts, chars - used);
      walked = left - taken;
      return at + taken;
    }
    if (counted(text[at], spaces) && used++ == chars) break;
    size_t next = at + 1;
    while (next < text.size() && continuation(text[next])) ++next;
    left -= std::min(left, next - at);
    at = next;
  }
  walked = left;
  return at;
}

// Every stretch between ASCII white space that a part reaches into past a
// counted byte costs it one of chars + words, but the one the walk starts in.
// The walk looks at no more bytes than walked holds.
size_t stretchesAfter(std::string_view text, size_t at, const regexExtent& e, size_t& walked) {
  const size_t stop = at + std::min(walked, text.size() - at);
  const size_t end = stretchEndAfter(text, at, stop, e.spaces, stretchesAllowed(e));
  // A walk cut short at stop leaves walked at 0.
  walked -= std::min(walked, end - at);
  return end;
}

size_t stretchesBefore(std::string_view text, size_t at, const regexExtent& e, size_t& walked) {
  const size_t stop = at - std::min(walked, at);
  const size_t end = stretchEndBefore(text, at, stop, e.spaces, stretchesAllowed(e));
  walked -= std::min(walked, at - end);
  return end;
}

}  // namespace walks

// A scan of a text already folded (scan's friend, for the newScan overloads).
scan scanOfFolded(std::string folded, literalPrefilter& prefilter);

scan newScan(std::string_view text) { return newScan(text, builtinPrefilter()); }

scan newScan(std::string_view text, literalPrefilter& prefilter) { return scanOfFolded(foldSafe(text), prefilter); }

scan newScan(const decodedText& decoded) { return scanOfFolded(foldValidUTF8(decoded.text), builtinPrefilter()); }

scan scanOfFolded(std::string folded, literalPrefilter& prefilter) {
  const automaton& a = prefilter.built();
  scan s;
  s.text_ = std::move(folded);
  s.firstHigh_ = base::FindNonASCII(s.text_);
  s.lastHigh_ = s.firstHigh_ == std::string::npos ? s.firstHigh_ : base::FindLastNonASCII(s.text_);
  // Folding rewrites only non-ASCII bytes, and every literal is ASCII: the
  // literals of the folded text are those of the input.
  s.present_.assign(prefilter.size(), 0);
  locateLiterals(a, s.text_, s.present_, s.positions_);
  s.lengths_.reserve(prefilter.size());
  for (const std::string& literal : prefilter.literals()) s.lengths_.push_back(static_cast<uint32_t>(literal.size()));
  return s;
}

bool scan::present(int32_t pos) const {
  return pos >= 0 && static_cast<size_t>(pos) < present_.size() && present_[static_cast<size_t>(pos)];
}

bool scan::ascii(size_t from, size_t to) const {
  if (firstHigh_ == std::string::npos || to <= firstHigh_ || from > lastHigh_) return true;
  if (from <= firstHigh_ || to > lastHigh_) return false;
  return base::IsASCII(std::string_view(text_).substr(from, to - from));
}

bool scan::mayMatch(const jsRe& re) const {
  if (re.lits().empty()) return true;
  if (std::none_of(re.lits().begin(), re.lits().end(), [&](int32_t pos) { return present(pos); })) return false;
  return re.condition() == nullptr || meets(*re.condition());
}

// A run of white space longer than this is taken to fit whatever follows it.
constexpr size_t kMaxSpaceSkipped = 64;

bool scan::fitsBefore(const literalEdge& e, size_t start) const {
  size_t at = start;
  if (e.overSpace) {
    while (at > 0 && freeStart(text_[at - 1]))
      if (start - --at > kMaxSpaceSkipped) return true;
    if (e.spaceFirst && at == start) return false;
  }
  return e.fits(at > 0 ? &text_[at - 1] : nullptr);
}

bool scan::fitsAfter(const literalEdge& e, size_t end) const {
  size_t at = end;
  if (e.overSpace) {
    while (at < text_.size() && freeStart(text_[at]))
      if (++at - end > kMaxSpaceSkipped) return true;
    if (e.spaceFirst && at == end) return false;
  }
  return e.fits(at < text_.size() ? &text_[at] : nullptr);
}

bool scan::presentWithEdges(const literalCondition& c) const {
  if (!present(c.pos)) return false;
  // Without positions, or with no edge to look at, presence is all there is to tell.
  if (positions_.empty() || (c.before.any() && c.after.any())) return true;
  const size_t length = lengths_[static_cast<size_t>(c.pos)];
  for (uint32_t end : positions_.of(static_cast<size_t>(c.pos))) {
    const size_t start = end - length;
    if (fitsBefore(c.before, start) && fitsAfter(c.after, end)) return true;
  }
  return false;
}

bool scan::meets(const literalCondition& c) const {
  switch (c.kind) {
    case literalCondition::literal: return presentWithEdges(c);
    case literalCondition::all:
      return std::all_of(c.kids.begin(), c.kids.end(), [&](const literalCondition& k) { return meets(k); });
    case literalCondition::any:
      return std::any_of(c.kids.begin(), c.kids.end(), [&](const literalCondition& k) { return meets(k); });
  }
  return true;
}

const std::vector<uint32_t>& scan::lineFeeds() const {
  std::call_once(lines_->listed, [this] { lines_->feeds = lineFeedsOf(text_); });
  return lines_->feeds;
}

size_t scan::lineFeedsBefore(size_t at) const {
  const std::vector<uint32_t>& feeds = lineFeeds();
  return static_cast<size_t>(std::lower_bound(feeds.begin(), feeds.end(), at) - feeds.begin());
}

size_t scan::lineStartBefore(size_t at, size_t lines) const {
  const size_t before = lineFeedsBefore(at);
  return before > lines ? lineFeeds()[before - lines - 1] + size_t{1} : 0;
}

size_t scan::lineEndAfter(size_t at, size_t lines) const {
  const size_t from = lineFeedsBefore(at);
  const std::vector<uint32_t>& feeds = lineFeeds();
  return lines < feeds.size() - from ? feeds[from + lines] : text_.size();
}

// A match that holds the literal at [start, end) lies in the window: as far
// back and on as the reach's characters (and free characters, with spaces;
// whole stretches between white space, with words), and no further than its
// line feeds allow. Nothing when the walks used up walked.
std::optional<matchSpan> scan::windowAround(size_t start, size_t end, const literalReach& reach,
                                            size_t& walked) const {
  size_t from = 0, to = text_.size();
  if (reach.before.chars != kUnbounded)
    from = reach.before.words > 0 ? walks::stretchesBefore(text_, start, reach.before, walked)
                                  : walks::spreadBefore(text_, start, reach.before, walked);
  if (reach.before.lines != kUnbounded) from = std::max(from, lineStartBefore(start, reach.before.lines));
  if (reach.after.chars != kUnbounded)
    to = reach.after.words > 0 ? walks::stretchesAfter(text_, end, reach.after, walked)
                               : walks::spreadAfter(text_, end, reach.after, walked);
  if (reach.after.lines != kUnbounded) to = std::min(to, lineEndAfter(end, reach.after.lines));
  if (walked == 0) return std::nullopt;
  return matchSpan{from, to};
}

std::optional<std::vector<matchSpan>> scan::windows(const jsRe& re) const {
  if (re.lits().empty() || re.reaches().size() != re.lits().size() || positions_.empty()) return std::nullopt;
  // Occurrences this dense leave little text outside the windows.
  size_t occurrences = 0;
  for (const int literal : re.lits()) occurrences += positions_.of(static_cast<size_t>(literal)).size();
  if (occurrences > text_.size() / kMinGapPerWindow) return std::nullopt;
  const auto byStart = [](const matchSpan& a, const matchSpan& b) { return a.start < b.start; };
  std::vector<matchSpan> all;
  all.reserve(occurrences);
  bool inOrder = true;
  // The walks stay linear in the text, whatever its hits.
  size_t walked = 4 * text_.size() + 4096;
  for (size_t k = 0; k < re.lits().size(); ++k) {
    const auto literal = static_cast<size_t>(re.lits()[k]);
    const std::span<const uint32_t> ends = positions_.of(literal);
    if (ends.empty()) continue;
    const literalReach& reach = re.reaches()[k];
    if (unbounded(reach.before) || unbounded(reach.after)) return std::nullopt;
    for (uint32_t end : ends) {
      const std::optional<matchSpan> w = windowAround(end - lengths_[literal], end, reach, walked);
      if (!w) return std::nullopt;
      all.push_back(*w);
    }
    // The windows of one literal come in the order of its occurrences, and so
    // mostly in the order of their starts: merging each run keeps the order cheap.
    const auto run = all.end() - static_cast<std::ptrdiff_t>(ends.size());
    inOrder = inOrder && std::is_sorted(run, all.end(), byStart);
    if (inOrder) std::inplace_merge(all.begin(), run, all.end(), byStart);
  }
  if (!inOrder) std::sort(all.begin(), all.end(), byStart);
  // Overlapping windows become one, in place, so that every match starting
  // in a window lies wholly in it.
  size_t merged = 0;
  for (const matchSpan& w : all) {
    if (merged > 0 && w.start <= all[merged - 1].end) {
      all[merged - 1].end = std::max(all[merged - 1].end, w.end);
    } else {
      all[merged++] = w;
    }
  }
  all.resize(merged);
  return all;
}

const narrowText* scan::narrowed() const {
  std::call_once(narrow_->made, [this] { narrow_->text = narrowText::of(text_); });
  return narrow_->text ? &*narrow_->text : nullptr;
}

scan::searchSpace scan::spaceFor(const jsRe& re, size_t from, size_t to) const {
  if (ascii(from, to)) return {text_, &re.re(true), nullptr, from, to};
  const re2::RE2& forASCII = re.re(true);
  if (forASCII.options().encoding() == RE2::Options::EncodingLatin1 && !re.lits().empty())
    if (const narrowText* n = narrowed())
      return {n->text(), &forASCII, n, n->narrowStart(from), std::max(n->narrowStart(from), n->narrowEnd(to))};
  return {text_, &re.re(), nullptr, from, to};
}

bool scan::match(const jsRe& re) const {
  if (!mayMatch(re)) return false;
  const std::optional<std::vector<matchSpan>> parts = windows(re);
  const matchSpan whole{0, text_.size()};
  return std::ranges::any_of(searchedParts(parts, whole), [&](const matchSpan& w) {
    const searchSpace s = spaceFor(re, w.start, w.end);
    return s.program->Match(re2::StringPiece(s.text.data(), s.text.size()), s.from, s.to, RE2::UNANCHORED, nullptr, 0);
  });
}

std::vector<matchSpan> scan::findAll(const jsRe& re, int n) const {
  std::vector<matchSpan> found;
  if (n == 0 || !mayMatch(re)) return found;
  const std::optional<std::vector<matchSpan>> parts = windows(re);
  const matchSpan whole{0, text_.size()};
  re2::StringPiece m;
  size_t pos = 0;
  for (const matchSpan& w : searchedParts(parts, whole)) {
    pos = std::max(pos, w.start);
    if (pos > w.end) continue;
    const searchSpace s = spaceFor(re, pos, w.end);
    const re2::StringPiece input(s.text.data(), s.text.size());
    size_t at = s.from;
    while (at <= s.to && (n < 0 || found.size() < static_cast<size_t>(n))) {
      // The whole text stays the context, so "^", "$" and "\b" see the bytes around the window.
      if (!s.program->Match(input, at, s.to, RE2::UNANCHORED, &m, 1)) break;
      const auto start = static_cast<size_t>(m.data() - s.text.data());
      at = start + m.size();
      found.push_back(s.original(start, at));
      // As ECMAScript's global search does, an empty match moves the search one character on.
      if (m.empty()) {
        if (at == s.text.size()) return found;
        at += base::DecodeRune(s.text, at).size;
      }
    }
    pos = s.original(at, at).start;
    if (n >= 0 && found.size() >= static_cast<size_t>(n)) break;
  }
  return found;
}

}  // namespace engine
