#include "internal/webfilter/rules.h"

#include <algorithm>
#include <bit>
#include <unordered_map>

#include "fmt/core.h"

namespace webfilter {
namespace {

struct CategoryInfo {
  std::string_view word;
  int rank;
  int weight;
  std::string_view technique;
};

constexpr CategoryInfo kCategories[] = {
    {"c2", 90, 60, "T1071.004"},  {"ransomware", 85, 60, "T1189"},
    {"malware", 80, 60, "T1189"}, {"phishing", 70, 60, "T1566.002"},
    {"scam", 60, 50, ""},         {"custom", 50, 40, ""},
    {"adult", 30, 40, ""},        {"gambling", 30, 40, ""},
    {"tracking", 20, 40, ""},     {"ads", 10, 40, ""},
};

const CategoryInfo* categoryInfo(std::string_view word) {
  for (const CategoryInfo& info : kCategories) {
    if (info.word == word) return &info;
  }
  return nullptr;
}

constexpr int kDefaultWeight = 40;
constexpr int kCappedScore = 95;
constexpr int kPolicyScore = 100;
constexpr size_t kMaxQueryName = 255;

}  // namespace

int categoryRank(std::string_view category) {
  const CategoryInfo* info = categoryInfo(category);
  return info ? info->rank : 0;
}

int categoryWeight(std::string_view category) {
  const CategoryInfo* info = categoryInfo(category);
  return info ? info->weight : kDefaultWeight;
}

std::string_view categoryTechnique(std::string_view category) {
  const CategoryInfo* info = categoryInfo(category);
  return info ? info->technique : std::string_view();
}

int64_t Source::weight() const { return Weight > 0 ? Weight : categoryWeight(Category); }

MatchResult Rules::Match(std::string_view name) const {
  std::string buf;
  buf.reserve(kMaxQueryName);
  if (!normalizeDomain(buf, name)) return {};
  return match(buf);
}

MatchResult Rules::match(std::string_view normalized) const {
  bool allowed = false;
  allow_.matchSuffix(normalized, [&](uint32_t, std::string_view) {
    allowed = true;
    return false;
  });
  if (allowed) return {.Allowed = true};

  uint64_t mask = 0;
  std::string_view longest;
  block_.matchSuffix(normalized, [&](uint32_t entry, std::string_view suffix) {
    if (longest.empty()) longest = suffix;
    mask |= sets_[setIdx_[entry]];
    return true;
  });
  if (mask == 0) return {};

  MatchResult result{.Blocked = true, .Domain = std::string(longest), .Audit = true};
  int64_t score = 0;
  int bestRank = -1;
  bool policy = false;
  for (uint64_t bits = mask; bits != 0; bits &= bits - 1) {
    const Source& source = sources_[std::countr_zero(bits)];
    result.Sources.push_back(source.Name);
    if (source.Mode == 0) result.Audit = false;
    policy = policy || source.Policy;
    score += source.weight();
    if (int rank = categoryRank(source.Category); rank > bestRank) {
      result.Category = source.Category;
      bestRank = rank;
    }
  }
  std::sort(result.Sources.begin(), result.Sources.end());
  result.Score = policy ? kPolicyScore : static_cast<int>(std::min<int64_t>(score, kCappedScore));
  result.Technique = categoryTechnique(result.Category);
  return result;
}

size_t Rules::MemoryBytes() const {
  return block_.bytes() + allow_.bytes() + 2 * setIdx_.capacity() + 8 * sets_.capacity();
}

base::Result<uint8_t> Builder::AddSource(std::string name, Category category, int64_t weight, bool policy, Mode mode) {
  if (sources_.size() >= kMaxSources) return base::Fail(fmt::format("demasiadas listas: máximo {}", kMaxSources));
  if (name.empty()) return base::Fail("lista sin nombre");
  if (category.empty()) category = "custom";
  sources_.push_back(
      {.Name = std::move(name), .Category = std::move(category), .Weight = weight, .Policy = policy, .Mode = mode});
  return static_cast<uint8_t>(sources_.size() - 1);
}

bool Builder::Add(uint8_t source, std::string_view name) {
  if (source >= sources_.size()) return false;
  buf_.clear();
  if (!normalizeDomain(buf_, name)) return false;
  domainTable::Inserted in = block_.insert(buf_);
  if (in.refused) return false;
  if (in.added) masks_.push_back(0);
  masks_[in.entry] |= uint64_t{1} << source;
  return true;
}

bool Builder::Allow(std::string_view name) {
  buf_.clear();
  if (!normalizeDomain(buf_, name)) return false;
  return !allow_.insert(buf_).refused;
}

ListCounts Builder::LoadList(uint8_t source, std::istream& in) {
  return ParseList(in, [&](std::string_view name) { return Add(source, name); });
}

std::shared_ptr<const Rules> Builder::Build() && {
  auto rules = std::make_shared<Rules>();
  block_.compact();
  allow_.compact();
  rules->setIdx_.resize(block_.len());
  std::unordered_map<uint64_t, uint16_t> numbers;
  for (size_t entry = 0; entry < masks_.size(); ++entry) {
    const uint64_t mask = masks_[entry];
    uint16_t number = 0;  // past the limit every new mask reports set 0
    if (auto it = numbers.find(mask); it != numbers.end()) {
      number = it->second;
    } else if (rules->sets_.size() < kMaxSets) {
      number = static_cast<uint16_t>(rules->sets_.size());
      numbers.emplace(mask, number);
      rules->sets_.push_back(mask);
    }
    rules->setIdx_[entry] = number;
  }
  rules->sets_.shrink_to_fit();
  rules->sources_ = std::move(sources_);
  rules->block_ = std::move(block_);
  rules->allow_ = std::move(allow_);
  masks_ = {};
  return rules;
}

}  // namespace webfilter
