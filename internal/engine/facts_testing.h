// Test helpers for reading parser groups and facts documents.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/facts_value.h"
#include "internal/engine/parse_error.h"

namespace engine::testing {

// The member at a dotted path ("counts.JavaScript"); throws when it is missing.
inline const Fact& member(const Fact& group, std::string_view path) {
  const Fact* f = &group;
  std::string_view rest = path;
  while (f != nullptr) {
    size_t dot = rest.find('.');
    f = f->get(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (f == nullptr) throw std::runtime_error("no member " + std::string(path));
  return *f;
}

// The texts of a list.
inline std::vector<std::string> texts(const Fact& list) {
  std::vector<std::string> out;
  for (const Fact& f : list.asList()) out.push_back(f.asString());
  return out;
}

// The texts of a list member.
inline std::vector<std::string> texts(const Fact& group, std::string_view path) {
  std::vector<std::string> out;
  for (const Fact& f : member(group, path).asList()) out.push_back(f.asString());
  return out;
}

// An object's keys in order, separated by blanks.
inline std::string keysOf(const Fact& f) {
  std::string keys;
  for (const auto& [k, v] : f.asObject()) keys += (keys.empty() ? "" : " ") + k;
  return keys;
}

// The text of the parseError that parse raises, or "" when it raises none.
template <class F>
std::string failureText(F&& parse) {
  try {
    parse();
  } catch (const parseError& e) {
    return e.msg();
  }
  return "";
}

}  // namespace engine::testing
