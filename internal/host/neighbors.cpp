/*
 * Reads address-table text line by line into neighbours keyed by hardware address. Each line is
 * tried as a Linux neighbour entry first and as arp output second, and lines that fit neither,
 * such as headings, are skipped. The address is normalised before the lookup, so different
 * spellings of it meet in one record.
 */
#include "internal/host/neighbors.h"

#include <re2/re2.h>

#include <map>
#include <string>

#include "internal/base/strings.h"
#include "internal/host/command.h"
#include "internal/host/text.h"

namespace host {
namespace {

const RE2& neighbourLinePattern() {
  static const RE2 pattern(R"(^(\S+)\s+dev\s+\S+\s+lladdr\s+([0-9a-fA-F:]{17})\s+(\S+))");
  return pattern;
}

const RE2& arpLinePattern() {
  // Six groups of digits are required, so "(incomplete)" in place of an address does not match.
  static const RE2 pattern(R"(\(?(\d+\.\d+\.\d+\.\d+)\)?\s+(?:at\s+)?([0-9a-fA-F]{1,2}(?:[:-][0-9a-fA-F]{1,2}){5}))");
  return pattern;
}

// arp prints "0:11:22:33:44:5" on macOS and dashes on Windows; the console
// wants one spelling so that the same device is one neighbour.
std::string normalizeMAC(std::string_view mac) {
  std::string out;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ':';
    // Pads a single digit, so "0:11:22:33:44:5" becomes "00:11:22:33:44:05".
    if (piece.size() == 1) out += '0';
    out += piece;
    piece.clear();
  };
  for (char c : mac) {
    if (c == ':' || c == '-') {
      flush();
    } else {
      piece += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  flush();
  return out;
}

}  // namespace

std::vector<protocol::Neighbor> Neighbors() { return ParseNeighbors(output("arp", {"-an"})); }

std::vector<protocol::Neighbor> ParseNeighbors(std::string_view text) {
  std::vector<protocol::Neighbor> neighbors;
  std::map<std::string, size_t> byMAC;  // index into neighbors
  for (std::string_view rawLine : splitLines(text)) {
    std::string line = base::TrimSpace(rawLine);
    std::string ip, mac, state;
    if (RE2::PartialMatch(line, neighbourLinePattern(), &ip, &mac, &state)) {
      if (state == "FAILED" || state == "INCOMPLETE") continue;
    } else if (!RE2::PartialMatch(line, arpLinePattern(), &ip, &mac)) {
      continue;
    }
    mac = normalizeMAC(mac);
    // try_emplace leaves an existing entry alone, so slot then still gives the index of the first
    // record with this address.
    auto [slot, added] = byMAC.try_emplace(mac, neighbors.size());
    if (added) {
      neighbors.push_back({.IP = ip, .MAC = mac});
    } else {
      neighbors[slot->second].IP = ip;
    }
  }
  return neighbors;
}

}  // namespace host
