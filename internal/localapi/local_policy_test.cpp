/*
 * Checks the merging of policy patches, the life of the local files on disk, and the reduction of
 * a console document to shield settings. Merge cases run from one table and compare policies as
 * JSON text, so a change in any written field shows, not only in those a case names. The file
 * tests work in a temporary folder and go through the same readers and writers as the program, in
 * order: write, derive the state, forget.
 */
#include "internal/localapi/local_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/errno_error.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"

namespace localapi {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using base::testing::TempDir;
using protocol::LocalPolicy;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(MergePolicy, Cases) {
  const LocalPolicy personal = protocol::PersonalDefault();
  // Differs from the personal default in two lists, so a case can tell whether values were kept
  // from the base, replaced by the patch or reset to the default.
  LocalPolicy blocking = personal;
  blocking.Web.BlockedDomains = {"a.example.com"};
  blocking.Ransomware.Dirs = {"/srv/decoys"};
  auto hostsOnly = personal;
  hostsOnly.Web.Mode = "hosts";
  // Categories need a DNS mode, so moving to hosts drops the inherited ones; a patch that names
  // them itself is refused, as a later case checks.
  hostsOnly.Web.Categories.SetNil();

  struct Case {
    const char* name;
    std::string patch;
    LocalPolicy base;
    // Edits a copy of base, so a case states only what the patch should change.
    std::function<void(LocalPolicy&)> expect;  // applied to base; none: an error
    std::string error;
  };
  const Case cases[] = {
      {"empty patch", "", blocking, [&](LocalPolicy& p) { p = personal; }, ""},
      {"profile alone", R"({"profile":"personal-default"})", blocking, [&](LocalPolicy& p) { p = personal; }, ""},
      {"profile beside another member",
       R"({"profile":"personal-default","ids":{"enabled":false}})",
       blocking,
       {},
       R"(perfil desconocido: "personal-default")"},
      {"unknown profile", R"({"profile":"office"})", blocking, {}, R"(perfil desconocido: "office")"},
      {"profile in upper case", R"({"PROFILE":"personal-default"})", blocking, [&](LocalPolicy& p) { p = personal; },
       ""},
      {"profile in mixed case beside another member", R"({"Profile":"personal-default","WEB":{"mode":"hosts"}})",
       blocking, {}, R"(perfil desconocido: "personal-default")"},
      {"hosts drops inherited categories", R"({"web":{"mode":"hosts"}})", personal,
       [&](LocalPolicy& p) { p = hostsOnly; }, ""},
      {"hosts with a category",
       R"({"web":{"mode":"hosts","categories":["malware"]}})",
       personal,
       {},
       "las categorías necesitan el filtro DNS (modo dns o dns-audit)"},
      {"unknown top-level member", R"({"usb":{"mode":"block"}})", personal, {}, "usb"},
      {"unknown nested member", R"({"web":{"colour":"red"}})", personal, {}, "colour"},
      {"domains lower-cased", R"({"web":{"blockedDomains":[" Bad.Example.COM "]}})", personal,
       [](LocalPolicy& p) { p.Web.BlockedDomains = {"bad.example.com"}; }, ""},
      {"null empties a list and leaves a scalar", R"({"web":{"blockedDomains":null,"mode":null},"ids":{"mode":null}})",
       blocking, [](LocalPolicy& p) { p.Web.BlockedDomains.SetNil(); }, ""},
      {"a list is replaced whole", R"({"ransomware":{"dirs":["/a","/b"]}})", blocking,
       [](LocalPolicy& p) {
         // The base held "/srv/decoys"; the result has two folders, not three.
         p.Ransomware.Dirs = {"/a", "/b"};
       },
       ""},
      {"nested objects merge member by member", R"({"ids":{"mode":"block"},"onAccess":{"mode":"open"}})", blocking,
       [](LocalPolicy& p) {
         // Only the two modes change: the other members of both objects, and the lists set in
         // blocking, must come through as they were.
         p.IDS.Mode = "block";
         p.OnAccess.Mode = "open";
       },
       ""},
      {"keys without regard to case", R"({"DEVICES":{"USBStorage":"block"}})", personal,
       [](LocalPolicy& p) { p.Devices.USBStorage = "block"; }, ""},
      {"invalid mode", R"({"onAccess":{"mode":"always"}})", personal, {}, R"(valor no válido: "always")"},
      {"not JSON", "{", personal, {}, ""},
  };
  for (const Case& c : cases) {
    // Taken as text before the call, so a write through storage shared with the result would show
    // up too.
    const std::string before = base::json::Marshal(c.base);
    auto [merged, status] = mergePolicy(c.patch, c.base);
    EXPECT_EQ(base::json::Marshal(c.base), before) << c.name << ": the base changed";
    if (!c.expect) {
      EXPECT_FALSE(status.has_value()) << c.name;
      // EXPECT_FALSE lets the test go on after a failure, and a status that holds success has no
      // error to read.
      if (!status) {
        EXPECT_THAT(status.error().message(), HasSubstr(c.error)) << c.name;
      }
      EXPECT_EQ(base::json::Marshal(merged), before) << c.name << ": the base comes back with the error";
      continue;
    }
    ASSERT_THAT(status, IsOk()) << c.name;
    LocalPolicy want = c.base;
    c.expect(want);
    EXPECT_EQ(base::json::Marshal(merged), base::json::Marshal(want)) << c.name;
  }
}

// The patch leaves the web settings alone, so their categories come straight from the copy of
// base; if that copy were shallow, the added "ads" would appear in base as a third entry.
TEST(MergePolicy, SharesNoListWithTheBase) {
  LocalPolicy base = protocol::PersonalDefault();
  auto [merged, status] = mergePolicy(R"({"ids":{"mode":"block"}})", base);
  ASSERT_THAT(status, IsOk());
  merged.Web.Categories.push_back("ads");
  EXPECT_THAT(base.Web.Categories, ElementsAre("phishing", "malware"));
}

TEST(LocalFiles, ReadWriteAndLocalState) {
  TempDir dir;
  const std::string statePath = dir.Path("agent/state.json");
  // LeaveLocal depends on this kind of error to tell an absent policy from an unreadable one.
  EXPECT_TRUE(base::IsNotExist(readLocalPolicy(statePath).second.error()));

  storedPolicy stored{.Version = 3, .SetAt = base::Time::Unix(1700000000), .SetBy = "ana"};
  stored.Policy = protocol::PersonalDefault();
  stored.Policy.Web.BlockedDomains = {"x.example.com"};
  ASSERT_THAT(writeLocalPolicy(statePath, stored), IsOk());
  const std::string text = base::testing::ReadFile(dir.Path("agent/local-policy.json"));
  EXPECT_THAT(text, HasSubstr("\n  \"version\": 3,"));
  EXPECT_NE(text.back(), '\n');
  // The mask keeps the nine permission bits, and the comparison is exact: 0400 and 0200 make 0600,
  // with nothing for group or others.
  EXPECT_EQ(std::filesystem::status(dir.Path("agent/local-policy.json")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A local state left with a console identity never contacts it.
  agent::State saved;
  saved.Server = "https://c.invalid";
  saved.AgentID = "a-7";
  saved.AgentToken = "secret";
  // Neither this counter nor the agent identifier is a console credential, so both must survive
  // LocalState.
  saved.DetectionSeq = 4;
  ASSERT_THAT(saved.Save(LocalStatePath(statePath)), IsOk());
  auto state = LocalState(statePath, "linux");
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(state->Server, "");
  EXPECT_EQ(state->AgentToken, "");
  EXPECT_EQ(state->AgentID, "a-7");
  EXPECT_EQ(state->DetectionSeq, 4u);
  // An assertion rather than an expectation, because the lines below dereference the optional.
  ASSERT_TRUE(state->Policy.has_value());
  // The saved state had no policy of its own; the 3 comes from the stored record.
  EXPECT_EQ(state->Policy->Version, 3);
  EXPECT_EQ(state->Policy->Document.Web.BlockedDomains, stored.Policy.Document("linux").Web.BlockedDomains);
  EXPECT_THAT(state->Policy->Document.Ransomware.CanaryDirs, ElementsAre("/var/tmp"));

  ASSERT_THAT(ForgetLocal(statePath), IsOk());
  EXPECT_FALSE(std::filesystem::exists(dir.Path("agent/local-policy.json")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("agent/local-state.json")));
  // The second call finds neither file and still succeeds, since removal counts ENOENT as done.
  EXPECT_THAT(ForgetLocal(statePath), IsOk());
}

TEST(LocalFiles, InvalidPolicyIsReadAsFarAsItDecodes) {
  TempDir dir;
  const std::string statePath = dir.Path("state.json");
  // The JSON is well formed and only the mode is invalid, so decoding completes and validation
  // fails; that is why version 5 is still there to read.
  dir.Write("local-policy.json", R"({"version":5,"policy":{"web":{"mode":"everything"}}})");
  auto [stored, status] = readLocalPolicy(statePath);
  EXPECT_THAT(status, IsErrorWith(HasSubstr("control web")));
  EXPECT_EQ(stored.Version, 5);
  // A policy that fails validation yields no state at all, rather than one built from the part
  // that decoded.
  EXPECT_FALSE(LocalState(statePath, "linux").has_value());
}

TEST(ShieldsOf, TakesTheShieldSettingsOnly) {
  protocol::PolicyDocument document;
  document.OnAccess.Mode = "exec";
  // An empty mode must come out as "hosts", checked below.
  document.Web.Mode = "";
  // The domain here and the rule below are set only to show that they are left behind, while the
  // System flag of the same firewall section is carried over.
  document.Web.BlockedDomains = {"a.example.com"};
  document.Firewall.System = true;
  document.Firewall.Rules = {
      protocol::FirewallRule{.Direction = "in", .Action = "allow", .Protocol = "tcp", .Port = 22}};
  document.Ransomware.CanaryDirs = {"/srv"};
  document.Devices.USBStorage = "block";
  document.IDS.Enabled = true;
  LocalPolicy p = shieldsOf(document);
  EXPECT_EQ(p.OnAccess.Mode, "exec");
  EXPECT_EQ(p.Web.Mode, "hosts");
  EXPECT_TRUE(p.Web.BlockedDomains.empty());
  EXPECT_TRUE(p.Firewall.Rules.empty());
  EXPECT_TRUE(p.Firewall.System);
  // Enabled has not been set on the document at this point, so the one canary folder is what turns
  // the shield on.
  EXPECT_TRUE(p.Ransomware.Enabled);  // from the folders when not set
  EXPECT_THAT(p.Ransomware.Dirs, ElementsAre("/srv"));
  EXPECT_EQ(p.Devices.USBStorage, "block");
  EXPECT_TRUE(p.IDS.Enabled);
  EXPECT_EQ(p.IDS.Mode, "detect");  // normalised

  // An explicit false wins over the folder still listed, so unset and false must stay distinct in
  // the document.
  document.Ransomware.Enabled = false;
  EXPECT_FALSE(shieldsOf(document).Ransomware.Enabled);
}

}  // namespace
}  // namespace localapi
