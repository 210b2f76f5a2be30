// The walks around literal occurrences skip ahead over several bytes at a
// time; they must stop where, and leave walked as, a walk of one character
// (or byte) at a time does.
#include "internal/engine/text_scan_walks.h"

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

// The plain walks, one character or byte at a time, that the walks are checked against.
namespace reference {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool freeStart(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || b == ' ' || (b >= '\t' && b <= '\r');
}

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool counted(char c, const regexExtent& e) { return !(e.spaces && freeStart(c)); }

size_t spreadBefore(std::string_view text, size_t at, const regexExtent& e, size_t& walked) {
  for (size_t used = 0; at > 0 && walked > 0;) {
    size_t first = at - 1;
    while (first > 0 && continuation(text[first])) --first;
    if (!(e.spaces && freeStart(text[first])) && used++ == e.chars) break;
    walked -= std::min(walked, at - first);
    at = first;
  }
  return at;
}

size_t spreadAfter(std::string_view text, size_t at, const regexExtent& e, size_t& walked) {
  for (size_t used = 0; at < text.size() && walked > 0;) {
    if (!(e.spaces && freeStart(text[at])) && used++ == e.chars) break;
    size_t next = at + 1;
    while (next < text.size() && continuation(text[next])) ++next;
    walked -= std::min(walked, next - at);
    at = next;
  }
  return at;
}

size_t stretchesAfter(std::string_view text, size_t at, const regexExtent& e, size_t& walked) {
  size_t left = e.chars > kUnbounded - e.words ? kUnbounded : e.chars + e.words;
  const size_t start = at, stop = at + std::min(walked, text.size() - at);
  while (at < stop && !asciiSpace(text[at])) ++at;
  while (at < stop) {
    while (at < stop && asciiSpace(text[at])) ++at;
    size_t end = at;
    while (end < stop && !asciiSpace(text[end]) && !counted(text[end], e)) ++end;
    if (end < stop && !asciiSpace(text[end])) {
      if (left == 0) {
        at = end;
        break;
      }
      --left;
      while (end < stop && !asciiSpace(text[end])) ++end;
    }
    at = end;
  }
  walked -= std::min(walked, at - start);
  return at;
}

size_t stretchesBefore(std::string_view text, size_t at, const regexExtent& e, size_t& walked) {
  size_t left = e.chars > kUnbounded - e.words ? kUnbounded : e.chars + e.words;
  const size_t start = at, stop = at - std::min(walked, at);
  while (at > stop && !asciiSpace(text[at - 1])) --at;
  while (at > stop) {
    while (at > stop && asciiSpace(text[at - 1])) --at;
    size_t first = at;
    while (first > stop && !asciiSpace(text[first - 1]) && !counted(text[first - 1], e)) --first;
    if (first > stop && !asciiSpace(text[first - 1])) {
      if (left == 0) {
        at = first;
        break;
      }
      --left;
      while (first > stop && !asciiSpace(text[first - 1])) --first;
    }
    at = first;
  }
  walked -= std::min(walked, start - at);
  return at;
}

}  // namespace reference

using walkFn = size_t (*)(std::string_view, size_t, const regexExtent&, size_t&);

struct walkPair {
  const char* name;
  walkFn fast;
  walkFn plain;
};

const std::array<walkPair, 4> kWalks = {{
    {"spreadBefore", walks::spreadBefore, reference::spreadBefore},
    {"spreadAfter", walks::spreadAfter, reference::spreadAfter},
    {"stretchesBefore", walks::stretchesBefore, reference::stretchesBefore},
    {"stretchesAfter", walks::stretchesAfter, reference::stretchesAfter},
}};

