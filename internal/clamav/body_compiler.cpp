/*
 * Compiles the hex text of a signature body into segments: byte programs of fixed length,
 * separated by gaps of variable length. compileBody runs the steps in order: tokenize the text,
 * widen it if asked, cut the tokens at the gaps, have compileSegment emit each program, then
 * settle which anchors stay. An anchor is a window of two or four literal bytes whose key can be
 * looked up in an index. Bytes of alternatives live in one pool per token list and tokens refer to
 * them by offset, so a token is meaningful only with its own list. A body that fails at any step
 * yields an error and no segments.
 */
#include "internal/clamav/body_compiler.h"

#include <algorithm>

#include "internal/clamav/offset.h"
#include "internal/clamav/program.h"

namespace clamav {

namespace {

// Keeps error messages printable whatever the input holds: a newline byte comes out as \x0a.
// Iterating as unsigned char keeps c >> 4 a valid index for bytes of 0x80 and up.
std::string quote(std::string_view text) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "\"";
}

// kUnbounded is a marker, not a number: adding to it leaves it unbounded, while a finite sum too
// large is clamped one below it so that it does not turn into the marker.
uint32_t saturatingAdd(uint32_t a, uint32_t b) {
  if (a == kUnbounded || b == kUnbounded) return kUnbounded;
  uint64_t sum = static_cast<uint64_t>(a) + b;
  return sum >= kUnbounded ? kUnbounded - 1 : static_cast<uint32_t>(sum);
}

uint32_t doubled(uint32_t v) {
  if (v == kUnbounded) return kUnbounded;
  uint64_t d = static_cast<uint64_t>(v) * 2;
  return d >= kUnbounded ? kUnbounded - 1 : static_cast<uint32_t>(d);
}

// These bytes only lower a window's score. The narrower set in weakAnchor rules windows out.
bool isFiller(uint8_t b) { return b == 0x00 || b == 0x20 || b == 0x90 || b == 0xCC || b == 0xFF; }

// Parses "(a|b|...)" contents into list.alts; false when malformed.
bool parseAlternatives(std::string_view inside, bool neg, tokenList& list) {
  if (inside == "B" || inside == "L" || inside == "W") return false;  // boundary anchors
  token t;
  t.kind = kTokenAlternatives;
  t.neg = neg;
  // The alternatives are stored end to end from here. As all have one width, "(61|62|63)" needs
  // just width 1, count 3 and the bytes "abc".
  t.altAt = static_cast<uint32_t>(list.alts.size());
  size_t width = 0;
  size_t count = 0;
  while (true) {
    size_t bar = inside.find('|');
    std::string_view alt = inside.substr(0, bar);
    // Also refuses an empty alternative, as in "(61||62)". On failure the bytes already pushed
    // stay in the pool, so the caller has to drop the list.
    if (alt.size() < 2 || alt.size() % 2 != 0) return false;
    if (count == 0) width = alt.size();
    if (alt.size() != width) return false;
    for (size_t k = 0; k < alt.size(); k += 2) {
      uint8_t hi, lo;
      if (!hexValue(alt[k], hi) || !hexValue(alt[k + 1], lo)) return false;
      list.alts.push_back(static_cast<char>(hi << 4 | lo));
    }
    ++count;
    if (bar == std::string_view::npos) break;
    inside.remove_prefix(bar + 1);
  }
  t.width = static_cast<uint32_t>(width / 2);
  t.altCount = static_cast<uint32_t>(count);
  list.tokens.push_back(t);
  return true;
}

}  // namespace

// Leaves nibble untouched when c is not a hex digit.
bool hexValue(char c, uint8_t& nibble) {
  if (c >= '0' && c <= '9') nibble = c - '0';
  else if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
  else return false;
  return true;
}

// A missing bound takes its default: "5" gives 5 to 5, "-5" gives 0 to 5, "5-" gives 5 to
// kUnbounded, and empty text gives 0 to 0.
base::Result<std::pair<uint32_t, uint32_t>> parseRange(std::string_view text) {
  auto bound = [](std::string_view digits, uint32_t empty, uint32_t& out) {
    if (digits.empty()) {
      out = empty;
      return true;
    }
    return parseUint32(digits, out);
  };
  uint32_t low, high;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    if (!bound(text.substr(0, dash), 0, low) || !bound(text.substr(dash + 1), kUnbounded, high))
      return base::Fail("número no válido en " + quote(text));
  } else {
    if (!bound(text, 0, low)) return base::Fail("número no válido en " + quote(text));
    high = low;
  }
  return std::pair{low, high};
}

