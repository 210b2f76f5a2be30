/*
 * Tests the deny list from both ends. Add and Sync run against a recorder that keeps the deployed
 * policies in memory, and PolicyXML is compared with stored texts and read back through xmllint.
 * The Sync tests check its answer together with the state it leaves, because Version, Deployed,
 * Mode and Pending decide what the next call does.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/appcontrol/platform.h"
#include "internal/appcontrol/policy_xml.h"
#include "internal/appcontrol/state.h"
#include "internal/base/json.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"

namespace appcontrol {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using base::testing::ReadFile;
using base::testing::RunTool;
using base::testing::TempDir;
using ::testing::HasSubstr;

// Entries must differ in AuthSHA256 or Add refuses them. The last digit alone repeats every ten,
// so from 10 on the whole number is appended: 1001 ends in "11001" and 1011 in "11011". AuthSHA1
// does repeat, which Add does not look at.
Entry entry(int n) {
  std::string digit = std::to_string(n % 10);
  return {.SHA256 = std::string(64, 'a'),
          .AuthSHA1 = std::string(39, 'B') + digit,
          .AuthSHA256 = std::string(63, 'C') + digit + (n >= 10 ? std::to_string(n) : ""),
          .Path = "C:\\x" + std::to_string(n) + ".exe",
          .Added = base::Time::Unix(1700000000 + n)};
}

// Records what the hooks were given; fails while told to.
struct recorder {
  std::vector<std::string> deployed;
  int removed = 0;
  bool fail = false;
  // The hooks hold a pointer to this recorder, so it must outlive them. They read fail at each
  // call, not when they are made.
  Platform platform() {
    return {.Deploy = [this](std::string_view text) -> base::Status {
              // Tested before recording, so a refused policy does not show up in deployed.
              if (fail) return base::Fail("sin servicio");
              deployed.emplace_back(text);
              return {};
            },
            .Remove = [this]() -> base::Status {
              if (fail) return base::Fail("sin servicio");
              ++removed;
              return {};
            }};
  }
};

std::string golden(const std::string& name) { return ReadFile(std::string(TESTDATA_DIR) + "/" + name); }

TEST(Add, RefusesAListedImageHashAndKeepsTheNewest) {
  State s;
  EXPECT_TRUE(s.Add(entry(1), 0));
  // Cleared by hand in place of a Sync, to show that the refused Add below does not set it again.
  s.Pending = false;
  Entry again = entry(2);
  // Path and AuthSHA1 still differ; this hash alone makes the entry a duplicate.
  again.AuthSHA256 = entry(1).AuthSHA256;
  EXPECT_FALSE(s.Add(again, 0));
  EXPECT_FALSE(s.Pending);
  EXPECT_EQ(s.Entries.size(), 1u);

  State many;
  // A limit of 0 means 200. Entries 1000 to 1200 are added, so the last Add drops 1000 and leaves
  // 1001 in front.
  for (int i = 0; i < 201; ++i) many.Add(entry(i + 1000), 0);
  ASSERT_EQ(many.Entries.size(), 200u);
  EXPECT_EQ(many.Entries.front().Path, entry(1001).Path);

  State capped;
  // The 5000 asked for is cut to 1000, so one of the 1001 entries goes.
  for (int i = 0; i < 1001; ++i) capped.Add(entry(i + 1000), 5000);
  EXPECT_EQ(capped.Entries.size(), 1000u);
}

TEST(Sync, DeploysOnlyWhatChanged) {
  recorder r;
  State s;
  // The list is empty and not pending, yet this deploys, because nothing is deployed so far.
  EXPECT_EQ(s.Sync(r.platform(), "enforce", 0), true);
  EXPECT_EQ(s.Version, 1);
  EXPECT_TRUE(s.Deployed);
  EXPECT_EQ(s.Mode, "enforce");
  EXPECT_EQ(s.Sync(r.platform(), "enforce", 0), false);
  s.Add(entry(1), 0);
  EXPECT_EQ(s.Sync(r.platform(), "enforce", 0), true);
  EXPECT_EQ(s.Version, 2);
  EXPECT_FALSE(s.Pending);
  ASSERT_EQ(r.deployed.size(), 2u);
  EXPECT_THAT(r.deployed[1], HasSubstr("ID_DENY_SV_0_SHA256"));

  // The list has not changed since the last call; the new mode alone calls for a deployment.
  EXPECT_EQ(s.Sync(r.platform(), "audit", 0), true);
  EXPECT_THAT(r.deployed.back(), HasSubstr("<Option>Disabled:Script Enforcement</Option>\n    </Rule>\n    <Rule>\n"
                                            "      <Option>Enabled:Audit Mode</Option>"));
  EXPECT_EQ(s.Mode, "audit");
}

TEST(Sync, WithdrawsWithAnEmptyEnforcingPolicy) {
  recorder r;
  State s;
  s.Add(entry(1), 0);
  ASSERT_EQ(s.Sync(r.platform(), "audit", 0), true);
  EXPECT_EQ(s.Sync(r.platform(), "off", 0), true);
  EXPECT_FALSE(s.Deployed);
  EXPECT_EQ(s.Mode, "");
  EXPECT_EQ(r.removed, 1);
  // The audit deployment took version 1, so the empty policy sent ahead of the removal carries 2.
  EXPECT_EQ(r.deployed.back(), PolicyXML({}, false, 2));
  // Nothing is deployed any more, so Sync returns before it raises Version.
  EXPECT_EQ(s.Sync(r.platform(), "", 0), false);
  EXPECT_EQ(s.Version, 2);
}

TEST(Sync, AFailingHookLeavesTheStateForTheNextTry) {
  recorder r;
  State s;
  s.Add(entry(1), 0);
  ASSERT_EQ(s.Sync(r.platform(), "enforce", 0), true);
  r.fail = true;
  EXPECT_THAT(s.Sync(r.platform(), "off", 0), IsErrorWith("sin servicio"));
  EXPECT_TRUE(s.Deployed);
  EXPECT_EQ(s.Mode, "enforce");
  // The number was used up by the failed attempt, although the policy in force is still version 1.
  EXPECT_EQ(s.Version, 2);

  State fresh;
  fresh.Add(entry(1), 0);
  EXPECT_THAT(fresh.Sync(WindowsPlatform(), "audit", 0), IsErrorWith("App Control solo existe en Windows"));
  EXPECT_FALSE(fresh.Deployed);
  EXPECT_TRUE(fresh.Pending);
  EXPECT_EQ(fresh.Version, 1);
  // Deployed is still false, so this second call reaches the hook again and gets the same error.
  EXPECT_TRUE(fresh.Sync(WindowsPlatform(), "audit", 0).error().Is(ErrAppControlUnsupported()));
}

TEST(Sync, TrimsToTheLimitFirst) {
  recorder r;
  State s;
  for (int i = 0; i < 5; ++i) s.Add(entry(i), 0);
  ASSERT_EQ(s.Sync(r.platform(), "enforce", 0), true);
  // Lowering the limit from the default to 3 drops entries 0 and 1. That marks the list pending,
  // so the same mode deploys again.
  EXPECT_EQ(s.Sync(r.platform(), "enforce", 3), true);
  EXPECT_EQ(s.Entries.size(), 3u);
  EXPECT_EQ(s.Entries.front().Path, entry(2).Path);
}

TEST(State, LeavesEmptyMembersOutOfJSON) {
  EXPECT_EQ(base::json::Marshal(State{}), "{}");
  State s;
  s.Add(entry(1), 0);
  s.Version = 3;
  State back;
  ASSERT_THAT(base::json::Unmarshal(base::json::Marshal(s), back), IsOk());
  // Compares the Pending flag set by Add as well, so it has to survive the round trip.
  EXPECT_EQ(back, s);
  EXPECT_THAT(base::json::Marshal(s), HasSubstr(R"("authSha256":")"));
}

struct GoldenCase {
  std::string file;
  std::vector<Entry> entries;
  bool audit;
  int64_t version;
};

std::vector<GoldenCase> goldenCases() {
  Entry odd = entry(2);
  // Holds each of the five characters that need escaping in an attribute.
  odd.SHA256 = "a&b'c<d>e\"f";
  return {{"policy-two-entries.xml", {entry(1), odd}, false, 3},
          {"policy-audit.xml", {}, true, 1},
          {"policy-version-65537.xml", {entry(1)}, false, 65537}};
}

TEST(PolicyXML, MatchesTheGoldenTexts) {
  for (const GoldenCase& c : goldenCases()) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(PolicyXML(c.entries, c.audit, c.version), golden(c.file));
  }
}

TEST(PolicyXML, IsWellFormedWithTheRuleReferences) {
  VANTOR_REQUIRE_TOOL("xmllint");
  TempDir dir;
  for (const GoldenCase& c : goldenCases()) {
    SCOPED_TRACE(c.file);
    // The files stay in dir after the loop; the queries below read the first of them.
    const std::string path = dir.Write(c.file, PolicyXML(c.entries, c.audit, c.version));
    auto lint = RunTool({"xmllint", "--noout", path});
    EXPECT_THAT(lint.status, IsOk()) << lint.err;
  }
  const std::string path = dir.Path("policy-two-entries.xml");
  auto xpath = [&](const std::string& expr) {
    auto out = RunTool({"xmllint", "--xpath", expr, path});
    EXPECT_THAT(out.status, IsOk()) << out.err;
    // xmllint ends its answer with a line feed, which would spoil the joined lists below.
    if (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    return out.out;
  };
  // The elements are in a default namespace, where a plain name in XPath would not match them;
  // local-name() does. The parentheses in the queries make the index count over the whole
  // document, not within one parent.
  const std::string ns = "*[local-name()='";
  std::string ids;
  for (int i = 1; i <= 4; ++i) {
    ids += xpath("string((//" + ns + "Deny'])[" + std::to_string(i) + "]/@ID)") + ",";
  }
  EXPECT_EQ(ids, "ID_DENY_SV_0_SHA1,ID_DENY_SV_0_SHA256,ID_DENY_SV_1_SHA1,ID_DENY_SV_1_SHA256,");
  std::string refs;
  // Five references: the allow rule, then two for each of the two entries.
  for (int i = 1; i <= 5; ++i) {
    refs += xpath("string((//" + ns + "SigningScenario'][@Value='12']//" + ns + "FileRuleRef'])[" +
                  std::to_string(i) + "]/@RuleID)") + ",";
  }
  EXPECT_EQ(refs, "ID_ALLOW_A_2,ID_DENY_SV_0_SHA1,ID_DENY_SV_0_SHA256,ID_DENY_SV_1_SHA1,ID_DENY_SV_1_SHA256,");
  // The third deny rule is the SHA1 rule of the second entry. The parser has undone the escaping,
  // so the raw characters come back.
  EXPECT_EQ(xpath("string((//" + ns + "Deny'])[3]/@FriendlyName)"), "Sentrovane a&b'c<d>e\"f SHA1");
}

}  // namespace
}  // namespace appcontrol
