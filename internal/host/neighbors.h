// The neighbours in the computer's address-resolution table.
#pragma once

#include <string_view>
#include <vector>

#include "internal/protocol/records.h"

namespace host {

// The neighbours that "arp -an" lists; none when it fails.
std::vector<protocol::Neighbor> Neighbors();

// Neighbours from macOS or Windows arp output or Linux neighbour-table lines,
// one per hardware address (the last line wins), hardware addresses written
// as six lower-case two-digit pairs joined by ":". Failed and incomplete
// Linux entries are left out.
std::vector<protocol::Neighbor> ParseNeighbors(std::string_view text);

}  // namespace host
