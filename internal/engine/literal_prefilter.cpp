#include "internal/engine/literal_prefilter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <map>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace engine {
namespace {

constexpr std::array<uint8_t, 256> kAsciiFold = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<uint8_t>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  return t;
}();

struct trieNode {
  std::map<uint8_t, uint32_t> kids;
  uint32_t fail = 0;
  std::vector<int32_t> out;
};

}  // namespace

std::span<const int32_t> automaton::outs(size_t state) const {
  return std::span<const int32_t>(outList).subspan(outStart[state], outStart[state + 1] - outStart[state]);
}

namespace {

// The compact copy of a.next, with its rows in the given order of states.
compactTable buildCompact(const automaton& a, const std::vector<std::string>& literals,
                          const std::vector<uint32_t>& order) {
  std::array<bool, 256> used{};
  for (const std::string& lit : literals)
    for (unsigned char b : lit) used[b] = true;
  // One column per byte that occurs in a literal, and one shared by all others.
  std::array<uint8_t, 256> columnOfByte{};
  std::vector<uint8_t> byteOfColumn;
  for (int b = 0; b < 256; ++b)
    if (used[b]) {
      columnOfByte[b] = static_cast<uint8_t>(byteOfColumn.size());
      byteOfColumn.push_back(static_cast<uint8_t>(b));
    }
  const size_t usedColumns = byteOfColumn.size();
  const size_t columns = usedColumns + (usedColumns < 256 ? 1 : 0);

  compactTable t;
  for (int b = 0; b < 256; ++b) {
    uint8_t folded = kAsciiFold[b];
    t.column[b] = static_cast<uint8_t>(used[folded] ? columnOfByte[folded] : usedColumns);
  }
  while ((size_t{1} << t.columnBits) < columns) ++t.columnBits;

  std::vector<uint16_t> rowOfState(order.size());
  for (size_t r = 0; r < order.size(); ++r) rowOfState[order[r]] = static_cast<uint16_t>(r);
  t.rows.assign(order.size() << t.columnBits, 0);  // the shared column leads back to the start
  t.stateOfRow.reserve(order.size());
  for (size_t r = 0; r < order.size(); ++r) {
    size_t state = order[r];
    t.stateOfRow.push_back(static_cast<uint16_t>(state));
    if (a.outStart[state] != a.outStart[state + 1]) {
      if (t.outRows.empty()) t.firstOutRow = static_cast<uint16_t>(r);
      t.outRows.push_back(static_cast<uint16_t>(r));
      t.outStart.push_back(static_cast<uint32_t>(t.outList.size()));
      const std::span<const int32_t> outs = a.outs(state);
      t.outList.insert(t.outList.end(), outs.begin(), outs.end());
    }
    for (size_t c = 0; c < usedColumns; ++c)
      t.rows[r << t.columnBits | c] = rowOfState[a.next[state * 256 + byteOfColumn[c]]];
  }
  t.outStart.push_back(static_cast<uint32_t>(t.outList.size()));
  return t;
}

}  // namespace

automaton buildAutomaton(const std::vector<std::string>& literals) {
  std::vector<trieNode> nodes(1);
  for (size_t j = 0; j < literals.size(); ++j) {
    uint32_t u = 0;
    for (unsigned char b : literals[j]) {
      auto it = nodes[u].kids.find(b);
      if (it != nodes[u].kids.end()) {
        u = it->second;
        continue;
      }
      if (nodes.size() >= kMaxAutomatonStates) throw std::length_error("autómata de literales demasiado grande");
      nodes[u].kids.emplace(b, static_cast<uint32_t>(nodes.size()));
      u = static_cast<uint32_t>(nodes.size());
      nodes.emplace_back();
    }
    nodes[u].out.push_back(static_cast<int32_t>(j));
  }

  automaton a;
  a.next.assign(nodes.size() * 256, 0);
  std::vector<uint32_t> breadthFirst;  // the nodes in the order the queue hands them out
  breadthFirst.reserve(nodes.size());
  std::deque<uint32_t> queue{0};
  while (!queue.empty()) {
    uint32_t u = queue.front();
    queue.pop_front();
    breadthFirst.push_back(u);
    uint16_t* row = a.next.data() + static_cast<size_t>(u) * 256;
    if (u != 0) {
      const auto& inherited = nodes[nodes[u].fail].out;
      nodes[u].out.insert(nodes[u].out.end(), inherited.begin(), inherited.end());
      // The fail state is shallower, so its row is complete: every byte
      // without a child of u goes where it goes from there.
      const uint16_t* failRow = a.next.data() + static_cast<size_t>(nodes[u].fail) * 256;
      std::copy_n(failRow, 256, row);
    }
    for (const auto& [b, v] : nodes[u].kids) {
      // Before the child takes the entry, it holds the fail state's move on b:
      // the child's own fail state.
      if (u != 0) nodes[v].fail = row[b];
      row[b] = static_cast<uint16_t>(v);
      queue.push_back(v);
    }
  }
  a.outStart.reserve(nodes.size() + 1);
  for (const trieNode& n : nodes) {
    a.outStart.push_back(static_cast<uint32_t>(a.outList.size()));
    a.outList.insert(a.outList.end(), n.out.begin(), n.out.end());
  }
  a.outStart.push_back(static_cast<uint32_t>(a.outList.size()));
  // The states that recognise literals last, keeping breadth-first order on
  // either side; the start state stays first.
  std::stable_partition(breadthFirst.begin() + 1, breadthFirst.end(), [&](uint32_t u) { return nodes[u].out.empty(); });
  a.compact = buildCompact(a, literals, breadthFirst);
  for (const std::string& lit : literals) a.longest = std::max(a.longest, lit.size());
  return a;
}

