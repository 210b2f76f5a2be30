#include "internal/engine/literal_prefilter.h"

#include <array>
#include <deque>
#include <map>
#include <stdexcept>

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
  std::deque<uint32_t> queue{0};
  while (!queue.empty()) {
    uint32_t u = queue.front();
    queue.pop_front();
    if (u != 0) {
      const auto& inherited = nodes[nodes[u].fail].out;
      nodes[u].out.insert(nodes[u].out.end(), inherited.begin(), inherited.end());
    }
    for (int b = 0; b < 256; ++b) {
      auto it = nodes[u].kids.find(static_cast<uint8_t>(b));
      size_t at = static_cast<size_t>(u) * 256 + static_cast<size_t>(b);
      if (it != nodes[u].kids.end()) {
        uint32_t v = it->second;
        if (u != 0) nodes[v].fail = a.next[static_cast<size_t>(nodes[u].fail) * 256 + static_cast<size_t>(b)];
        a.next[at] = static_cast<uint16_t>(v);
        queue.push_back(v);
      } else if (u != 0) {
        a.next[at] = a.next[static_cast<size_t>(nodes[u].fail) * 256 + static_cast<size_t>(b)];
      }
    }
  }
  a.outStart.reserve(nodes.size() + 1);
  for (const trieNode& n : nodes) {
    a.outStart.push_back(static_cast<uint32_t>(a.outList.size()));
    a.outList.insert(a.outList.end(), n.out.begin(), n.out.end());
  }
  a.outStart.push_back(static_cast<uint32_t>(a.outList.size()));
  for (const trieNode& n : nodes) a.hasOut.push_back(!n.out.empty());
  for (const std::string& lit : literals) a.longest = std::max(a.longest, lit.size());
  return a;
}

namespace {

// One pass of the automaton over bytes [from, to), recording what it recognises.
struct stream {
  const unsigned char* at;
  const unsigned char* end;
  size_t state = 0;
};

void record(const automaton& a, size_t state, std::vector<uint8_t>& present) {
  for (uint32_t k = a.outStart[state]; k < a.outStart[state + 1]; ++k) present[static_cast<size_t>(a.outList[k])] = 1;
}

void runOne(const automaton& a, stream& s, std::vector<uint8_t>& present) {
  const uint16_t* next = a.next.data();
  const uint8_t* hasOut = a.hasOut.data();
  for (; s.at < s.end; ++s.at) {
    s.state = next[s.state * 256 + kAsciiFold[*s.at]];
    if (hasOut[s.state]) [[unlikely]]
      record(a, s.state, present);
  }
}

}  // namespace

void markLiterals(const automaton& a, std::string_view text, std::vector<uint8_t>& present) {
  if (a.outList.empty()) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  constexpr size_t kStreams = 4;
  const size_t overlap = a.longest > 0 ? a.longest - 1 : 0;
  const size_t quarter = text.size() / kStreams;
  if (quarter < 4 * overlap + 256) {
    stream whole{bytes, bytes + text.size()};
    runOne(a, whole, present);
    return;
  }
  // Four independent walks over four parts of the text run interleaved, so the
  // table look-ups of one do not wait for those of another. Each part after
  // the first starts overlap bytes early, so a literal that straddles a
  // boundary is still seen whole by the walk of the part where it ends.
  std::array<stream, kStreams> s;
  for (size_t k = 0; k < kStreams; ++k) {
    size_t from = k == 0 ? 0 : k * quarter - overlap;
    size_t to = k + 1 == kStreams ? text.size() : (k + 1) * quarter;
    s[k] = stream{bytes + from, bytes + to};
  }
  const uint16_t* next = a.next.data();
  const uint8_t* hasOut = a.hasOut.data();
  size_t common = quarter;  // every walk has at least this many bytes
  size_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (size_t i = 0; i < common; ++i) {
    s0 = next[s0 * 256 + kAsciiFold[s[0].at[i]]];
    s1 = next[s1 * 256 + kAsciiFold[s[1].at[i]]];
    s2 = next[s2 * 256 + kAsciiFold[s[2].at[i]]];
    s3 = next[s3 * 256 + kAsciiFold[s[3].at[i]]];
    if ((hasOut[s0] | hasOut[s1] | hasOut[s2] | hasOut[s3])) [[unlikely]] {
      record(a, s0, present);
      record(a, s1, present);
      record(a, s2, present);
      record(a, s3, present);
    }
  }
  const size_t states[kStreams] = {s0, s1, s2, s3};
  for (size_t k = 0; k < kStreams; ++k) {
    s[k].at += common;
    s[k].state = states[k];
    runOne(a, s[k], present);
  }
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
