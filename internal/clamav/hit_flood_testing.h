// A file that outgrows what a body stage may hold, for the tests of every
// package that scans with ClamAV signatures.
#pragma once

#include <random>
#include <string>

#include "internal/base/encoding.h"

namespace clamav::testing {

// A logical database and a text that verifies its sub-signatures (every
// pair of distinct letters of "abcd") at nearly every position, at no fixed
// stride, while no signature holds: from a few megabytes on, the positions
// outgrow what a body stage may hold.
struct hitFlood {
  std::string ldb;
  std::string data;
};
inline hitFlood floodOfHits(size_t bytes) {
  hitFlood flood;
  const std::string letters = "abcd";
  int n = 0;
  for (char x : letters) {
    for (char y : letters) {
      if (x == y) continue;
      flood.ldb += "Flood" + std::to_string(n++) + ";Target:0;0&1;" + base::HexEncode(std::string{x, y}) + ";797a\n";
    }
  }
  std::mt19937 rng(11);
  flood.data.resize(bytes);
  for (char& c : flood.data) c = letters[rng() % letters.size()];
  return flood;
}

}  // namespace clamav::testing
