// The App Control base policy (SiPolicy XML) that denies the listed files by
// their Authenticode hashes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/appcontrol/state.h"

namespace appcontrol {

// The whole document, every line ending in a line feed. Each entry gives two
// deny rules (SHA1, then SHA256) named by its index. An audit policy adds the
// "Enabled:Audit Mode" option; version becomes VersionEx "10.0.<high>.<low>"
// of its 16-bit halves.
std::string PolicyXML(std::span<const Entry> entries, bool audit, int64_t version);

}  // namespace appcontrol
