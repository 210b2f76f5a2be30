/*
 * Pins how a LocalPolicy turns into the settings the modules receive. Validate checks the policy
 * and rewrites it in place: modes nobody set end up with a default word, and domains are trimmed
 * and lowered. Document then builds a whole PolicyDocument for a platform, while Shields lays the
 * same settings over an existing console document and keeps part of it. The last test covers
 * RansomwarePolicy::Directories, which picks the decoy folders. Error messages are compared word
 * for word, so rewording one breaks the table.
 */
#include "internal/protocol/local_policy.h"

#include <gtest/gtest.h>

namespace protocol {
namespace {

using base::json::Marshal;

// Takes a copy because Validate changes the policy it is called on. Success maps to an empty
// string, so accepted and refused cases share one comparison.
std::string ValidateError(LocalPolicy p) {
  auto s = p.Validate();
  return s ? "" : s.error().message();
}

TEST(LocalPolicy, EmptyPolicyTakesDefaults) {
  LocalPolicy p;
  ASSERT_TRUE(p.Validate());
  EXPECT_EQ(p.OnAccess.Mode, "off");
  EXPECT_EQ(p.Web.Mode, "hosts");
  EXPECT_EQ(p.Devices.USBStorage, "audit");
  EXPECT_EQ(p.IDS.Mode, "detect");
}

// Mode words are matched as written: "DNS" is refused, not lowered the way domains are. Decoy
// folders must be absolute, without "..", and a path of 513 characters (the slash plus 512) is
// already too long. Validate takes no platform, so "D:\Decoys" passes everywhere.
TEST(LocalPolicy, ValidationErrors) {
  // Builds a case from a fresh default policy, so a failure comes from the change alone and not
  // from settings left by an earlier case.
  auto with = [](auto change) {
    LocalPolicy p;
    change(p);
    return p;
  };
  // Eleven copies of one accepted word are still too many, so repeated categories count
  // separately.
  std::vector<std::string> eleven(11, "ads");
  // Exactly at the limit: 200 rules pass, and the case that pushes one more expects the 201 to be
  // refused.
  std::vector<FirewallRule> rules(200, FirewallRule{.Direction = "in", .Action = "allow", .Protocol = "tcp", .Port = 22});
  std::vector<std::string> domains(5000, "a.example.com");
  struct Case {
    LocalPolicy policy;
    // Empty when the policy must validate.
    std::string error;
  } cases[] = {
      {with([](auto& p) { p.OnAccess.Mode = "always"; }), R"(análisis al acceso: valor no válido: "always")"},
      {with([](auto& p) { p.Web.Mode = "DNS"; }), R"(control web: valor no válido: "DNS")"},
      {with([&](auto& p) { p.Web.Mode = "dns", p.Web.Categories = eleven; }), "demasiadas categorías"},
      {with([](auto& p) { p.Web.Mode = "dns", p.Web.Categories = {"ads", "Malware"}; }),
       R"(categoría desconocida: "Malware")"},
      {with([](auto& p) { p.Web.Categories = {"malware"}; }),
       "las categorías necesitan el filtro DNS (modo dns o dns-audit)"},
      {with([](auto& p) { p.Web.Mode = "dns-audit", p.Web.Categories = {"malware"}; }), ""},
      {with([](auto& p) { p.Web.BlockedDomains = {"bad_site.com"}; }), R"(dominio no válido: "bad_site.com")"},
      {with([](auto& p) { p.Web.AllowedDomains = {"-a.com"}; }), R"(dominio no válido: "-a.com")"},
      {with([](auto& p) { p.Web.BlockedDomains = {"*.ads.com"}; }), ""},
      {with([&](auto& p) { p.Web.BlockedDomains = domains; }), ""},
      {with([&](auto& p) {
         // 5000 identical domains pass and the 5001st entry fails, so duplicates are not merged
         // before counting.
         p.Web.BlockedDomains = domains;
         p.Web.BlockedDomains.push_back("b.com");
       }),
       "demasiados dominios"},
      {with([&](auto& p) { p.Firewall.Rules = rules; }), ""},
      {with([&](auto& p) {
         p.Firewall.Rules = rules;
         p.Firewall.Rules.push_back(rules[0]);
       }),
       "demasiadas reglas de firewall"},
      {with([](auto& p) { p.Firewall.Rules = {FirewallRule{.Direction = "in", .Action = "allow", .Protocol = "tcp"}}; }),
       "regla de firewall no válida: {App: Ports:[] Remote: User: Direction:in Action:allow Protocol:tcp Port:0}"},
      {with([](auto& p) { p.Devices.USBStorage = "deny"; }), R"(USB: valor no válido: "deny")"},
      {with([](auto& p) { p.Ransomware.Dirs = std::vector<std::string>(10, "/tmp"); }), ""},
      {with([](auto& p) { p.Ransomware.Dirs = std::vector<std::string>(11, "/tmp"); }), "demasiadas carpetas de señuelos"},
      {with([](auto& p) { p.Ransomware.Dirs = {"tmp"}; }), R"(carpeta de señuelos no válida: "tmp")"},
      {with([](auto& p) { p.Ransomware.Dirs = {"/a/../b"}; }), R"(carpeta de señuelos no válida: "/a/../b")"},
      {with([](auto& p) { p.Ransomware.Dirs = {"/" + std::string(512, 'a')}; }),
       "carpeta de señuelos no válida: \"/" + std::string(512, 'a') + "\""},
      {with([](auto& p) { p.Ransomware.Dirs = {"D:\\Decoys"}; }), ""},
      {with([](auto& p) { p.IDS.Mode = "prevent"; }), R"(IDS: valor no válido: "prevent")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateError(c.policy), c.error);
}

TEST(LocalPolicy, DomainsAreTrimmedAndLowered) {
  LocalPolicy p;
  p.Web.BlockedDomains = {"  Ads.Example.COM\t", "BAD_one.com", "Keep.Me"};
  EXPECT_FALSE(p.Validate());
  // Domains are rewritten one by one as they are checked. Entry 0 loses its spaces, tab and
  // capitals, entry 1 fails on the underscore, and entry 2 keeps "Keep.Me" because the loop never
  // reached it. A policy that failed is therefore partly changed.
  EXPECT_EQ(p.Web.BlockedDomains[0], "ads.example.com");  // rewritten before the failure
  EXPECT_EQ(p.Web.BlockedDomains[2], "Keep.Me");
  LocalPolicy bad;
  bad.OnAccess.Mode = "x";
  EXPECT_FALSE(bad.Validate());
  EXPECT_EQ(bad.OnAccess.Mode, "");  // the failing word is left empty
}

TEST(LocalPolicy, DocumentOfWebModes) {
  LocalPolicy off;
  off.Web.Mode = "off";
  // With no domains the list is written as [], not null. Mode "off" also drops the categories and
  // feedHours keys, while "dns" sets feedHours to 12.
  EXPECT_EQ(Marshal(off.Document("darwin").Web), R"({"mode":"off","blockedDomains":[]})");

  LocalPolicy dns;
  dns.Web.Mode = "dns";
  dns.Web.Categories = {"malware"};
  EXPECT_EQ(Marshal(dns.Document("darwin").Web),
            R"({"mode":"dns","blockedDomains":[],"categories":["malware"],"feedHours":12})");
}

TEST(LocalPolicy, DocumentTranslation) {
  LocalPolicy p = PersonalDefault();
  ASSERT_TRUE(p.Validate());
  PolicyDocument d = p.Document("darwin");
  EXPECT_EQ(d.PollSeconds, 60);
  EXPECT_EQ(d.IDS.BlockMinutes, 5);
  EXPECT_EQ(d.IDS.Thresholds.PortScan, (IDSThreshold{20, 30}));
  EXPECT_TRUE(d.Firewall.System);
  EXPECT_EQ(d.OnAccess.Mode, "exec");
  EXPECT_EQ(d.Ransomware.Enabled, std::optional<bool>(true));
  EXPECT_EQ(d.Ransomware.CanaryDirs, std::vector<std::string>{"/Users/Shared"});
  // The same policy gives another decoy folder here, so a document is only right for the platform
  // it was built for.
  EXPECT_EQ(p.Document("linux").Ransomware.CanaryDirs, std::vector<std::string>{"/var/tmp"});
  EXPECT_EQ(d.AppControl.Mode, "off");
  EXPECT_EQ(d.Applications.Mode, "off");
  EXPECT_EQ(d.Behavior.Mode, "detect");
  // Files and Network stay absent, which removes their keys and leaves just the event limit.
  EXPECT_EQ(Marshal(d.Behavior.ETW), R"({"maxEventsPerSecond":2000})");
  EXPECT_EQ(d.Engine.Mode, "detect");
  EXPECT_EQ(d.Engine.ScriptModel, "report");
  EXPECT_TRUE(d.Engine.ClamAV == ClamAVPolicy{});

  LocalPolicy noDecoys;
  noDecoys.Ransomware.Dirs = {"/x"};
  PolicyDocument nd = noDecoys.Document("darwin");
  // Listing a folder does not switch decoys on. Enabled must be an explicit false, since an absent
  // value would make Directories return whatever CanaryDirs holds.
  EXPECT_EQ(nd.Ransomware.Enabled, std::optional<bool>(false));
  EXPECT_TRUE(nd.Ransomware.CanaryDirs.empty());
}

TEST(LocalPolicy, ShieldsOverlayTheConsoleDocument) {
  PolicyDocument console;
  console.Web.Mode = "dns";
  console.Web.BlockedDomains = {"bad.com"};
  console.Web.Categories = {"ads"};
  console.Web.Feeds = {WebFeed{"f", "https://x", "ads", ""}};
  console.Firewall.Rules = {FirewallRule{.Direction = "in", .Action = "deny", .Protocol = "tcp", .Port = 23}};
  console.IDS.BlockMinutes = 30;

  LocalPolicy off;
  off.Web.Mode = "off";
  off.IDS = {true, "block"};
  off.Devices.USBStorage = "block";
  PolicyDocument a = console;
  off.Shields(a, "darwin");
  EXPECT_EQ(a.Web.Mode, "off");
  // Turning the filter off clears the console's categories and feeds, but its blocked domains,
  // firewall rule and 30 block minutes survive.
  EXPECT_TRUE(a.Web.Categories.IsNil());
  EXPECT_TRUE(a.Web.Feeds.IsNil());
  EXPECT_EQ(a.Web.BlockedDomains, std::vector<std::string>{"bad.com"});
  EXPECT_EQ(a.Firewall.Rules.size(), 1u);
  EXPECT_EQ(a.IDS.BlockMinutes, 30);
  EXPECT_TRUE(a.IDS.Enabled);
  EXPECT_EQ(a.IDS.Mode, "block");
  EXPECT_EQ(a.Devices.USBStorage, "block");
  EXPECT_EQ(a.Ransomware.Enabled, std::optional<bool>(false));

  LocalPolicy dns;
  dns.Web.Mode = "dns";
  PolicyDocument b = console;
  dns.Shields(b, "darwin");
  EXPECT_EQ(b.Web.Categories, std::vector<std::string>{"ads"});
  EXPECT_EQ(b.Web.Feeds.size(), 1u);
  dns.Web.Categories = {"malware"};
  // Applied a second time to the same document: local categories replace the console's, giving
  // {"malware"} and not {"ads", "malware"}. With none set locally, the console's {"ads"} stayed.
  dns.Shields(b, "darwin");
  EXPECT_EQ(b.Web.Categories, std::vector<std::string>{"malware"});
}

TEST(RansomwarePolicy, Directories) {
  RansomwarePolicy absent;
  EXPECT_TRUE(absent.Directories("darwin").empty());
  absent.CanaryDirs = {"/a"};
  EXPECT_EQ(absent.Directories("darwin"), std::vector<std::string>{"/a"});
  RansomwarePolicy off{false, {"/a"}};
  EXPECT_TRUE(off.Directories("darwin").empty());
  RansomwarePolicy on{true, {}};
  EXPECT_EQ(on.Directories("windows"), std::vector<std::string>{"C:\\Users\\Public\\Documents"});
  // A platform without a folder of its own falls back to /var/tmp.
  EXPECT_EQ(on.Directories("plan9"), std::vector<std::string>{"/var/tmp"});
}

}  // namespace
}  // namespace protocol
