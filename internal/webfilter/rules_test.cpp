#include "internal/webfilter/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "internal/base/testing/status_matchers.h"

namespace webfilter {
namespace {

using base::testing::IsErrorWith;
using ::testing::ElementsAre;

std::optional<std::string> normalized(std::string_view name) {
  std::string out = "keep";
  if (!normalizeDomain(out, name)) {
    EXPECT_EQ(out, "keep") << "a refusal must leave the buffer as it was";
    return std::nullopt;
  }
  EXPECT_TRUE(out.starts_with("keep"));
  return out.substr(4);
}

TEST(NormalizeDomainTest, Accepts) {
  const std::pair<std::string, std::string> cases[] = {
      {"Example.COM.", "example.com"},
      {"*.example.com", "example.com"},
      {"*.example.com.", "example.com"},
      {"123.example", "123.example"},
      {"exa_mple.com", "exa_mple.com"},
      {"-a.example", "-a.example"},
      {"my.localdomain", "my.localdomain"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
      // 253 bytes once the trailing dot goes.
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd') +
           ".",
       std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalized(in), want) << in;
}

TEST(NormalizeDomainTest, Refuses) {
  const std::string refused[] = {
      "",
      ".",
      "localhost",
      "ip6-loopback",
      "1.2.3.4",
      "example.123",
      ".example.com",
      "a..example.com",
      "exa mple.com",
      "*example.com",
      "*.",
      "*.com",
      "ex\xc3\xa9mple.com",
      "a/b.com",
      "a:b.com",
      "example.com..",
      std::string(64, 'a') + ".com",
      "localhost.localdomain",
      "local.localdomain",
      "LOCALHOST.localdomain.",
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
  };
  for (const std::string& in : refused) EXPECT_EQ(normalized(in), std::nullopt) << in;
}

struct SourceRow {
  std::string name;
  std::string category;
  int64_t weight = 0;
  bool policy = false;
  Mode mode = 0;
  std::vector<std::string> names;
};

std::shared_ptr<const Rules> build(const std::vector<SourceRow>& sources, const std::vector<std::string>& allow = {}) {
  Builder b;
  for (const SourceRow& source : sources) {
    auto id = b.AddSource(source.name, source.category, source.weight, source.policy, source.mode);
    EXPECT_TRUE(id.has_value());
    for (const std::string& name : source.names) EXPECT_TRUE(b.Add(*id, name)) << name;
  }
  for (const std::string& name : allow) EXPECT_TRUE(b.Allow(name));
  return std::move(b).Build();
}

TEST(RulesTest, MatchDecisions) {
  struct Case {
    std::string name;
    std::vector<SourceRow> sources;
    std::vector<std::string> allow;
    std::string query;
    MatchResult want;
  };
  const Case cases[] = {
      {"parent_entry_covers_children",
       {{"A", "malware", 0, false, 0, {"example.com"}}},
       {},
       "a.b.Example.com.",
       {.Blocked = true,
        .Domain = "example.com",
        .Category = "malware",
        .Sources = {"A"},
        .Score = 60,
        .Technique = "T1189"}},
      {"no_partial_label", {{"A", "malware", 0, false, 0, {"example.com"}}}, {}, "badexample.com", {}},
      {"allow_wins_at_any_level",
       {{"A", "ads", 0, false, 0, {"ads.example.com"}}},
       {"example.com"},
       "x.ads.example.com",
       {.Allowed = true}},
      {"sources_of_every_suffix",
       {{"A", "malware", 0, false, 0, {"example.com"}}, {"B", "ads", 0, false, 0, {"ads.example.com"}}},
       {},
       "x.ads.example.com",
       {.Blocked = true,
        .Domain = "ads.example.com",
        .Category = "malware",
        .Sources = {"A", "B"},
        .Score = 95,
        .Technique = "T1189"}},
      {"sorted_sources_capped_score",
       {{"p3", "phishing", 0, false, 0, {"x.test"}},
        {"p1", "phishing", 0, false, 0, {"x.test"}},
        {"p2", "phishing", 0, false, 0, {"x.test"}}},
       {},
       "x.test",
       {.Blocked = true,
        .Domain = "x.test",
        .Category = "phishing",
        .Sources = {"p1", "p2", "p3"},
        .Score = 95,
        .Technique = "T1566.002"}},
      {"scam_weight",
       {{"S", "scam", 0, false, 0, {"x.test"}}},
       {},
       "x.test",
       {.Blocked = true, .Domain = "x.test", .Category = "scam", .Sources = {"S"}, .Score = 50}},
      {"own_weight",
       {{"S", "scam", 7, false, 0, {"x.test"}}},
       {},
       "x.test",
       {.Blocked = true, .Domain = "x.test", .Category = "scam", .Sources = {"S"}, .Score = 7}},
      {"policy_scores_100",
       {{"ads", "ads", 0, false, 1, {"x.test"}}, {"política", "custom", 0, true, 0, {"x.test"}}},
       {},
       "x.test",
       {.Blocked = true, .Domain = "x.test", .Category = "custom", .Sources = {"ads", "política"}, .Score = 100}},
      {"equal_rank_keeps_lower_source",
       {{"G", "gambling", 0, false, 0, {"x.test"}}, {"A", "adult", 0, false, 0, {"x.test"}}},
       {},
       "x.test",
       {.Blocked = true, .Domain = "x.test", .Category = "gambling", .Sources = {"A", "G"}, .Score = 80}},
      {"unknown_category_still_named",
       {{"W", "weird", 0, false, 0, {"x.test"}}},
       {},
       "x.test",
       {.Blocked = true, .Domain = "x.test", .Category = "weird", .Sources = {"W"}, .Score = 40}},
      {"empty_category_is_custom",
       {{"C", "", 0, false, 0, {"x.test"}}},
       {},
       "x.test",
       {.Blocked = true, .Domain = "x.test", .Category = "custom", .Sources = {"C"}, .Score = 40}},
      {"audit_only_when_all_audit",
       {{"A", "ads", 0, false, 1, {"x.test"}}, {"B", "ads", 0, false, 2, {"x.test"}}},
       {},
       "x.test",
       {.Blocked = true, .Domain = "x.test", .Category = "ads", .Sources = {"A", "B"}, .Score = 80, .Audit = true}},
      {"one_enforcing_source_enforces",
       {{"A", "ads", 0, false, 1, {"x.test"}}, {"B", "ads", 0, false, 0, {"y.x.test"}}},
       {},
       "y.x.test",
       {.Blocked = true, .Domain = "y.x.test", .Category = "ads", .Sources = {"A", "B"}, .Score = 80}},
      {"c2_technique",
       {{"C", "c2", 0, false, 0, {"cc.test"}}},
       {},
       "cc.test",
       {.Blocked = true,
        .Domain = "cc.test",
        .Category = "c2",
        .Sources = {"C"},
        .Score = 60,
        .Technique = "T1071.004"}},
      {"invalid_query", {{"A", "ads", 0, false, 0, {"x.test"}}}, {}, "x..test", {}},
      {"empty_rules", {}, {}, "x.test", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c.sources, c.allow)->Match(c.query), c.want);
  }
}

TEST(RulesTest, DistinctNamesAndMaskPerName) {
  auto rules =
      build({{"A", "ads", 0, false, 0, {"x.test", "X.test.", "*.x.test"}}, {"B", "ads", 0, false, 0, {"x.test"}}});
  EXPECT_EQ(rules->Len(), 1u);
  EXPECT_THAT(rules->Match("x.test").Sources, ElementsAre("A", "B"));
}

TEST(BuilderTest, SourceLimitsAndRefusals) {
  Builder b;
  EXPECT_THAT(b.AddSource("", "ads", 0, false, 0), IsErrorWith("lista sin nombre"));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(*b.AddSource("s" + std::to_string(i), "", 0, false, 0), i);
  EXPECT_THAT(b.AddSource("extra", "ads", 0, false, 0), IsErrorWith("demasiadas listas: máximo 64"));
  EXPECT_THAT(b.AddSource("", "ads", 0, false, 0), IsErrorWith("demasiadas listas: máximo 64"));
  EXPECT_FALSE(b.Add(64, "x.test"));
  EXPECT_FALSE(b.Add(0, "localhost"));
  EXPECT_FALSE(b.Allow("1.2.3.4"));
  EXPECT_TRUE(b.Add(63, "x.test"));
  auto rules = std::move(b).Build();
  EXPECT_THAT(rules->Match("x.test").Sources, ElementsAre("s63"));
}

TEST(BuilderTest, ArenaBoundRefusesTheName) {
  Builder b(/*arenaLimit=*/21);
  auto id = *b.AddSource("A", "ads", 0, false, 0);
  EXPECT_TRUE(b.Add(id, "abcdefgh.test"));      // 13 bytes
  EXPECT_FALSE(b.Add(id, "abcdefgh.example"));  // would take the arena to 29
  EXPECT_TRUE(b.Add(id, "abc.test"));           // exactly 21
  auto rules = std::move(b).Build();
  EXPECT_EQ(rules->Len(), 2u);
  EXPECT_FALSE(rules->Match("abcdefgh.example").Blocked);
}

TEST(DomainTableTest, GrowsBeforeTheLoadPassesHalf) {
  domainTable t;
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(t.insert("n" + std::to_string(i) + ".test").added);
  EXPECT_EQ(t.slotCount(), 1024u);
  auto again = t.insert("n0.test");  // present, still grows first
  EXPECT_FALSE(again.added);
  EXPECT_EQ(again.entry, 0u);
  EXPECT_EQ(t.slotCount(), 2048u);
  for (int i = 0; i < 512; ++i) EXPECT_EQ(t.find("n" + std::to_string(i) + ".test"), i);
  EXPECT_EQ(t.find("n512.test"), -1);
}

TEST(RulesTest, LoadListCountsAndMatches) {
  Builder b;
  auto id = *b.AddSource("hosts", "malware", 0, false, 0);
  std::istringstream list("# comment\n0.0.0.0 a.example b.example\n127.0.0.1 localhost\n||ads.example^\nbad..name\n");
  ListCounts counts = b.LoadList(id, list);
  EXPECT_THAT(counts.status, base::testing::IsOk());
  EXPECT_EQ(counts.lines, 5);
  EXPECT_EQ(counts.added, 3);
  EXPECT_EQ(counts.rejected, 2);
  auto rules = std::move(b).Build();
  EXPECT_EQ(rules->Len(), 3u);
  EXPECT_TRUE(rules->Match("x.ads.example").Blocked);
}

TEST(RulesTest, MoreMasksThanSetsFallBackToSetZero) {
  // 64 sources give 2^64 masks in principle; 65,537 distinct ones need names
  // listed by distinct combinations of 17 sources.
  Builder b;
  for (int i = 0; i < 17; ++i) b.AddSource("s" + std::to_string(i), "ads", 0, false, 0);
  for (uint32_t combo = 1; combo < (1u << 17); ++combo) {
    std::string name = "n" + std::to_string(combo) + ".test";
    for (int bit = 0; bit < 17; ++bit) {
      if (combo & (1u << bit)) b.Add(static_cast<uint8_t>(bit), name);
    }
  }
  auto rules = std::move(b).Build();
  EXPECT_EQ(rules->Len(), (1u << 17) - 1);
  EXPECT_THAT(rules->Match("n1.test").Sources, ElementsAre("s0"));  // set 0 itself
  MatchResult last = rules->Match("n" + std::to_string((1u << 17) - 1) + ".test");
  EXPECT_TRUE(last.Blocked);
  EXPECT_THAT(last.Sources, ElementsAre("s0"));  // past 65,536 sets: set 0's sources
}

TEST(RulesTest, ConcurrentMatchesNeedNoLock) {
  auto rules = build({{"A", "ads", 0, false, 0, {"x.test"}}}, {"ok.x.test"});
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (!rules->Match("a.x.test").Blocked || !rules->Match("ok.x.test").Allowed) ++wrong;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace webfilter
