#include "internal/engine/literal_prefilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>

namespace engine {
namespace {

std::vector<uint8_t> naivePresence(const std::vector<std::string>& lits, std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  std::vector<uint8_t> present(lits.size());
  for (size_t j = 0; j < lits.size(); ++j) present[j] = text.find(lits[j]) != std::string::npos;
  return present;
}

TEST(BuildAutomaton, TrieNumberingAndInheritedOutputs) {
  automaton a = buildAutomaton({"he", "she", "his", "hers"});
  // Nodes in creation order: 1 h, 2 he, 3 s, 4 sh, 5 she, 6 hi, 7 his, 8 her, 9 hers.
  ASSERT_EQ(a.states(), 10u);
  EXPECT_EQ(a.next[0 * 256 + 'h'], 1);
  EXPECT_EQ(a.next[1 * 256 + 'e'], 2);
  EXPECT_EQ(a.next[0 * 256 + 'x'], 0);
  EXPECT_EQ(a.next[5 * 256 + 'r'], 8);  // "she" + r continues as "her"
  EXPECT_EQ(std::vector<int32_t>(a.outs(5).begin(), a.outs(5).end()), (std::vector<int32_t>{1, 0}));
  EXPECT_TRUE(a.outs(4).empty());
}

// Every move of the table by its definition: the state of the longest
// suffix of (the state's text, then the byte) that begins some literal.
TEST(BuildAutomaton, EveryMoveIsTheLongestSuffixThatBeginsALiteral) {
  std::mt19937 rng(13);
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> lits(1 + rng() % 12);
    for (std::string& lit : lits) {
      lit.assign(1 + rng() % 6, ' ');
      for (char& c : lit) c = "abc\xff"[rng() % 4];
    }
    automaton a = buildAutomaton(lits);
    // The text of each state, found by walking the literals' prefixes.
    std::vector<std::string> textOf(a.states());
    std::map<std::string, uint16_t> stateOf{{"", 0}};
    for (const std::string& lit : lits)
      for (size_t n = 1; n <= lit.size(); ++n) {
        const uint16_t s = a.next[stateOf.at(lit.substr(0, n - 1)) * 256 + static_cast<unsigned char>(lit[n - 1])];
        stateOf[lit.substr(0, n)] = s;
        textOf[s] = lit.substr(0, n);
      }
    ASSERT_EQ(stateOf.size(), a.states());
    for (size_t s = 0; s < a.states(); ++s)
      for (int b = 0; b < 256; ++b) {
        const std::string text = textOf[s] + static_cast<char>(b);
        uint16_t want = 0;
        for (size_t from = 0; from < text.size(); ++from)
          if (auto it = stateOf.find(text.substr(from)); it != stateOf.end()) {
            want = it->second;
            break;
          }
        ASSERT_EQ(a.next[s * 256 + b], want) << round << " " << textOf[s] << " + " << b;
      }
  }
}

// The scan tells the rows that recognise literals by their number: they come
// after every other row, and row 0 is still the start state. Each such row
// lists the literals of its state.
TEST(BuildAutomaton, RowsThatRecogniseLiteralsComeLast) {
  std::mt19937 rng(17);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> lits(1 + rng() % 30);
    for (std::string& lit : lits) {
      lit.assign(1 + rng() % 8, ' ');
      for (char& c : lit) c = "abcd"[rng() % 4];
    }
    const automaton a = buildAutomaton(lits);
    const compactTable& t = a.compact;
    ASSERT_EQ(t.stateOfRow[0], 0);
    ASSERT_GT(t.firstOutRow, 0);
    for (size_t r = 0; r < t.stateOfRow.size(); ++r) {
      const std::span<const int32_t> outs = a.outs(t.stateOfRow[r]);
      ASSERT_EQ(!outs.empty(), r >= t.firstOutRow) << round << " row " << r;
      if (r >= t.firstOutRow) {
        ASSERT_TRUE(std::ranges::equal(t.outsOfRow(r), outs)) << round << " row " << r;
      }
    }
  }
}

