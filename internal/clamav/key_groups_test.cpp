// Classes grouped by search key: at an occurrence of a shared key only the
// classes its neighbouring bytes allow are decided, and none that could
// match is left out, so the walk counts and answers as a plain reading of
// the signatures does, whole and in windows of a few bytes; a file flooded
// with a short key that many classes share is scanned within the deadline.
#include "internal/clamav/key_groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>

#include "internal/clamav/body_compiler.h"
#include "internal/clamav/clamav_testing.h"
#include "internal/clamav/matcher.h"
#include "internal/clamav/source.h"

namespace clamav {
namespace {

using testing::buildFrom;
using testing::hex;

// Segments of one program each, compiled from their hex notation, with the
// keys the walk would give them.
class kgClasses {
 public:
  void add(const std::string& body, bool noCase) {
    auto segments = compileBody(body, false, noCase);
    if (!segments || segments->size() != 1) throw std::runtime_error("not one segment: " + body);
    programs_.push_back(segments->front().prog);
    lengths_.push_back(segments->front().length);
    noCase_.push_back(noCase);
    keys_.push_back(pickKey(programs_.back(), noCase));
  }
  keyGroups groups() const {
    std::vector<keyGroups::keyedClass> keyed;
    for (size_t c = 0; c < keys_.size(); ++c) keyed.push_back({&keys_[c], programs_[c], noCase_[c], lengths_[c]});
    return keyGroups(keyed);
  }
  // Whether class c matches data at start h.
  bool matchesAt(uint32_t c, std::string_view data, int64_t h) const {
    return h >= 0 && h + lengths_[c] <= static_cast<int64_t>(data.size()) &&
           verify(programs_[c], data, static_cast<uint64_t>(h), noCase_[c]);
  }
  const segKey& key(uint32_t c) const { return keys_[c]; }

 private:
  std::vector<std::string> programs_;
  std::vector<int64_t> lengths_;
  std::vector<bool> noCase_;
  std::vector<segKey> keys_;
};

std::set<uint32_t> kgCandidates(const keyGroups& groups, uint32_t g, std::string_view data, size_t at) {
  std::vector<uint32_t> out;
  groups.forCandidates(g, data, at, [&](uint32_t c) { out.push_back(c); });
  std::set<uint32_t> unique(out.begin(), out.end());
  EXPECT_EQ(unique.size(), out.size()) << "a class twice";
  return unique;
}

std::string kgByte(int b) { return std::string(1, static_cast<char>(b)); }

// Groups of a few classes and of many: the bytes around the key choose.
TEST(KeyGroups, NeighboursChooseTheClasses) {
  for (int narrow : {5, 23}) {
    kgClasses classes;
    for (int i = 0; i < narrow; ++i) {
      classes.add("8b45(" + hex(kgByte(0x10 + 2 * i)) + "|" + hex(kgByte(0x11 + 2 * i)) + ")", false);
    }
    const uint32_t wide = narrow, before = narrow + 1;
    classes.add("8b45!(10|11)", false);  // allows 254 bytes after the key: never filed
    classes.add("(61|62)8b45", false);
    const keyGroups groups = classes.groups();
    ASSERT_EQ(groups.size(), 1u);
    std::set<uint32_t> every;
    for (uint32_t c = 0; c <= before; ++c) every.insert(c);
    const std::string key = "\x8b\x45";
    struct Case {
      std::string data;
      size_t at;
      std::set<uint32_t> want;
    } cases[] = {
        {key + key + key, 2, {wide}},
        {key + key + "\x12", 2, {1, wide}},
        {"a" + key + "\x13" + key, 1, {1, wide, before}},
        {key + "\x10", 0, {0, wide}},  // the byte before lies outside the data: a segment over it cannot match
        {key, 0, {wide}},              // every neighbour outside the data: only what reads none of them
    };
    for (const Case& c : cases) {
      EXPECT_EQ(kgCandidates(groups, 0, c.data, c.at), c.want)
          << narrow << " classes, " << hex(c.data) << " at " << c.at;
    }
  }
}

// The bytes the generated signatures and files are made of, the keys their
// later segments share among them.
const std::string kKgAlphabet = std::string("\x8b\x45" "abAB\0z", 8);
const std::string kKgKeys[] = {"\x8b\x45", "ab"};
constexpr uint32_t kKgOpen = UINT32_MAX;

// One element of a generated body: a gap, or bytes that match when one of the
// choices does (each byte compared under its mask; a whole byte is folded
// under a case-insensitive signature), or when none does if negated.
struct kgElement {
  std::string notation;
  bool gap = false;
  uint32_t min = 0, max = 0;
  std::vector<std::string> choices;
  std::string mask;
  bool negated = false;
};

kgElement kgGapOf(uint32_t min, uint32_t max) {
  std::string notation = max == kKgOpen ? (min == 0 ? "*" : "{" + std::to_string(min) + "-}")
                         : "{" + (min == 0 ? "" : std::to_string(min)) + "-" + std::to_string(max) + "}";
  return kgElement{.notation = notation, .gap = true, .min = min, .max = max};
}

kgElement kgLiteral(const std::string& bytes) {
  return kgElement{.notation = hex(bytes), .choices = {bytes}, .mask = std::string(bytes.size(), '\xff')};
}

kgElement kgChoice(const std::vector<std::string>& choices, bool negated) {
  std::string notation = negated ? "!(" : "(";
  for (size_t i = 0; i < choices.size(); ++i) notation += (i ? "|" : "") + hex(choices[i]);
  return kgElement{.notation = notation + ")",
                   .choices = choices,
                   .mask = std::string(choices[0].size(), '\xff'),
                   .negated = negated};
}

bool kgMatches(const kgElement& e, std::string_view data, size_t p, bool noCase) {
  const size_t width = e.mask.size();
  if (p + width > data.size()) return false;
  bool any = false;
  for (const std::string& choice : e.choices) {
    bool all = true;
    for (size_t k = 0; k < width && all; ++k) {
      const auto b = static_cast<uint8_t>(data[p + k]), want = static_cast<uint8_t>(choice[k]),
                 mask = static_cast<uint8_t>(e.mask[k]);
      all = mask == 0xFF && noCase ? lower(b) == lower(want) : (b & mask) == (want & mask);
    }
    any = any || all;
  }
  return any != e.negated;
}

// A generated signature: an anchor of its own, then later segments over gaps.
struct kgPattern {
  std::vector<kgElement> body;
  bool noCase = false;
  std::string anchor;