// Every walk from at stops at the same offset and leaves the same walked as its plain form.
void expectSameWalks(std::string_view text, size_t at, const regexExtent& e, size_t walked) {
  for (const walkPair& w : kWalks) {
    size_t fastWalked = walked, plainWalked = walked;
    const size_t fast = w.fast(text, at, e, fastWalked);
    const size_t plain = w.plain(text, at, e, plainWalked);
    ASSERT_EQ(fast, plain) << w.name << " " << ::testing::PrintToString(std::string(text)) << " at " << at
                           << " chars " << e.chars << " spaces " << e.spaces << " words " << e.words << " walked "
                           << walked;
    ASSERT_EQ(fastWalked, plainWalked) << w.name << " " << ::testing::PrintToString(std::string(text)) << " at "
                                       << at << " chars " << e.chars << " spaces " << e.spaces << " words "
                                       << e.words << " walked " << walked;
  }
}

// Texts whose characters and white space fall on, just before and just after
// the edges of the walks' eight-byte steps, from every offset, with extents
// and budgets that end the walks there.
TEST(ScanWalks, EdgesOfTheStepsWalkAsOneCharacterAtATime) {
  const std::vector<std::string> texts = {
      "",
      "a",
      "abcdefgh",
      "abcdefghi",
      "abcdefghijklmnopq",
      "abcdefg\xc3\xa9hijklmnop",
      "abcdef\xe2\x82\xac" "ghijklmnopqr",
      "abcde\xf0\x9f\x98\x80" "fghijklmnopqr",
      "\x80\x80" "abcdefghijklmno\x80",
      "\xbf" "bcdefgh\x80" "ijklmnop",
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
      "ab cd\tef\ngh\vij\fkl\rmn op\xc2\xa0qr  st",
      "        \t\t\t\t\t\t\t\t\n\n\n\n\n\n\n\nabcdefgh",
      "\x1f\x21\x08\x0e\x7f\x20\x09\x0d\xff\xfe\xc0\xc1\xf8" "abcdefgh",
      "word\xe2\x80\xa8word\xe3\x80\x80word\xef\xbb\xbfword xx",
  };
  const std::vector<size_t> charCounts = {0, 1, 2, 7, 8, 9, 15, 16, 17, 300, kUnbounded - 1};
  const std::vector<size_t> budgets = {0, 1, 2, 7, 8, 9, 15, 16, 17, 24, kUnbounded};
  for (const std::string& text : texts)
    for (size_t at = 0; at <= text.size(); ++at)
      for (size_t chars : charCounts)
        for (bool spaces : {false, true})
          for (size_t words : {0, 1, 3})
            for (size_t walked : budgets) {
              expectSameWalks(text, at, regexExtent{chars, kUnbounded, spaces, words}, walked);
              if (::testing::Test::HasFatalFailure()) return;
            }
}

// Random texts of ASCII runs, white space of each kind, line feeds, UTF-8
// characters of 2, 3 and 4 bytes and stray continuation bytes, walked from
// random offsets with random extents and budgets (small ones included).
TEST(ScanWalks, RandomTextsWalkAsOneCharacterAtATime) {
  const std::vector<std::string> pieces = {"a",  "Z",  "0",  "-",    "_x1", "abcdefghijklmnop", " ", "\t",
                                           "\n", "\v", "\f", "\r",   "\r\n", "  ",  "é",  "€",  "😀",
                                           "\xc2\xa0", "\xe2\x80\xa8", "\x80", "\xbf\xbf", "\xff", "\xc3", "\xf0\x9f"};
  std::mt19937_64 rng(17);
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t length = below(4) == 0 ? below(8) : below(160);
    // Long ASCII runs make the walks step over eight bytes at a time.
    for (size_t i = 0; i < length; ++i)
      text += below(3) == 0 ? std::string(below(40), 'q') : pieces[below(pieces.size())];
    const size_t at = below(text.size() + 1);
    const regexExtent e{below(301), kUnbounded, below(2) == 1, below(3) == 0 ? 0 : below(6)};
    const size_t budgets[] = {below(16), below(text.size() + 16), 4 * text.size() + 4096};
    expectSameWalks(text, at, e, budgets[below(3)]);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace engine
