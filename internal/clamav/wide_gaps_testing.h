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
// 16 logical signatures, each two letters of "abcd" of its own, a gap of two
// million bytes or one more, then a tail of its own; 4.4 MB of random
// "abcd" text, where every pair of letters begins at irregular places, with
// every tail in the middle and at the end, which no pair completes.
inline wideGaps wideGapFlood() {
  wideGaps flood;
  std::mt19937 rng(11);
  const std::string letters = "abcd";
  flood.data.resize(4400000);
  for (char& c : flood.data) c = letters[rng() % letters.size()];
  for (int i = 0; i < 16; ++i) {
    const std::string first{letters[i / 4], letters[i % 4]}, tail{'z', static_cast<char>('A' + i)};
    flood.ldb += "Wide" + std::to_string(i) + ";Target:0;0;" + base::HexEncode(first) + "{2000000-2000001}" +
                 base::HexEncode(tail) + "\n";
    for (const size_t at : {size_t{2200000} + 3 * i, size_t{4399000} + 3 * i}) {
      flood.data.replace(at, 2, tail);
      // The two places where a pair would complete it hold none.
      flood.data[at - 2000003] = flood.data[at - 2000002] = 'z';
    }
  }
  return flood;
}

}  // namespace clamav::testing