base::Result<tokenList> tokenize(std::string_view body) {
  tokenList list;
  // Most tokens take two characters; the vector then grows at most once.
  list.tokens.reserve(body.size() / 2 + 1);
  size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c == '*') {
      list.tokens.push_back(token{.kind = kTokenGap, .min = 0, .max = kUnbounded});
      ++i;
    } else if (c == '{' || c == '[') {
      size_t close = body.find(c == '{' ? '}' : ']', i + 1);
      if (close == std::string_view::npos) return base::Fail("rango sin cerrar");
      auto range = parseRange(body.substr(i + 1, close - i - 1));
      if (!range) return std::unexpected(range.error());
      auto [low, high] = *range;
      // An exact distance such as {5} keeps the offsets after it fixed, so it stays inside the
      // segment as a skip. Only a real range becomes a gap, which splits the body.
      if (low == high) list.tokens.push_back(token{.kind = kTokenSkip, .n = low});
      else list.tokens.push_back(token{.kind = kTokenGap, .min = low, .max = high});
      i = close + 1;
    } else if (c == '(' || (c == '!' && i + 1 < body.size() && body[i + 1] == '(')) {
      bool neg = c == '!';
      size_t open = neg ? i + 1 : i;
      size_t close = body.find(')', open + 1);
      if (close == std::string_view::npos) return base::Fail("alternativa sin cerrar");
      if (!parseAlternatives(body.substr(open + 1, close - open - 1), neg, list))
        return std::unexpected(errUnsupportedSyntax());
      i = close + 1;
    } else {
      if (i + 1 >= body.size()) return base::Fail("hex impar en " + quote(body));
      char d = body[i + 1];
      uint8_t hi = 0, lo = 0;
      bool hiOk = hexValue(c, hi), loOk = hexValue(d, lo);
      // Both digits known make a literal; one known makes a nibble with a mask over the known
      // half: "4?" is value 0x40 with mask 0xF0, "?d" is value 0x0D with mask 0x0F.
      if (hiOk && loOk) list.tokens.push_back(token{.kind = kTokenLiteral, .value = static_cast<uint8_t>(hi << 4 | lo)});
      else if (c == '?' && d == '?') list.tokens.push_back(token{.kind = kTokenSkip, .n = 1});
      else if (hiOk && d == '?')
        list.tokens.push_back(token{.kind = kTokenNibble, .value = static_cast<uint8_t>(hi << 4), .mask = 0xF0});
      else if (c == '?' && loOk) list.tokens.push_back(token{.kind = kTokenNibble, .value = lo, .mask = 0x0F});
      else return base::Fail("carácter no válido " + quote(body.substr(i, 2)));
      i += 2;
    }
  }
  return list;
}

// Puts a zero byte after each byte, as in UTF-16LE text: 61 62 becomes 61 00 62 00. Skips and gaps
// count bytes, so their distances double.
tokenList widen(const tokenList& list) {
  tokenList wide;
  wide.tokens.reserve(list.tokens.size() * 2);
  for (const token& t : list.tokens) {
    switch (t.kind) {
      case kTokenLiteral:
      case kTokenNibble:
        wide.tokens.push_back(t);
        wide.tokens.push_back(token{.kind = kTokenLiteral, .value = 0});
        break;
      case kTokenSkip: {
        token s = t;
        s.n = doubled(t.n);
        wide.tokens.push_back(s);
        break;
      }
      case kTokenAlternatives: {
        token a = t;
        // Offsets have to be taken anew, since the widened pool grows twice as fast as the old
        // one.
        a.altAt = static_cast<uint32_t>(wide.alts.size());
        a.width = t.width * 2;
        for (char b : list.altSet(t)) {
          wide.alts.push_back(b);
          wide.alts.push_back('\0');
        }
        wide.tokens.push_back(a);
        break;
      }
      case kTokenGap: {
        token g = t;
        g.min = doubled(t.min);
        g.max = doubled(t.max);
        wide.tokens.push_back(g);
        break;
      }
    }
  }
  return wide;
}