namespace {

// Four walks keep enough look-ups in flight; more only add register pressure.
constexpr size_t kWalks = 4;

// Walks parts of the text side by side, n bytes each, so that the table
// look-ups of one walk do not wait for those of another. Every row reached is
// marked in seen: one store per byte costs less than a branch on whether the
// row recognises a literal, which ordinary text makes hard to predict.
template <size_t K>
void walk(const compactTable& t, std::array<const unsigned char*, K>& at, std::array<uint32_t, K>& row, size_t n,
          uint8_t* seen) {
  const uint16_t* rows = t.rows.data();
  const uint8_t* column = t.column.data();
  const unsigned bits = t.columnBits;
  // Local copies, so that the stores to seen (which may alias anything) do not
  // send them back to memory on every byte.
  std::array<const unsigned char*, K> p = at;
  std::array<uint32_t, K> r = row;
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < K; ++k) {
      r[k] = rows[r[k] << bits | column[p[k][i]]];
      seen[r[k]] = 1;
    }
  for (size_t k = 0; k < K; ++k) at[k] = p[k] + n;
  row = r;
}

// A row that recognises literals, reached at the offset just past a byte.
struct literalHit {
  uint32_t end;
  uint16_t row;
};

// One bit per row of reached[0, 64), set where the row recognises literals
// (firstOutRow or later): one branch per 64 rows, and one step per set bit.
uint64_t outRowBits(const uint16_t* reached, uint16_t firstOutRow) {
  uint64_t bits = 0;
#if defined(__SSE2__)
  // No unsigned 16-bit compare in SSE2: row >= first where first -sat row is 0.
  const __m128i first = _mm_set1_epi16(static_cast<short>(firstOutRow));
  const __m128i zero = _mm_setzero_si128();
  for (size_t i = 0; i < 64; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reached + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reached + i + 8));
    const __m128i ge = _mm_packs_epi16(_mm_cmpeq_epi16(_mm_subs_epu16(first, a), zero),
                                       _mm_cmpeq_epi16(_mm_subs_epu16(first, b), zero));
    bits |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(ge))) << i;
  }
#else
  for (size_t i = 0; i < 64; ++i) bits |= static_cast<uint64_t>(reached[i] >= firstOutRow) << i;
#endif
  return bits;
}

// The rows of one block of one walk that recognise literals, listed in hits
// with the offset past each, when past from.
void listHits(const compactTable& t, const uint16_t* reached, size_t m, size_t offset, size_t from,
              std::vector<literalHit>& hits) {
  for (size_t i = 0; i < m; i += 64) {
    uint64_t bits = outRowBits(reached + i, t.firstOutRow);
    if (m - i < 64) bits &= (uint64_t{1} << (m - i)) - 1;  // rows past m are left from the block before
    for (; bits != 0; bits &= bits - 1) {
      const size_t j = i + static_cast<size_t>(std::countr_zero(bits));
      if (offset + j >= from) hits.push_back({static_cast<uint32_t>(offset + j + 1), reached[j]});
    }
  }
}

// Walks parts of the text side by side like walk, from the offsets in at,
// listing in *hits[k] the rows that recognise literals reached past the byte
// at from[k]; the bytes before it only bring the walk into step. A block is
// walked through the table alone, keeping the rows reached, so that the
// walks' states stay in registers; listHits then looks for the rare rows
// that recognise literals among them.
template <size_t K>
void walkHits(const compactTable& t, const unsigned char* text, std::array<size_t, K>& at,
              std::array<uint32_t, K>& row, size_t n, const std::array<size_t, K>& from,
              const std::array<std::vector<literalHit>*, K>& hits) {
  constexpr size_t kBlock = 256;  // a multiple of outRowBits' 64 rows
  const uint16_t* rows = t.rows.data();
  const uint8_t* column = t.column.data();
  const unsigned bits = t.columnBits;
  std::array<uint32_t, K> r = row;
  std::array<std::array<uint16_t, kBlock>, K> reached{};  // listHits reads whole groups of 64
  for (size_t done = 0; done < n; done += kBlock) {
    const size_t m = std::min(kBlock, n - done);
    std::array<const unsigned char*, K> p;
    for (size_t k = 0; k < K; ++k) p[k] = text + at[k] + done;
    for (size_t i = 0; i < m; ++i)
#pragma GCC unroll 4
      for (size_t k = 0; k < K; ++k) {
        r[k] = rows[r[k] << bits | column[p[k][i]]];
        reached[k][i] = static_cast<uint16_t>(r[k]);
      }
    for (size_t k = 0; k < K; ++k) listHits(t, reached[k].data(), m, at[k] + done, from[k], *hits[k]);
  }
  for (size_t k = 0; k < K; ++k) at[k] += n;
  row = r;
}

}  // namespace