  std::string notation() const {
    std::string out;
    for (const kgElement& e : body) out += e.notation;
    return out;
  }
  // Its occurrences in data as ClamAV counts them: once per end of a match,
  // that is per start of its last segment that a chain reaches.
  int64_t occurrences(std::string_view data) const {
    const size_t n = data.size();
    std::vector<uint8_t> reached(n + 1, 1), next(n + 1);
    std::vector<int64_t> below(n + 2);
    for (const kgElement& e : body) {
      std::fill(next.begin(), next.end(), 0);
      if (e.gap) {
        for (size_t p = 0; p <= n; ++p) below[p + 1] = below[p] + reached[p];
        for (size_t p = e.min; p <= n; ++p) {
          const size_t lo = e.max == kKgOpen || e.max > p ? 0 : p - e.max;
          next[p] = below[p - e.min + 1] > below[lo];
        }
      } else {
        for (size_t p = 0; p + e.mask.size() <= n; ++p) {
          if (reached[p] && kgMatches(e, data, p, noCase)) next[p + e.mask.size()] = 1;
        }
      }
      reached.swap(next);
    }
    return std::count(reached.begin(), reached.end(), 1);
  }
};

// Random signatures whose later segments share 2-byte keys next to
// alternatives, negated ones, nibbles and skips, and files of their bytes
// with floods of the keys.
class kgGenerator {
 public:
  explicit kgGenerator(uint32_t seed) : rng_(seed) {}

  size_t below(size_t n) { return rng_() % n; }
  char anyByte() { return kKgAlphabet[below(kKgAlphabet.size())]; }

  kgElement neighbour(bool noCase) {
    switch (below(noCase ? 5 : 7)) {
      case 0: return kgChoice({kgByte(anyByte()), kgByte(anyByte())}, false);
      case 1: return kgChoice({kgByte(anyByte()), kgByte(anyByte())}, true);
      case 2: return kgChoice({{anyByte(), anyByte()}, {anyByte(), anyByte()}}, false);
      case 3: return kgElement{.notation = "??", .choices = {kgByte(0)}, .mask = kgByte(0)};
      case 4: return kgChoice({kgByte(anyByte())}, false);
      case 5: {
        const auto b = static_cast<uint8_t>(anyByte());
        return kgElement{.notation = hex(kgByte(b)).substr(0, 1) + "?", .choices = {kgByte(b)}, .mask = "\xf0"};
      }
      default: {
        const auto b = static_cast<uint8_t>(anyByte());
        return kgElement{.notation = "?" + hex(kgByte(b)).substr(1), .choices = {kgByte(b)}, .mask = "\x0f"};
      }
    }
  }

  // A later segment: a shared key with up to two elements either side; a
  // literal byte stands apart from the key, or it would lengthen it.
  std::vector<kgElement> laterSegment(bool noCase) {
    std::vector<kgElement> out;
    const size_t before = below(3), after = below(3);
    const auto apart = [&](bool outermost) {
      return outermost && below(3) == 0 ? kgLiteral(kgByte(anyByte())) : neighbour(noCase);
    };
    for (size_t i = 0; i < before; ++i) out.push_back(apart(i == 0 && before == 2));
    out.push_back(kgLiteral(kKgKeys[below(2)]));
    for (size_t i = 0; i < after; ++i) out.push_back(apart(i == 1));
    return out;
  }