// Rejects windows likely to occur in padding. Of four bytes, 00 00 41 42 is weak for its two equal
// fillers side by side, but 41 00 42 00 passes, so widened text can still be anchored.
bool weakAnchor(std::string_view window) {
  auto filler = [](uint8_t b) { return b == 0x00 || b == 0xFF; };
  size_t fillers = 0;
  bool adjacentFillers = false, allEqual = true;
  for (size_t k = 0; k < window.size(); ++k) {
    uint8_t b = static_cast<uint8_t>(window[k]);
    if (filler(b)) {
      ++fillers;
      if (k > 0 && window[k - 1] == window[k]) adjacentFillers = true;
    }
    if (k > 0 && window[k] != window[0]) allEqual = false;
  }
  if (window.size() == 2) return allEqual || fillers > 0;
  return allEqual || adjacentFillers || fillers + 1 >= window.size();
}

// The 100 puts any four-byte window above any two-byte one, whose best is 2 * (4 + 1) = 10. "abcd"
// scores 100 + 16 + 4 = 120, and a repeated or filler byte lowers that.
int anchorScore(std::string_view window) {
  int score = window.size() == 4 ? 100 : 0;
  for (size_t k = 0; k < window.size(); ++k) {
    uint8_t b = static_cast<uint8_t>(window[k]);
    if (!isFiller(b)) score += 4;
    if (k == 0 || window[k] != window[k - 1]) score += 1;
  }
  return score;
}

// Expects a range free of gap tokens, which compileBody ensures by cutting at them. Program,
// length and anchor are built in one pass, so an anchor offset counts the bytes the preceding
// tokens match.
rawSegment compileSegment(const tokenList& list, size_t first, size_t end, bool caseInsensitive) {
  rawSegment seg;
  int best = -1;
  std::string run;
  uint64_t runStart = 0;
  // Held in 64 bits because skips of up to 32 bits each are summed here.
  uint64_t length = 0;

  // The most anchorScore gives: no window can beat one that scores it.
  constexpr int kTopScore = 100 + 4 * (4 + 1);
  auto chooseAnchor = [&]() {
    for (size_t size : {size_t{4}, size_t{2}}) {
      // Two-byte windows are tried only while no four-byte anchor has been found in this or an
      // earlier run.
      if (run.size() < size || (size == 2 && seg.anchorLen == 4)) continue;
      for (size_t j = 0; j + size <= run.size() && best < kTopScore; ++j) {
        char bytes[4];
        for (size_t k = 0; k < size; ++k) {
          const auto b = static_cast<uint8_t>(run[j + k]);
          // Folded before it is judged, so that score and key describe the same bytes. The program
          // keeps the bytes as written.
          bytes[k] = static_cast<char>(caseInsensitive ? lower(b) : b);
        }
        const std::string_view window(bytes, size);
        if (weakAnchor(window)) continue;
        int score = anchorScore(window);
        // A tie keeps the earlier window, and best carries over from run to run.
        if (score <= best) continue;
        best = score;
        seg.anchor = static_cast<int32_t>(runStart + j);
        seg.anchorLen = static_cast<uint8_t>(size);
        uint32_t key = 0;
        // First byte on top, the same order as be32: "abcd" gives 0x61626364.
        for (char b : window) key = key << 8 | static_cast<uint8_t>(b);
        seg.key = key;
      }
    }
  };
  // Ends the current run of literals. It has to run before any other opcode is emitted, and once
  // after the loop, or the literals would land out of order or be lost.
  auto flush = [&]() {
    if (run.empty()) return;
    seg.prog.push_back(static_cast<char>(kOpLiteral));
    appendVarint(seg.prog, run.size());
    seg.prog += run;
    // Anchor offsets beyond int32 cannot occur: longer segments are refused.
    if (runStart <= kMaxSegmentLength) chooseAnchor();
    run.clear();
  };

  for (size_t k = first; k < end; ++k) {
    const token& t = list.tokens[k];
    if (t.kind == kTokenLiteral) {
      if (run.empty()) runStart = length;
      run.push_back(static_cast<char>(t.value));
      length += 1;
      continue;
    }
    flush();
    switch (t.kind) {
      case kTokenNibble:
        seg.prog.push_back(static_cast<char>(kOpNibble));
        seg.prog.push_back(static_cast<char>(t.value));
        seg.prog.push_back(static_cast<char>(t.mask));
        length += 1;
        break;
      case kTokenSkip:
        seg.prog.push_back(static_cast<char>(kOpSkip));
        appendVarint(seg.prog, t.n);
        length += t.n;
        break;
      case kTokenAlternatives:
        seg.prog.push_back(static_cast<char>(kOpAlternatives));
        seg.prog.push_back(static_cast<char>(t.neg ? 1 : 0));
        // One byte is enough for count and width because compileBody has refused larger ones.
        seg.prog.push_back(static_cast<char>(t.altCount));
        seg.prog.push_back(static_cast<char>(t.width));
        seg.prog += list.altSet(t);
        length += t.width;
        break;
    }
  }
  flush();
  // Saturate so that an oversized segment is still seen as one by the caller.
  seg.length = static_cast<uint32_t>(std::min<uint64_t>(length, kMaxSegmentLength + 1));
  return seg;
}

