// The facts schema: the one list of every path the facts document may hold.
// Rules are checked against it when they load, so a rule naming a fact that
// no parser produces is set aside instead of silently never matching.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The schema text: a line feed, then one line per group ("group: key key ..."),
// each ending in a line feed. A group is a top-level key ("pe"), a dotted
// path to an object ("pe.overlay") or to the elements of a list
// ("pe.sections[]").
std::string_view factsSchemaText();

struct schemaGroup {
  std::string name;               // "pe.sections[]"
  std::vector<std::string> keys;  // in the order of the line
};

// The groups of the schema text, in its order.
const std::vector<schemaGroup>& factsSchema();

// Every path a rule may name: each group, and each group + "." + one of its keys.
const std::set<std::string, std::less<>>& factPaths();
bool isFactPath(std::string_view path);

}  // namespace engine
