// External targets in OOXML relationship parts. Positions and lengths count
// UTF-16 code units, as the document's own tools count them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace engine {

// Texts in order of first appearance, each once. The lists run across every
// relationship part of an archive, so a hostile one can hold millions of
// targets: the membership test must not scan the list.
class distinctTexts {
 public:
  void add(std::string value);
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
  std::unordered_set<std::string> seen_;
};

// Adds to external the targets of relationships marked TargetMode="External",
// and to templates those whose type names a template.
void scanRelationships(std::string_view text, distinctTexts& external, distinctTexts& templates);

// The first non-empty value of at most 1,024 units that follows a match of
// name\s*=\s*" (name matched without regard to ASCII case) in window.
std::optional<std::u16string> quotedAttr(std::u16string_view name, std::u16string_view window);

}  // namespace engine