base::Result<std::vector<rawSegment>> compileBody(std::string_view body, bool wide, bool caseInsensitive) {
  auto parsed = tokenize(body);
  if (!parsed) return std::unexpected(parsed.error());
  // Widening comes before the limits are checked because it doubles widths: an alternative of 128
  // bytes reaches 256 and is refused.
  tokenList list = wide ? widen(*parsed) : std::move(*parsed);
  auto refuse = [] { return std::unexpected(errUnsupportedSyntax()); };

  for (const token& t : list.tokens) {
    // Opcode 4 stores the count and the width in one byte each.
    if (t.kind == kTokenAlternatives && (t.width >= 256 || t.altCount >= 256)) return refuse();
  }
  if (list.tokens.empty() || list.tokens.front().kind == kTokenGap) return refuse();

  std::vector<rawSegment> segments;
  segments.reserve(1 + static_cast<size_t>(std::count_if(list.tokens.begin(), list.tokens.end(),
                                                         [](const token& t) { return t.kind == kTokenGap; })));
  uint32_t gapMin = 0, gapMax = 0;
  size_t runFirst = 0;
  bool collecting = false;
  // Runs one step past the last token so that the final segment is closed by the same code as
  // those before a gap.
  for (size_t k = 0; k <= list.tokens.size(); ++k) {
    bool atEnd = k == list.tokens.size();
    if (!atEnd && list.tokens[k].kind != kTokenGap) {
      if (!collecting) runFirst = k;
      collecting = true;
      continue;
    }
    if (collecting) {
      // The index stores segment numbers in 16 bits per pattern.
      if (segments.size() == 0xFFFF) return refuse();
      rawSegment seg = compileSegment(list, runFirst, k, caseInsensitive);
      // The gap is kept on the segment that follows it, as the distance from the one before.
      seg.gapMin = gapMin;
      seg.gapMax = gapMax;
      segments.push_back(std::move(seg));
      gapMin = gapMax = 0;
      collecting = false;
    }
    if (!atEnd) {
      // Gaps in a row add up, since no segment lies between to reset them: "{2-4}{1-3}" becomes 3
      // to 7.
      gapMin = saturatingAdd(gapMin, list.tokens[k].min);
      gapMax = saturatingAdd(gapMax, list.tokens[k].max);
    }
  }
  // A gap still pending here ended the body, with no segment after it to carry it.
  if (gapMax != 0 || segments.empty()) return refuse();

  bool anyFour = std::any_of(segments.begin(), segments.end(), [](const rawSegment& s) { return s.anchorLen == 4; });
  bool anyAnchor = false;
  for (rawSegment& s : segments) {
    // A body uses one key size: with a four-byte anchor present, the far less selective two-byte
    // ones are dropped. Their segments stay, marked by an anchor of -1.
    if (anyFour && s.anchorLen == 2) {
      s.anchor = -1;
      s.anchorLen = 0;
      s.key = 0;
    }
    if (s.length > kMaxSegmentLength) return refuse();
    anyAnchor = anyAnchor || s.anchor >= 0;
  }
  // With no anchor the index has nothing to find the body by. "61" is too short for a window, and
  // "00000000" has only weak ones.
  if (!anyAnchor) return refuse();
  segments.front().gapMin = segments.front().gapMax = 0;
  return segments;
}

}  // namespace clamav
