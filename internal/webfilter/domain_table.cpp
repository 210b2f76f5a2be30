/*
 * Normalises domain names and stores distinct keys in a hash index with linear probing. An insert
 * probes for the key, appends its bytes to the arena, records where they end, and writes the entry
 * number plus one into the free slot, so that zero can mean empty. Lookups follow the same probe
 * path, and growth rebuilds the slots from the stored names. The table compares bytes as given, so
 * callers must normalise names before they insert or look them up.
 */
#include "internal/webfilter/domain_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "internal/base/random.h"
#include "internal/base/short_hash.h"

namespace webfilter {
namespace {

constexpr size_t kInitialSlots = 1024;
constexpr size_t kMaxName = 253;
constexpr size_t kMaxLabel = 63;

}  // namespace

// "*.Ads.Example.COM." is appended as "ads.example.com".
bool normalizeDomain(std::string& dst, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.size() > 2 && name.starts_with("*.")) name.remove_prefix(2);
  if (name.empty() || name.size() > kMaxName) return false;
  // dst may already hold text, so a refusal cuts back to this length and not to zero.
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
    : seed_(base::RandomSeed()), arenaLimit_(arenaLimit), offs_{0}, slots_(kInitialSlots, 0) {}

uint64_t domainTable::hash(std::string_view key) const { return base::ShortHash(key, seed_); }

// The mask works because the slot count is a power of two. The loop ends because at least half of
// the slots are empty.
int64_t domainTable::find(std::string_view key) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
    uint32_t slot = slots_[i];
    if (slot == 0) return -1;
    if (name(slot - 1) == key) return slot - 1;
  }
}

domainTable::Inserted domainTable::insert(std::string_view key) {
  // Growing must come before probing, since it moves entries and would make i stale. With 1,024
  // slots, 512 names fit and the next insert doubles them.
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

// Stored names are distinct, so the first free slot will do and no comparison is needed.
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
    // A failed realloc leaves the old block valid and still owned.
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
  // If this fails, the larger block simply stays in use.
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
