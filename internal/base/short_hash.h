// A seeded hash for short keys (names, identifiers) in hash tables that
// hostile input fills: a random seed keeps crafted keys from choosing
// collisions (base::RandomSeed gives one). Not a cryptographic hash. Pure
// functions, any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

// The key's hash under seed, of the multiply-and-fold kind: a few
// multiplications for a key of up to 16 bytes.
uint64_t ShortHash(std::string_view key, uint64_t seed);

}  // namespace base
