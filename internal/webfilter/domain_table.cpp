#include "internal/webfilter/domain_table.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace webfilter {
namespace {

constexpr size_t kInitialSlots = 1024;
constexpr size_t kMaxName = 253;
constexpr size_t kMaxLabel = 63;

uint64_t randomSeed() {
  uint64_t seed = 0;
  while (seed == 0) {
    if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed = 0;
  }
  return seed;
}

__extension__ typedef unsigned __int128 uint128;

// 64x64 -> 128-bit multiply folded to 64 bits, the mixing step of the hash.
uint64_t mix(uint64_t a, uint64_t b) {
  uint128 r = static_cast<uint128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint64_t loadTail(const char* p, size_t n) {  // 0 < n < 8
  uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

}  // namespace

bool normalizeDomain(std::string& dst, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.size() > 2 && name.starts_with("*.")) name.remove_prefix(2);
  if (name.empty() || name.size() > kMaxName) return false;
  const size_t base = dst.size();
  auto refuse = [&] {
    dst.resize(base);
    return false;
  };
  size_t labelLen = 0;
  bool numeric = true;
  bool dotted = false;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
      numeric = false;
    } else if ((c >= 'a' && c <= 'z') || c == '-' || c == '_') {
      numeric = false;
    } else if (c == '.') {
      if (labelLen == 0) return refuse();
      dst.push_back('.');
      dotted = true;
      labelLen = 0;
      numeric = true;
      continue;
    } else if (c < '0' || c > '9') {
      return refuse();
    }
    if (++labelLen > kMaxLabel) return refuse();
    dst.push_back(c);
  }
  std::string_view out(dst.data() + base, dst.size() - base);
  if (labelLen == 0 || !dotted || numeric || out == "localhost.localdomain" || out == "local.localdomain") {
    return refuse();
  }
  return true;
}

domainTable::domainTable(uint64_t arenaLimit)
    : seed_(randomSeed()), arenaLimit_(arenaLimit), offs_{0}, slots_(kInitialSlots, 0) {}

uint64_t domainTable::hash(std::string_view key) const {
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = seed_ ^ mix(n ^ 0xa0761d6478bd642full, seed_ ^ 0xe7037ed1a0b428dbull);
  while (n >= 8) {
    h = mix(h ^ load64(p), 0x8ebc6af09c88c6e3ull);
    p += 8;
    n -= 8;
  }
  if (n > 0) h = mix(h ^ loadTail(p, n), 0x589965cc75374cc3ull);
  return mix(h, 0x1d8e4e27c47d124full ^ seed_);
}

int64_t domainTable::find(std::string_view key) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
    uint32_t slot = slots_[i];
    if (slot == 0) return -1;
    if (name(slot - 1) == key) return slot - 1;
  }
}

domainTable::Inserted domainTable::insert(std::string_view key) {
  if (slots_.size() < 2 * (len() + 1)) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = hash(key) & mask;
  for (;; i = (i + 1) & mask) {
    uint32_t slot = slots_[i];
    if (slot == 0) break;
    if (name(slot - 1) == key) return {.entry = slot - 1};
  }
  if (arena_.size() + key.size() > arenaLimit_) return {.refused = true};
  arena_.append(key);
  offs_.push_back(static_cast<uint32_t>(arena_.size()));
  const auto entry = static_cast<uint32_t>(len() - 1);
  slots_[i] = entry + 1;
  return {.entry = entry, .added = true};
}

void domainTable::grow() {
  slots_.assign(slots_.size() * 2, 0);
  for (uint32_t entry = 0; entry < len(); ++entry) place(entry);
}

void domainTable::place(uint32_t entry) {
  const size_t mask = slots_.size() - 1;
  size_t i = hash(name(entry)) & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = entry + 1;
}

void byteArena::append(std::string_view bytes) {
  if (size_ + bytes.size() > cap_) {
    const size_t cap = std::max({cap_ * 2, size_ + bytes.size(), size_t{4096}});
    auto* grown = static_cast<char*>(std::realloc(data_, cap));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    cap_ = cap;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void byteArena::shrink() {
  if (size_ == cap_) return;
  if (size_ == 0) {
    std::free(data_);
    data_ = nullptr;
    cap_ = 0;
    return;
  }
  if (auto* exact = static_cast<char*>(std::realloc(data_, size_))) {
    data_ = exact;
    cap_ = size_;
  }
}

void domainTable::compact() {
  arena_.shrink();
  offs_.shrink_to_fit();
}

}  // namespace webfilter
