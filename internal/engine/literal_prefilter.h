// The literal prefilter: a table of the required literals of every built-in
// pattern and one Aho-Corasick automaton over them, which marks in a single
// pass over a text which literals occur (ASCII letters without regard to case).
#pragma once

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

struct automaton {
  // next[state * 256 + byte]: the state after byte, from state 0 at the start.
  std::vector<uint16_t> next;
  // The literal positions recognised on reaching each state, flattened:
  // state s owns outList[outStart[s], outStart[s + 1]).
  std::vector<uint32_t> outStart;
  std::vector<int32_t> outList;
  // Derived for the scan loop: whether a state recognises anything, and the
  // longest literal's length.
  std::vector<uint8_t> hasOut;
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
