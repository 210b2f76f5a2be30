// The feature vectors the tree models read: named 64-bit values, appended in
// a fixed order, and the readers that turn facts into plain numbers.
// Everything here is a pure function of its inputs; any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/engine/facts_value.h"

namespace engine {

// Two parallel lists built by appending only; values[i] belongs to names[i].
// Unnamed, only the values are kept (what a model scores), and the names
// are neither kept nor spelled.
struct mlVector {
  std::vector<std::string> names;
  std::vector<double> values;
  bool named = true;

  // NaN and infinities are stored as 0.
  void add(std::string name, double value);
  void flag(std::string name, bool on);
  // n presence buckets prefix_0 … prefix_{n-1}: each item, trimmed of white
  // space and lowered per code point (an ill-formed byte as U+FFFD), sets
  // bucket FNV-1a(item) mod n.
  void hashed(std::string_view prefix, uint32_t n, const std::vector<std::string>& items);
};

using mlIdSet = std::unordered_set<std::string_view>;

// The readers live in a namespace of their own: the names are short and
// would hide base::json::field in the engine's record descriptions.
namespace mlreaders {

// The member key of obj when it is an object; none otherwise, also when obj is none.
const Fact* getObj(const Fact* obj, std::string_view key);
// A number as itself, a boolean as 1 or 0, anything else 0.
double num(const Fact* value);
// The value's items when it is a list, else none.
const FactList& list(const Fact* value);
// The text items of a list, in order.
std::vector<std::string> stringsOf(const FactList& items);
// For each object item, its member key when that member is a text.
std::vector<std::string> field(const FactList& items, std::string_view key);
std::vector<std::string> field(const std::vector<const Fact*>& items, std::string_view key);
// The object items whose "id" is a text in ids, in order; they point into items.
std::vector<const Fact*> mlKnown(const FactList& items, const mlIdSet& ids);
// log2(x + 1) for x > 0, else 0.
double log2p(double x);
// 32-bit FNV-1a.
uint32_t fnv1a(std::string_view bytes);

}  // namespace mlreaders

}  // namespace engine
