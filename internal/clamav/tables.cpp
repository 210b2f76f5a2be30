/*
 * Stores signature names and digest records in flat arrays and finds them again by index or by
 * bisection. A hash table is filled with add and then sorted; find and hasSize give right answers
 * only after that, because both bisect on the order that sort sets up. A digest record holds a
 * name index of the kind that names::add returns and names::get turns back into text.
 */
#include "internal/clamav/tables.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace clamav {

uint32_t names::add(std::string_view name) {
  // The leading 0 gives each name both a start and an end. Adding "A", "" and "Sig.B" leaves 0, 1,
  // 1, 6, and the last call returns 4 - 2 = 2.
  if (offsets.empty()) offsets.push_back(0);
  arena.append(std::span<const char>(name.data(), name.size()));
  offsets.push_back(static_cast<uint32_t>(arena.size()));
  return static_cast<uint32_t>(offsets.size() - 2);
}

std::string_view names::get(uint32_t i) const {
  if (i >= Len()) return {};
  uint32_t from = offsets[i], to = offsets[i + 1];
  // Offsets that run backwards or past the arena give an empty name, not a read outside it.
  if (from > to || to > arena.size()) return {};
  return arena.str().substr(from, to - from);
}

namespace {

inline uint32_t readU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void appendU32(table<char>& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b);
}

// Orders a record against (size, digest); digests compare as unsigned bytes.
inline int compareRecord(const char* rec, uint32_t width, uint32_t size, std::string_view digest) {
  uint32_t recSize = readU32(rec);
  if (recSize != size) return recSize < size ? -1 : 1;
  return std::memcmp(rec + 8, digest.data(), width);
}

}  // namespace

void hashTable::add(uint32_t size, uint32_t name, std::string_view digest) {
  appendU32(data, size);
  appendU32(data, name);
  // The digest needs at least width bytes: a record is found by multiplying its index by the
  // stride, so a short one would shift those after it.
  digest = digest.substr(0, width);
  data.append(std::span<const char>(digest.data(), digest.size()));
}

void hashTable::sort() {
  size_t n = Len(), s = stride();
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  const char* base = data.data();
  // Each record's size and first four digest bytes as one number, which
  // orders records as (size, digest) does, up to ties that the rest of the
  // digest breaks: most comparisons then read no record.
  std::vector<uint64_t> prefix(n);
  for (size_t i = 0; i < n; ++i) {
    const auto* digest = reinterpret_cast<const uint8_t*>(base + i * s + 8);
    uint32_t head = 0;
    // The first digest byte goes into the highest bits, so comparing numbers agrees with memcmp.
    // Size 100 and digest bytes 61 62 63 64 give 0x0000006461626364.
    for (uint32_t k = 0; k < 4 && k < width; ++k) head |= static_cast<uint32_t>(digest[k]) << (24 - 8 * k);
    prefix[i] = static_cast<uint64_t>(readU32(base + i * s)) << 32 | head;
  }
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (prefix[a] != prefix[b]) return prefix[a] < prefix[b];
    return std::memcmp(base + a * s + 8, base + b * s + 8, width) < 0;
  });
  std::vector<char> sorted;
  sorted.reserve(data.size());
  // base points into data, so all records are copied out before data is replaced.
  for (uint32_t i : order) sorted.insert(sorted.end(), base + i * s, base + (i + 1) * s);
  data.assign(std::move(sorted));
}

bool hashTable::findExact(uint32_t size, std::string_view digest, uint32_t& name) const {
  size_t lo = 0, hi = Len(), s = stride();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (compareRecord(data.data() + mid * s, width, size, digest) < 0) lo = mid + 1;
    else hi = mid;
  }
  // lo is the first record not below the wanted one; it may lie past the end or be a different
  // record.
  if (lo == Len() || compareRecord(data.data() + lo * s, width, size, digest) != 0) return false;
  name = readU32(data.data() + lo * s + 4);
  return true;
}

bool hashTable::find(uint32_t size, std::string_view digest, uint32_t& name) const {
  // compareRecord reads width bytes of the digest, so any other length has to stop here.
  if (digest.size() != width || width == 0) return false;
  if (findExact(size, digest, name)) return true;
  return size != kAnySize && findExact(kAnySize, digest, name);
}

bool hashTable::hasSize(uint32_t size) const {
  size_t s = stride();
  auto has = [&](uint32_t wanted) {
    size_t lo = 0, hi = Len();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (readU32(data.data() + mid * s) < wanted) lo = mid + 1;
      else hi = mid;
    }
    return lo < Len() && readU32(data.data() + lo * s) == wanted;
  };
  // Any-size records carry the highest size value and sort to the end, where the same bisection
  // finds them.
  return Len() > 0 && (has(size) || has(kAnySize));
}

}  // namespace clamav
