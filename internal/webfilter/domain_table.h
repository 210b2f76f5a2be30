// The compact set of normalised domain names behind a rule set: every name
// lies in one byte arena addressed by 32-bit offsets, and an open-addressing
// index of 32-bit slots (load at most one half) finds them through a 64-bit
// hash keyed by a seed that each table draws at random. Entries are never
// removed and keep the number they got when first inserted.
//
// Threads: a table being filled belongs to one task; a finished table is
// read by any number of tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webfilter {

// Appends the normalised form of name to dst and answers true; on refusal dst
// keeps its former length and the answer is false. One trailing dot and one
// leading "*." go, letters are lowered, and only letters, digits, "-", "_"
// and inner dots pass; a single label, an all-digit last label, a label of
// 64 bytes or more, a name over 253 bytes and the localdomain loopback names
// are refused.
bool normalizeDomain(std::string& dst, std::string_view name);

// The append-only byte store of a table. It grows through realloc, which
// moves large blocks by remapping pages instead of copying them; a table of
// a million names would otherwise spend much of its build copying.
class byteArena {
 public:
  byteArena() = default;
  byteArena(byteArena&& other) noexcept { swap(other); }
  byteArena& operator=(byteArena&& other) noexcept {
    byteArena(std::move(other)).swap(*this);
    return *this;
  }
  ~byteArena() { std::free(data_); }

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  void append(std::string_view bytes);
  // Releases the spare capacity.
  void shrink();

 private:
  void swap(byteArena& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(cap_, other.cap_);
  }
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

class domainTable {
 public:
  static constexpr uint64_t kMaxArenaBytes = 0xFFFFFFFFull;

  // An empty table with its own random seed and 1,024 slots; arenaLimit
  // lowers the arena's 2^32 - 1 byte bound (tests).
  explicit domainTable(uint64_t arenaLimit = kMaxArenaBytes);

  size_t len() const { return offs_.size() - 1; }
  std::string_view name(uint32_t i) const {
    return {arena_.data() + offs_[i], static_cast<size_t>(offs_[i + 1] - offs_[i])};
  }
  // Memory held: arena capacity plus 4 bytes per unit of capacity of the
  // offsets and slots.
  size_t bytes() const { return arena_.capacity() + 4 * (offs_.capacity() + slots_.capacity()); }
  size_t slotCount() const { return slots_.size(); }
  // Releases the spare capacity of the arena and the offsets.
  void compact();

  // The entry number of key, or -1.
  int64_t find(std::string_view key) const;

  struct Inserted {
    uint32_t entry = 0;
    bool added = false;
    bool refused = false;  // the arena would pass its bound; nothing changed
  };
  Inserted insert(std::string_view key);

  // Visits every suffix of name that starts at its first byte or after a
  // ".", longest first, which is an entry: visit(entry, suffix) returns
  // false to stop.
  template <class Visit>
  void matchSuffix(std::string_view name, Visit&& visit) const {
    if (len() == 0) return;
    size_t start = 0;
    for (;;) {
      std::string_view suffix = name.substr(start);
      if (int64_t entry = find(suffix); entry >= 0) {
        if (!visit(static_cast<uint32_t>(entry), suffix)) return;
      }
      size_t dot = suffix.find('.');
      if (dot == std::string_view::npos) return;
      start += dot + 1;
    }
  }

 private:
  uint64_t hash(std::string_view key) const;
  void grow();
  void place(uint32_t entry);

  uint64_t seed_;
  uint64_t arenaLimit_;
  byteArena arena_;
  std::vector<uint32_t> offs_;
  std::vector<uint32_t> slots_;
};

}  // namespace webfilter