// The empty literal makes the start state, and so every state, recognise it:
// it is listed past every byte.
TEST(LocateLiterals, TheEmptyLiteralEndsPastEveryByte) {
  const automaton a = buildAutomaton({"", "ab"});
  EXPECT_EQ(a.compact.firstOutRow, 0);
  for (size_t size : {5u, 3000u}) {
    std::string text(size, 'x');
    text.replace(size / 2, 2, "ab");
    std::vector<uint8_t> present(2);
    literalPositions out;
    locateLiterals(a, text, present, out);
    std::vector<uint32_t> everyByte(size);
    for (size_t i = 0; i < size; ++i) everyByte[i] = static_cast<uint32_t>(i + 1);
    const std::span<const uint32_t> empty = out.of(0), ab = out.of(1);
    EXPECT_EQ(std::vector<uint32_t>(empty.begin(), empty.end()), everyByte) << size;
    EXPECT_EQ(std::vector<uint32_t>(ab.begin(), ab.end()), std::vector<uint32_t>{static_cast<uint32_t>(size / 2 + 2)});
  }
}

TEST(MarkLiterals, AgreesWithNaiveSearchIgnoringAsciiCase) {
  std::vector<std::string> lits = {"ab", "abc", "bca", "cab", "aaa", "b.c", "\xc3\xa9t", "zz", "abcabc"};
  automaton a = buildAutomaton(lits);
  std::mt19937 rng(7);
  const std::string alphabet = "abcABC.z\xc3\xa9t";
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 24, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    std::vector<uint8_t> present(lits.size());
    markLiterals(a, text, present);
    EXPECT_EQ(present, naivePresence(lits, text)) << text;
  }
}

// Long texts are walked in four interleaved parts; literals that straddle the
// part boundaries must still be seen.
TEST(MarkLiterals, LongTextsAcrossPartBoundaries) {
  std::vector<std::string> lits = {"boundary", "xy", "longerliteral12", "q"};
  automaton a = buildAutomaton(lits);
  std::mt19937 rng(11);
  for (size_t size : {4096u, 10007u, 65536u}) {
    for (int round = 0; round < 40; ++round) {
      std::string text(size, '.');
      for (char& c : text) c = "abcdefghij .,"[rng() % 13];
      const std::string& lit = lits[rng() % lits.size()];
      size_t quarter = size / 4;
      size_t boundary = quarter * (1 + rng() % 3);
      size_t at = boundary - std::min(boundary, static_cast<size_t>(rng() % lit.size()));
      text.replace(at, lit.size(), lit);
      if (rng() % 2) std::transform(text.begin(), text.end(), text.begin(), ::toupper);
      std::vector<uint8_t> present(lits.size());
      markLiterals(a, text, present);
      EXPECT_EQ(present, naivePresence(lits, text)) << size << " " << lit << " at " << at;
    }
  }
}

// The scan walks a compact copy of the table, with one column per byte that
// occurs in a literal: literals over every byte value leave no shared column.
TEST(MarkLiterals, AgreesWithNaiveSearchOverEveryByteValue) {
  std::mt19937 rng(5);
  for (bool everyByte : {false, true}) {
    std::vector<std::string> lits;
    if (everyByte)
      for (int b = 0; b < 256; ++b) lits.push_back(std::string{static_cast<char>(b), static_cast<char>(255 - b)});
    for (int i = 0; i < 40; ++i) {
      std::string lit(2 + rng() % 5, ' ');
      for (char& c : lit) c = static_cast<char>(rng() % 256);
      lits.push_back(lit);
    }
    automaton a = buildAutomaton(lits);
    for (size_t size : {0u, 1u, 300u, 5000u}) {
      for (int round = 0; round < 20; ++round) {
        std::string text(size, ' ');
        for (char& c : text) c = static_cast<char>(rng() % 256);
        for (int k = 0; size > 0 && k < 4; ++k) {  // plant a few literals, some straddling part boundaries
          const std::string& lit = lits[rng() % lits.size()];
          text.replace(rng() % size, lit.size(), lit);
        }
        std::vector<uint8_t> present(lits.size());
        markLiterals(a, text, present);
        EXPECT_EQ(present, naivePresence(lits, text)) << everyByte << " " << size;
      }
    }
  }
}

