// External targets in OOXML relationship parts. Positions and lengths count
// UTF-16 code units, as the document's own tools count them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// Appends to external the distinct targets of relationships marked
// TargetMode="External", and to templates those whose type names a template.
void scanRelationships(std::string_view text, std::vector<std::string>& external, std::vector<std::string>& templates);

// The first non-empty value of at most 1,024 units that follows a match of
// name\s*=\s*" (name matched without regard to ASCII case) in window.
std::optional<std::u16string> quotedAttr(std::u16string_view name, std::u16string_view window);

}  // namespace engine
