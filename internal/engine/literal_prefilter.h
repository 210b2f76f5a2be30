// The literal prefilter: a table of the required literals of every built-in
// pattern and one Aho-Corasick automaton over them, which marks in a single
// pass over a text which literals occur (ASCII letters without regard to case).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine {

// Trie states are numbered in 16 bits.
inline constexpr size_t kMaxAutomatonStates = 65536;

// The transitions of next in a cache-friendly shape for the scan loop. Bytes
// that occur in no literal lead every state back to the start, so they share
// one column and the table shrinks from 256 columns to a few dozen (ASCII fold
// included, so A-Z share the columns of a-z). Rows are numbered breadth-first:
// the shallow states that ordinary text keeps visiting sit together at the
// start. Row 0 is the start state. The rows of states that recognise literals
// come after all others (row 0 aside), so that a scan tells them apart by
// their number.
struct compactTable {
  std::array<uint8_t, 256> column{};
  unsigned columnBits = 0;  // a row holds 1 << columnBits entries
  // rows[row << columnBits | column[b]]: the row after byte b.
  std::vector<uint16_t> rows;
  // The automaton state of each row, and the rows whose states recognise literals.
  std::vector<uint16_t> stateOfRow;
  std::vector<uint16_t> outRows;
  // No row below it recognises literals: the first of outRows, or 0 when the
  // start state recognises one (the empty literal).
  uint16_t firstOutRow = 0;
  // The literals recognised on reaching each row from firstOutRow on,
  // flattened: row r owns outList[outStart[r - firstOutRow], outStart[r - firstOutRow + 1]).
  std::vector<uint32_t> outStart;
  std::vector<int32_t> outList;
  std::span<const int32_t> outsOfRow(size_t row) const {
    const size_t k = row - firstOutRow;
    return std::span<const int32_t>(outList).subspan(outStart[k], outStart[k + 1] - outStart[k]);
  }
};

struct automaton {
  // next[state * 256 + byte]: the state after byte, from state 0 at the start.
  std::vector<uint16_t> next;
  // The literal positions recognised on reaching each state, flattened:
  // state s owns outList[outStart[s], outStart[s + 1]).
  std::vector<uint32_t> outStart;
  std::vector<int32_t> outList;
  // Derived for the scan loop: the compact copy of next, and the longest
  // literal's length.
  compactTable compact;
  size_t longest = 0;

  size_t states() const { return outStart.empty() ? 0 : outStart.size() - 1; }
  std::span<const int32_t> outs(size_t state) const;
};

// The automaton over literals, in table order. Throws std::length_error when
// the trie needs more than kMaxAutomatonStates states.
automaton buildAutomaton(const std::vector<std::string>& literals);

// Sets present[j] for every literal j that occurs in text (present must hold
// one flag per literal). Bytes A-Z count as a-z.
void markLiterals(const automaton& a, std::string_view text, std::vector<uint8_t>& present);

// Every occurrence of every literal: literal j ends (one past its last byte)
// at each of ends[start[j], start[j + 1]), in ascending order.
struct literalPositions {
  std::vector<uint32_t> start;
  std::vector<uint32_t> ends;

  bool empty() const { return start.empty(); }
  std::span<const uint32_t> of(size_t literal) const {
    return std::span<const uint32_t>(ends).subspan(start[literal], start[literal + 1] - start[literal]);
  }
};

// markLiterals that also lists the occurrences. A text of 4 GiB or more gets
// no positions (out stays empty).
void locateLiterals(const automaton& a, std::string_view text, std::vector<uint8_t>& present, literalPositions& out);

// The literal table and its automaton. Literals are added at start-up only;
// the automaton is built once, on first use, over all of them.
class literalPrefilter {
 public:
  // The literal's position, a new one when it was not in the table yet.
  int32_t add(std::string_view literal);
  size_t size() const { return literals_.size(); }
  const std::vector<std::string>& literals() const { return literals_; }
  // Builds the automaton on the first call; concurrent first calls wait for it.
  const automaton& built();

 private:
  std::vector<std::string> literals_;
  std::unordered_map<std::string, int32_t> index_;
  std::once_flag once_;
  automaton automaton_;
};

}  // namespace engine