// Every occurrence, overlapping ones too, as offsets just past its end.
TEST(LocateLiterals, ListsEveryOccurrenceLikeANaiveSearch) {
  std::vector<std::string> lits = {"ab", "abc", "bca", "cab", "aaa", "b.c", "zz", "abcabc"};
  automaton a = buildAutomaton(lits);
  std::mt19937 rng(9);
  const std::string alphabet = "abcABC.z\xc3\xa9";
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 40, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    std::vector<uint8_t> present(lits.size());
    literalPositions out;
    locateLiterals(a, text, present, out);
    EXPECT_EQ(present, naivePresence(lits, text)) << text;
    std::string lower = text;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    for (size_t j = 0; j < lits.size(); ++j) {
      std::vector<uint32_t> want;
      for (size_t at = lower.find(lits[j]); at != std::string::npos; at = lower.find(lits[j], at + 1))
        want.push_back(static_cast<uint32_t>(at + lits[j].size()));
      const std::span<const uint32_t> got = out.of(j);
      EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.end()), want) << text << " " << lits[j];
    }
  }
}

// Long texts are walked in parts side by side: occurrences straddling the
// parts' boundaries, and those in the bytes a part reads before its own,
// are each listed once, in order.
TEST(LocateLiterals, LongTextsListEveryOccurrenceOnceAcrossParts) {
  std::vector<std::string> lits = {"boundary", "xy", "longerliteral12", "q", "aa"};
  automaton a = buildAutomaton(lits);
  std::mt19937 rng(23);
  for (size_t size : {1100u, 4096u, 10007u, 65536u}) {
    for (int round = 0; round < 30; ++round) {
      std::string text(size, '.');
      if (round % 3 == 0) {
        // Runs where every byte ends "q" beside runs where none ends a
        // literal, of lengths that cross the scan's groups of rows unevenly.
        for (size_t at = 0; at < size;) {
          const size_t run = std::min(size - at, static_cast<size_t>(1 + rng() % 300));
          std::fill_n(text.begin() + static_cast<std::ptrdiff_t>(at), run, rng() % 2 ? 'q' : '.');
          at += run;
        }
      } else {
        for (char& c : text) c = "abcdefghijqxy .,"[rng() % 16];
      }
      for (int k = 0; k < 12; ++k) {
        const std::string& lit = lits[rng() % lits.size()];
        const size_t boundary = size / 4 * (1 + rng() % 3);
        const size_t at = boundary - std::min(boundary, static_cast<size_t>(rng() % (lit.size() + 16)));
        text.replace(at, lit.size(), lit);
      }
      std::vector<uint8_t> present(lits.size());
      literalPositions out;
      locateLiterals(a, text, present, out);
      EXPECT_EQ(present, naivePresence(lits, text)) << size;
      for (size_t j = 0; j < lits.size(); ++j) {
        std::vector<uint32_t> want;
        for (size_t at = text.find(lits[j]); at != std::string::npos; at = text.find(lits[j], at + 1))
          want.push_back(static_cast<uint32_t>(at + lits[j].size()));
        const std::span<const uint32_t> got = out.of(j);
        ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.end()), want) << size << " " << lits[j];
      }
    }
  }
}

TEST(BuildAutomaton, RefusesMoreStatesThanSixteenBitsHold) {
  std::vector<std::string> lits;
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 256; ++j) lits.push_back(std::string{'x', static_cast<char>(i), static_cast<char>(j)});
  EXPECT_THROW(buildAutomaton(lits), std::length_error);
}

TEST(LiteralPrefilter, PositionsAreDenseAndShared) {
  literalPrefilter p;
  EXPECT_EQ(p.add("foo"), 0);
  EXPECT_EQ(p.add("bar"), 1);
  EXPECT_EQ(p.add("foo"), 0);
  EXPECT_EQ(p.size(), 2u);
  EXPECT_EQ(p.built().states(), 7u);
}

}  // namespace
}  // namespace engine
