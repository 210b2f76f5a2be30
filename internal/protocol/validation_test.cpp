/*
 * Pins down the limits of the firewall, IDS and download-hold checks, mostly with tables of cases
 * on both sides of a boundary. PortRule and AppRule build the two kinds of rule, and small lambdas
 * add one further field to a copy. The exact error texts are compared as well, since they include
 * the printed rule or tell which IDS check failed. The cases are plain values and need neither
 * files nor tools.
 */
#include "internal/protocol/validation.h"

#include <gtest/gtest.h>

namespace protocol {
namespace {

// App stays empty, which is what makes ValidateFirewallRule apply the port-rule checks.
FirewallRule PortRule(std::string dir, std::string action, std::string proto, int64_t port) {
  FirewallRule r;
  r.Direction = std::move(dir);
  r.Action = std::move(action);
  r.Protocol = std::move(proto);
  r.Port = port;
  return r;
}

// The defaults are valid for an acceptable application text, so a case that passes only a path
// tests that path.
FirewallRule AppRule(std::string app, std::string dir = "out", std::string action = "block", std::string proto = "") {
  FirewallRule r;
  r.App = std::move(app);
  r.Direction = std::move(dir);
  r.Action = std::move(action);
  r.Protocol = std::move(proto);
  return r;
}

TEST(FirewallRule, ErrorPrintsTheWholeRule) {
  FirewallRule r = AppRule("/bin/x", "in", "allow", "tcp");
  r.Ports = {80, 443};
  // The leading zero is the only thing wrong with this rule. The ports and the other fields are
  // valid, and the message must still print them all.
  r.User = "0501";
  auto s = ValidateFirewallRule(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "regla de firewall no válida: {App:/bin/x Ports:[80 443] Remote: User:0501 Direction:in Action:allow "
            "Protocol:tcp Port:0}");
  // "block" belongs to application rules, so a port rule with it is refused. The text also shows
  // how unset fields print: an empty list as "[]" and an empty string as nothing.
  auto p = ValidateFirewallRule(PortRule("in", "block", "tcp", 22));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "regla de firewall no válida: {App: Ports:[] Remote: User: Direction:in Action:block Protocol:tcp Port:22}");
}

TEST(FirewallRule, Table) {
  // These helpers take the rule by value and return the changed copy, so they can wrap a builder
  // call inside the table.
  auto withRemote = [](FirewallRule r, std::string remote) {
    r.Remote = std::move(remote);
    return r;
  };
  auto withUser = [](FirewallRule r, std::string user) {
    r.User = std::move(user);
    return r;
  };
  auto withPorts = [](FirewallRule r, std::vector<int64_t> ports) {
    r.Ports = std::move(ports);
    return r;
  };
  const std::string macApp = "/Applications/App.app/Contents/MacOS/App";
  // Several rows sit one step past a limit. 249 letters plus ".service" make 257 bytes where a
  // unit may have 256, and a slash plus 1024 letters make 1025 where an application may have 1024.
  // The 64 and 65 port rows do the same for the list.
  struct Case {
    FirewallRule rule;
    bool valid;
    // Printed on a mismatch, as the rows have no other name.
    const char* why;
  } cases[] = {
      {PortRule("in", "allow", "tcp", 22), true, "port rule"},
      {PortRule("out", "deny", "udp", 65535), true, "top port"},
      {PortRule("in", "allow", "tcp", 0), false, "port 0"},
      {PortRule("in", "allow", "tcp", 65536), false, "port past range"},
      {PortRule("both", "allow", "tcp", 22), false, "both on a port rule"},
      {PortRule("in", "allow", "any", 22), false, "any on a port rule"},
      {withRemote(PortRule("in", "allow", "tcp", 22), "10.0.0.1"), false, "remote on a port rule"},
      {AppRule("sshd.service"), true, "unit"},
      {AppRule(std::string(249, 'a') + ".service"), false, "257-byte unit"},
      {AppRule("a..b.service"), false, "unit with two dots"},
      {AppRule("C:\\Program Files\\App\\app.exe", "both", "block", "any"), true, "windows path"},
      {withUser(AppRule("C:\\Program Files\\App\\app.exe", "both", "block", "any"), "501"), false, "user on windows"},
      {withUser(AppRule("sshd.service"), "501"), false, "user on unit"},
      {withUser(AppRule(macApp), "501"), true, "user on program"},
      {withUser(AppRule(macApp), "4294967294"), true, "largest user"},
      {withUser(AppRule(macApp), "4294967295"), false, "user past range"},
      {withUser(AppRule(macApp), "0501"), false, "leading zero user"},
      {AppRule("//server/x"), false, "two leading slashes"},
      {AppRule("/bin/"), false, "trailing slash"},
      {AppRule("/bin/./x"), false, "dot element"},
      {AppRule("/bin/../x"), false, "dot-dot element"},
      {AppRule("C:\\a\\..\\x.exe"), false, "dot-dot after drive"},
      {AppRule("C:\\a:b"), false, "colon after drive"},
      {AppRule("/Users/José/x"), false, "accented letter"},
      {AppRule("bin/x"), false, "relative path"},
      {AppRule("/" + std::string(1024, 'a')), false, "1025-byte app"},
      {withPorts(AppRule(macApp, "out", "allow", "any"), {80, 443}), false, "ports with any"},
      {withPorts(AppRule(macApp, "out", "allow", "tcp"), {80, 443}), true, "ports with tcp"},
      {withPorts(AppRule(macApp, "out", "allow", "tcp"), std::vector<int64_t>(65, 80)), false, "65 ports"},
      {withPorts(AppRule(macApp, "out", "allow", "tcp"), std::vector<int64_t>(64, 80)), true, "64 ports"},
      {withPorts(AppRule(macApp, "out", "allow", "tcp"), {0}), false, "port 0 in list"},
      {withRemote(AppRule(macApp), "10.0.0.0/8"), true, "v4 prefix"},
      {withRemote(AppRule(macApp), "2001:db8::1"), true, "bare v6"},
      {withRemote(AppRule(macApp), "2001:db8::/128"), true, "v6 full prefix"},
      {withRemote(AppRule(macApp), "10.0.0.0/33"), false, "v4 prefix 33"},
      {withRemote(AppRule(macApp), "10.0.0.0/08"), false, "prefix with leading zero"},
      {withRemote(AppRule(macApp), "10.0.0.0/+8"), false, "signed prefix"},
      {withRemote(AppRule(macApp), "fe80::1%en0"), false, "zone"},
      {withRemote(AppRule(macApp), "010.0.0.1"), false, "octal-looking octet"},
      {withRemote(AppRule(macApp), "example.com"), false, "host name"},
      {withRemote(AppRule(macApp), "10.0.0.1; pass all"), false, "rule text"},
      {withRemote(AppRule(macApp), std::string("10.0.0.1\0; pass all", 18)), false, "rule text after a NUL"},
      {withRemote(AppRule(macApp), std::string("10.0.0.0\0/8", 11)), false, "NUL before the prefix"},
      {AppRule(macApp, "out", "deny"), false, "deny on app rule"},
  };
  // The rows with a NUL pass an explicit length to std::string, because a plain literal would end
  // at the NUL and leave only a valid address. EXPECT_EQ lets the remaining rows run after a
  // mismatch.
  for (const auto& c : cases) EXPECT_EQ(ValidateFirewallRule(c.rule).has_value(), c.valid) << c.why;
}

TEST(NormalizeIDS, FillsDefaultsAndChecksRanges) {
  // With nothing set, every field must come back as its default and the result must pass the range
  // checks.
  auto zero = NormalizeIDS({});
  ASSERT_TRUE(zero.status);
  EXPECT_EQ(zero.policy.Mode, "detect");
  EXPECT_EQ(zero.policy.BlockMinutes, 5);
  EXPECT_EQ(zero.policy.Thresholds.BruteForce, (IDSThreshold{10, 60}));
  EXPECT_EQ(zero.policy.Thresholds.PortScan, (IDSThreshold{20, 30}));
  EXPECT_EQ(zero.policy.Thresholds.Outbound, (IDSThreshold{30, 30}));

  // Fields a row doesn't name are filled with valid defaults, so the named value alone decides the
  // outcome. BruteForce {1, 0} gets a window of 60 and fails on its count, which must be at least
  // 2. Outbound {0, 3601} gets a count of 30 and fails on its window, which may be at most 3600.
  struct Case {
    IDSPolicy in;
    const char* error;  // null when valid
  } cases[] = {
      {{.Mode = "block"}, nullptr},
      {{.Mode = "Block"}, "modo IDS no válido"},
      {{.BlockMinutes = 1440}, nullptr},
      {{.BlockMinutes = 1441}, "duración IDS no válida"},
      {{.BlockMinutes = -1}, "duración IDS no válida"},
      {{.Thresholds = {.BruteForce = {1, 0}}}, "umbral IDS no válido"},
      {{.Thresholds = {.BruteForce = {2, 3600}}}, nullptr},
      {{.Thresholds = {.PortScan = {10000, 5}}}, nullptr},
      {{.Thresholds = {.PortScan = {10001, 5}}}, "umbral IDS no válido"},
      {{.Thresholds = {.Outbound = {0, 4}}}, "umbral IDS no válido"},
      {{.Thresholds = {.Outbound = {0, 3601}}}, "umbral IDS no válido"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeIDS(c.in);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.status) << got.status.error().message();
    } else {
      // ASSERT_FALSE rather than EXPECT_FALSE, because the next line reads an error that exists
      // only on failure. A wrongly accepted row therefore ends the test.
      ASSERT_FALSE(got.status);
      EXPECT_EQ(got.status.error().message(), c.error);
    }
  }
}

