// Tar archives (v7, ustar, GNU long names, pax paths): the regular files are
// listed for the member walk. Damage ends the walk with one warning and keeps
// the entries found before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/facts_value.h"
#include "internal/engine/scan_context.h"

namespace engine {

struct tarEntry {
  std::string name;
  int64_t size = 0;
  int64_t data = 0;  // offset of the first content byte; data + size never passes the archive's end
};

struct tarInfo {
  std::vector<tarEntry> entries;  // archive order, at most 16,384
};

struct tarParse {
  Fact group;  // the "tar" facts group
  tarInfo info;
};

// Raises only deadlineExceeded.
tarParse parseTar(const scanCtx& ctx, std::string_view bytes);

// The bytes up to the first zero byte (all of them without one), as UTF-8.
std::string tarCString(std::string_view bytes);
// The entry name of a header: the ustar prefix, "/" and the name when there is a prefix.
std::string tarHeaderName(std::string_view header);
// The path record of a pax extended header.
std::optional<std::string> paxPath(std::string_view bytes);

}  // namespace engine