void markLiterals(const automaton& a, std::string_view text, std::vector<uint8_t>& present) {
  if (a.outList.empty()) return;
  const compactTable& t = a.compact;
  std::vector<uint8_t> seen(t.stateOfRow.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t overlap = a.longest > 0 ? a.longest - 1 : 0;
  const size_t part = text.size() / kWalks;
  if (part < 4 * overlap + 256) {
    std::array<const unsigned char*, 1> at{bytes};
    std::array<uint32_t, 1> row{0};
    walk(t, at, row, text.size(), seen.data());
  } else {
    // Each part after the first starts overlap bytes early, so a literal that
    // straddles a boundary is still seen whole by the walk of the part where
    // it ends.
    std::array<const unsigned char*, kWalks> at;
    std::array<const unsigned char*, kWalks> end;
    for (size_t k = 0; k < kWalks; ++k) {
      at[k] = bytes + (k == 0 ? 0 : k * part - overlap);
      end[k] = bytes + (k + 1 == kWalks ? text.size() : (k + 1) * part);
    }
    std::array<uint32_t, kWalks> row{};
    walk(t, at, row, part, seen.data());  // every part holds at least this many bytes
    for (size_t k = 0; k < kWalks; ++k) {
      std::array<const unsigned char*, 1> rest{at[k]};
      std::array<uint32_t, 1> last{row[k]};
      walk(t, rest, last, static_cast<size_t>(end[k] - at[k]), seen.data());
    }
  }
  for (uint16_t r : t.outRows)
    if (seen[r])
      for (int32_t j : t.outsOfRow(r)) present[static_cast<size_t>(j)] = 1;
}

void locateLiterals(const automaton& a, std::string_view text, std::vector<uint8_t>& present, literalPositions& out) {
  if (a.outList.empty()) return;
  if (text.size() >= UINT32_MAX) {
    markLiterals(a, text, present);
    return;
  }
  // The rows that recognise literals, with the offset just past each, in
  // the order of the text: the hits of each part follow those of the one before.
  std::array<std::vector<literalHit>, kWalks> hits;
  const compactTable& t = a.compact;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t overlap = a.longest > 0 ? a.longest - 1 : 0;
  const size_t part = text.size() / kWalks;
  if (part < 4 * overlap + 256) {
    std::array<size_t, 1> at{0};
    std::array<uint32_t, 1> row{0};
    walkHits<1>(t, bytes, at, row, text.size(), {0}, {&hits[0]});
  } else {
    // As in markLiterals, each part after the first starts overlap bytes
    // early; it lists only the hits past its own first byte.
    std::array<size_t, kWalks> at;
    std::array<size_t, kWalks> from;
    std::array<std::vector<literalHit>*, kWalks> lists;
    for (size_t k = 0; k < kWalks; ++k) {
      from[k] = k * part;
      at[k] = k == 0 ? 0 : from[k] - overlap;
      lists[k] = &hits[k];
    }
    std::array<uint32_t, kWalks> row{};
    walkHits(t, bytes, at, row, part, from, lists);
    for (size_t k = 0; k < kWalks; ++k) {
      const size_t end = k + 1 == kWalks ? text.size() : (k + 1) * part;
      std::array<size_t, 1> rest{at[k]};
      std::array<uint32_t, 1> last{row[k]};
      walkHits<1>(t, bytes, rest, last, end - at[k], {from[k]}, {lists[k]});
    }
  }
  out.start.assign(present.size() + 1, 0);
  for (const std::vector<literalHit>& list : hits)
    for (const literalHit& h : list)
      for (int32_t j : t.outsOfRow(h.row)) ++out.start[static_cast<size_t>(j) + 1];
  for (size_t j = 0; j < present.size(); ++j) {
    if (out.start[j + 1] != 0) present[j] = 1;
    out.start[j + 1] += out.start[j];
  }
  out.ends.resize(out.start.back());
  std::vector<uint32_t> next(out.start.begin(), out.start.end() - 1);
  for (const std::vector<literalHit>& list : hits)
    for (const literalHit& h : list)
      for (int32_t j : t.outsOfRow(h.row)) out.ends[next[static_cast<size_t>(j)]++] = h.end;
}

int32_t literalPrefilter::add(std::string_view literal) {
  auto [it, inserted] = index_.try_emplace(std::string(literal), static_cast<int32_t>(literals_.size()));
  if (inserted) literals_.emplace_back(literal);
  return it->second;
}

const automaton& literalPrefilter::built() {
  std::call_once(once_, [this] { automaton_ = buildAutomaton(literals_); });
  return automaton_;
}

}  // namespace engine
