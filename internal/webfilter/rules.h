// The domain rule set: which block lists (sources) list a name or one of its
// parent names, with the category, score and technique of the decision, and
// the allowed names that override every block entry.
//
// A Builder belongs to one task and is spent by Build. A Rules value never
// changes afterwards and is matched by any number of tasks at once without
// locks; each result owns its texts.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/webfilter/domain_table.h"
#include "internal/webfilter/feed_list.h"

namespace webfilter {

using Category = std::string;
using Mode = uint8_t;  // 0 enforces; any other value audits only

struct Source {
  std::string Name;
  webfilter::Category Category;
  int64_t Weight = 0;   // 0 or less: the category's default
  bool Policy = false;  // the organisation's own list: any match scores 100
  webfilter::Mode Mode = 0;

  int64_t weight() const;
};

struct MatchResult {
  bool Blocked = false;
  bool Allowed = false;  // every other field is then empty
  std::string Domain;    // the longest block entry that matched
  webfilter::Category Category;
  std::vector<std::string> Sources;  // sorted
  int Score = 0;
  std::string Technique;
  bool Audit = false;  // every matching source audits only

  friend bool operator==(const MatchResult&, const MatchResult&) = default;
};

// Rank, default weight and technique of a category word; 0, 40 and none for
// a word outside the table.
int categoryRank(std::string_view category);
int categoryWeight(std::string_view category);
std::string_view categoryTechnique(std::string_view category);

class Rules {
 public:
  // A rule set that matches nothing.
  Rules() = default;

  MatchResult Match(std::string_view name) const;
  // The decision for a name that normalizeDomain already produced.
  MatchResult match(std::string_view normalized) const;
  size_t Len() const { return block_.len(); }
  size_t MemoryBytes() const;

 private:
  friend class Builder;
  std::vector<Source> sources_;
  domainTable block_;
  std::vector<uint16_t> setIdx_;
  std::vector<uint64_t> sets_;
  domainTable allow_;
};

class Builder {
 public:
  static constexpr size_t kMaxSources = 64;
  static constexpr size_t kMaxSets = 65536;

  Builder() = default;
  // arenaLimit lowers each table's arena bound (tests).
  explicit Builder(uint64_t arenaLimit) : block_(arenaLimit), allow_(arenaLimit) {}

  // "demasiadas listas: máximo 64" past 64 sources (tested first), "lista
  // sin nombre" for an empty name; an empty category is stored as "custom".
  base::Result<uint8_t> AddSource(std::string name, Category category, int64_t weight, bool policy, Mode mode);
  // False for an unregistered source or a name that does not normalise (or
  // would overflow the arena); true when the name is listed, also again.
  bool Add(uint8_t source, std::string_view name);
  bool Allow(std::string_view name);
  // ParseList over in, each candidate going to Add for source.
  ListCounts LoadList(uint8_t source, std::istream& in);
  // Freezes the builder into a rule set: std::move(builder).Build(); the
  // builder is spent and holds no tables afterwards.
  std::shared_ptr<const Rules> Build() &&;

 private:
  std::vector<Source> sources_;
  domainTable block_;
  std::vector<uint64_t> masks_;
  domainTable allow_;
  std::string buf_;
};

}  // namespace webfilter