  kgElement gap(bool bounded) {
    switch (below(bounded ? 2 : 4)) {
      case 0: {
        const auto min = static_cast<uint32_t>(below(4));
        return kgGapOf(min, min + 1 + static_cast<uint32_t>(below(10)));
      }
      case 1: return kgGapOf(0, 1 + static_cast<uint32_t>(below(12)));
      case 2: return kgGapOf(0, kKgOpen);
      default: return kgGapOf(static_cast<uint32_t>(below(6)), kKgOpen);
    }
  }

  kgPattern pattern(int index, bool bounded, bool noCase) {
    kgPattern p{.noCase = noCase, .anchor = "Q" + std::to_string(10 + index) + "Z"};
    p.body.push_back(kgLiteral(p.anchor));
    for (size_t later = 1 + below(2); later-- > 0;) {
      p.body.push_back(gap(bounded));
      for (kgElement& e : laterSegment(noCase)) p.body.push_back(std::move(e));
    }
    return p;
  }

  // A run of random bytes or a flood of a key.
  std::string noise() {
    std::string out;
    if (below(2)) {
      for (size_t k = 1 + below(8); k-- > 0;) out += anyByte();
      return out;
    }
    const std::string key = kKgKeys[below(2)];
    for (size_t k = 2 + below(40); k-- > 0;) out += below(4) ? key : "AB";
    return out;
  }

  // Bytes that the elements' choices, or mostly their negations, match.
  std::string instanceOf(std::span<const kgElement> elements, bool noCase) {
    std::string out;
    for (const kgElement& e : elements) out += instanceOf(e, noCase);
    return out;
  }
  std::string instanceOf(const kgElement& e, bool noCase) {
    if (e.gap) return std::string(below(4), anyByte());
    std::string out = e.choices[below(e.choices.size())];
    for (size_t k = 0; k < out.size(); ++k) {
      const auto mask = static_cast<uint8_t>(e.mask[k]);
      out[k] = static_cast<char>((out[k] & mask) | (anyByte() & ~mask));
      if (e.negated) out[k] = anyByte();
      if (noCase && below(2)) out[k] = static_cast<char>(std::toupper(static_cast<uint8_t>(out[k])));
    }
    return out;
  }

  // A file of random bytes, floods of the keys and the patterns' later
  // parts, with most patterns' anchors: once each when bounded, else up to thrice.
  std::string file(const std::vector<kgPattern>& patterns, bool bounded, size_t size) {
    std::vector<std::string> pieces;
    for (size_t total = 0; total < size; total += pieces.back().size()) {
      const kgPattern& p = patterns[below(patterns.size())];
      pieces.push_back(below(2) ? noise() : instanceOf(std::span(p.body).subspan(2), p.noCase));
    }
    for (const kgPattern& p : patterns) {
      for (size_t copies = bounded ? below(5) > 0 : below(4); copies-- > 0;) {
        pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(below(pieces.size() + 1)), p.anchor);
      }
    }
    std::string data;
    for (const std::string& piece : pieces) data += piece;
    return data;
  }