TEST(SandboxPolicy, CopiesAndClamps) {
  PolicyDocument doc;
  doc.Engine.SandboxHold = "block";
  // One byte is below the smallest size allowed, so it must be raised to 16 << 20, which is
  // 16777216 bytes. The 60 seconds set next are within range and must come through unchanged.
  doc.Engine.SandboxMaxBytes = 1;
  doc.Engine.SandboxTimeoutSeconds = 60;
  doc.Engine.SandboxTimeoutAction = "allow";
  auto p = SandboxPolicy(doc);
  EXPECT_EQ(p.Mode, "block");
  EXPECT_EQ(p.MaxBytes, 16 << 20);
  EXPECT_EQ(p.TimeoutSeconds, 60);
  EXPECT_EQ(p.TimeoutAction, "allow");
  // Never set in the document, so the 10 shows that a missing limit is filled in too.
  EXPECT_EQ(p.MaxPerHour, 10);
  // Nil, not merely empty: a document that names no publishers must stay distinguishable from one
  // that sets a list.
  EXPECT_TRUE(p.TrustedPublishers.IsNil());
  // The document is changed and converted again, which shows that a list with entries is copied
  // through.
  doc.Engine.SandboxTrustedPublishers = {"Acme"};
  EXPECT_EQ(SandboxPolicy(doc).TrustedPublishers, std::vector<std::string>{"Acme"});
}

}  // namespace
}  // namespace protocol
