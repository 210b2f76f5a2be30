// A database whose bounded gaps reach far past many occurrences of what
// precedes them, and a text that fills them, for the tests of every package
// that scans with ClamAV signatures: the starts its patterns must keep
// outgrow what a body stage may hold. A file alone cannot do that: what a
// stage keeps is set by the gaps of its database.
#pragma once

#include <random>
#include <string>

#include "internal/base/encoding.h"

namespace clamav::testing {

struct wideGaps {
  std::string ldb;
  std::string data;
};
// 32 logical signatures "ab", a gap of a million bytes or one more, then a
// tail of their own; 2.2 MB of random "abcd" text, where "ab" begins at
// irregular places, with every tail in the middle and at the end, which no
// "ab" completes.
inline wideGaps wideGapFlood() {
  wideGaps flood;
  std::mt19937 rng(11);
  const std::string letters = "abcd";
  flood.data.resize(2200000);
  for (char& c : flood.data) c = letters[rng() % letters.size()];
  for (int i = 0; i < 32; ++i) {
    const std::string tail{'z', static_cast<char>('A' + i)};
    flood.ldb += "Wide" + std::to_string(i) + ";Target:0;0;6162{1000000-1000001}" + base::HexEncode(tail) + "\n";
    for (const size_t at : {size_t{1100000} + 3 * i, size_t{2199000} + 3 * i}) {
      flood.data.replace(at, 2, tail);
      // The two places where an "ab" would complete it hold none.
      flood.data[at - 1000003] = flood.data[at - 1000002] = 'c';
    }
  }
  return flood;
}

}  // namespace clamav::testing