 private:
  std::mt19937 rng_;
};

// Window sizes of a few bytes, and one of a few dozen.
constexpr size_t kKgWindows[] = {1, 2, 3, 7, 61};

// Random databases: bodies, whose answer is the lowest that occurs, and the
// same patterns as sub-signatures of one logical signature that holds only
// when each counts exactly what a plain reading of it counts. With open gaps
// the walk probes every position; with bounded gaps and anchors once each it
// searches each key group by memmem.
TEST(KeyGroups, WalksCountAsThePlainReading) {
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    kgGenerator gen(seed);
    const bool bounded = seed % 2 == 0;
    std::vector<kgPattern> patterns;
    for (int i = 0, count = 6 + static_cast<int>(gen.below(bounded ? 15 : 35)); i < count; ++i) {
      patterns.push_back(gen.pattern(i, bounded, gen.below(3) == 0));
    }
    const std::string data = gen.file(patterns, bounded, 300 + gen.below(300));
    std::string bodies, logical = "L;Target:0;", expression, subs;
    std::optional<Detection> wantBody, wantLogical;
    std::vector<int64_t> want;
    for (size_t i = 0; i < patterns.size(); ++i) {
      kgPattern plain = patterns[i];
      plain.noCase = false;
      bodies += "B" + std::to_string(i) + ":0:*:" + plain.notation() + "\n";
      if (!wantBody && plain.occurrences(data) > 0) wantBody = Detection{"B" + std::to_string(i), "body"};
      want.push_back(patterns[i].occurrences(data));
      if (want.back() > 0) wantLogical = Detection{"L", "logical"};
      expression += (i ? "&(" : "(") + std::to_string(i) + "=" + std::to_string(want.back()) + ")";
      subs += ";" + patterns[i].notation() + (patterns[i].noCase ? "::i" : "");
    }
    logical += expression + subs + "\n";
    const std::string label = "seed " + std::to_string(seed) + "\n" + bodies + logical + "data " + hex(data);

    auto ldb = buildFrom({{"a.ldb", logical}});
    ASSERT_FALSE(ldb->Stats.Skipped) << label;
    scanState state = testing::searchedState(*ldb, data);
    const stageOutcome counted = state.decideAll();
    ASSERT_FALSE(state.cutShort()) << label;
    for (size_t i = 0; i < patterns.size(); ++i) {
      auto it = counted.counts.find(i);
      EXPECT_EQ(it == counted.counts.end() ? 0 : it->second, want[i]) << "sub-signature " << i << " of " << label;
    }
    auto ndb = buildFrom({{"a.ndb", bodies}});
    ASSERT_FALSE(ndb->Stats.Skipped) << label;
    for (const auto& [db, expected] : {std::pair{ndb, wantBody}, std::pair{ldb, wantLogical}}) {
      EXPECT_EQ(testing::answer(db->Scan(data)), expected) << label;
      for (size_t w : kKgWindows) {
        memorySource source(data);
        EXPECT_EQ(testing::answer(scanSource(*db, source, w)), expected) << "window " << w << ", " << label;
      }
    }
    if (::testing::Test::HasFailure()) return;
  }
}

// Whatever bytes surround an occurrence of a key, and however little of them
// data holds, every class that matches there within data is a candidate.
TEST(KeyGroups, NoMatchIsRuledOut) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    kgGenerator gen(seed);
    kgClasses classes;
    std::vector<kgPattern> segments;
    for (size_t i = 0, count = 1 + gen.below(30); i < count; ++i) {
      kgPattern& segment = segments.emplace_back(kgPattern{.noCase = gen.below(3) == 0});
      segment.body = gen.laterSegment(segment.noCase);
      classes.add(segment.notation(), segment.noCase);
    }
    const keyGroups groups = classes.groups();
    std::string data;
    while (data.size() < 400) {
      const kgPattern& segment = segments[gen.below(segments.size())];
      data += gen.below(2) ? gen.noise() : gen.instanceOf(segment.body, segment.noCase);
    }
    for (uint32_t g = 0; g < groups.size(); ++g) {
      const segKey& key = groups.key(g);
      for (size_t q = 0; q < data.size(); ++q) {
        if (key.ok && !key.occursAt(data, q)) continue;
        for (size_t before : {size_t{0}, size_t{1}, size_t{2}, q}) {
          for (size_t after : {size_t{0}, size_t{1}, data.size()}) {
            const size_t lo = q - std::min(before, q), hi = std::min(data.size(), q + key.lit.size() + after);
            const std::string_view view = std::string_view(data).substr(lo, hi - lo);
            const std::set<uint32_t> found = kgCandidates(groups, g, view, q - lo);
            for (uint32_t c : groups.classes(g)) {
              if (classes.matchesAt(c, view, static_cast<int64_t>(q - lo) - classes.key(c).at)) {
                EXPECT_TRUE(found.contains(c)) << "seed " << seed << ": class " << c << " at " << q;
              }
            }
          }
        }
      }
    }
  }
}

// Many bodies whose later segments share the key 8b45, each allowing two
// bytes after it that never follow it in a 16 MiB flood of it, and a body of
// two segments at the flood's end: it is found, and the stage ends long
// before its deadline, where deciding every class at every occurrence of
// the key outlasts it.
TEST(KeyGroups, FloodOfASharedKey) {
  std::string ndb, data;
  for (int i = 0; i < 256; ++i) {
    const std::string anchor = "A" + std::to_string(1000 + i);
    // Distinct pairs, neither 8b nor the 'P' that follows the flood.
    const int x = 0x10 + i % 32, y = 0x60 + i / 32;
    ndb += "Many" + std::to_string(i) + ":0:*:" + hex(anchor) + "*8b45(" + hex(kgByte(x)) + "|" + hex(kgByte(y)) +
           ")\n";
    data += anchor;
  }
  ndb += "Plain:0:*:" + hex("Plain si") + "{-4}" + hex("gnature!") + "\n";
  while (data.size() < (size_t{16} << 20)) data += "\x8b\x45";
  data += "Plain signature!";
  auto db = buildFrom({{"a.ndb", ndb}});
  ASSERT_FALSE(db->Stats.Skipped);
  EXPECT_EQ(testing::answer(db->Scan(data)), (Detection{"Plain", "body"}));
}

}  // namespace
}  // namespace clamav
