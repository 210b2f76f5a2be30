/*
 * Turns facts into the numeric columns of a feature vector. The readers answer missing or mistyped
 * facts with zero, null or an empty list, so callers can chain them without checks. Their results
 * go to the append methods, which all end in one place that keeps values finite. Column order is
 * call order.
 */
#include "internal/engine/mlvector.h"

#include <cmath>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/unicode.h"

namespace engine {

using namespace mlreaders;

namespace {

// list() returns a reference, so its empty fallback must outlive the call.
const FactList kNoItems;

const Fact* textMember(const Fact& item, std::string_view key) {
  const Fact* v = item.isObject() ? item.get(key) : nullptr;
  return v && v->isString() ? v : nullptr;
}

}  // namespace

void mlVector::add(std::string name, double value) {
  if (named) names.push_back(std::move(name));
  values.push_back(std::isfinite(value) ? value : 0);
}

void mlVector::flag(std::string name, bool on) { add(std::move(name), on ? 1 : 0); }

void mlVector::hashed(std::string_view prefix, uint32_t n, const std::vector<std::string>& items) {
  std::vector<bool> buckets(n, false);
  for (const std::string& item : items) {
    const std::string key = base::ToLower(base::TrimSpace(item));
    // Blank items set nothing, and duplicates or colliding items share one bucket. n must be above
    // 0 once an item is non-blank, because of the modulo.
    if (!key.empty()) buckets[fnv1a(key) % n] = true;
  }
  const std::string stem = named ? std::string(prefix) + "_" : std::string();
  // All n columns are appended even without items, keeping later columns in place: n = 3 with only
  // bucket 1 set appends 0, 1, 0.
  for (uint32_t i = 0; i < n; ++i) flag(named ? stem + std::to_string(i) : std::string(), buckets[i]);
}

namespace mlreaders {

const Fact* getObj(const Fact* obj, std::string_view key) {
  const Fact* v = obj ? obj->get(key) : nullptr;
  return v && v->isObject() ? v : nullptr;
}

double num(const Fact* value) {
  if (!value) return 0;
  if (value->isNumber()) return value->asNumber();
  if (value->isBool()) return value->asBool() ? 1 : 0;
  return 0;
}

const FactList& list(const Fact* value) { return value && value->isList() ? value->asList() : kNoItems; }

std::vector<std::string> stringsOf(const FactList& items) {
  std::vector<std::string> out;
  for (const Fact& item : items)
    if (item.isString()) out.push_back(item.asString());
  return out;
}

std::vector<std::string> field(const FactList& items, std::string_view key) {
  std::vector<std::string> out;
  for (const Fact& item : items)
    if (const Fact* v = textMember(item, key)) out.push_back(v->asString());
  return out;
}

std::vector<std::string> field(const std::vector<const Fact*>& items, std::string_view key) {
  std::vector<std::string> out;
  for (const Fact* item : items)
    if (const Fact* v = textMember(*item, key)) out.push_back(v->asString());
  return out;
}

// ids holds views, so their strings must outlive this call.
std::vector<const Fact*> mlKnown(const FactList& items, const mlIdSet& ids) {
  std::vector<const Fact*> out;
  for (const Fact& item : items)
    if (const Fact* id = textMember(item, "id"); id && ids.contains(id->asString())) out.push_back(&item);
  return out;
}

// NaN fails the comparison and gives 0 too; 3 gives 2.
double log2p(double x) { return x > 0 ? std::log2(x + 1) : 0; }

uint32_t fnv1a(std::string_view bytes) {
  uint32_t h = 2166136261u;
  // Unsigned, since a sign-extended byte from 0x80 up would change the hash and so the bucket.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace mlreaders

}  // namespace engine
