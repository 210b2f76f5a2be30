/*
 * Decides which firewall rules, IDS settings and download-hold settings of a policy are
 * acceptable. A rule with an App goes to ValidAppRule and one without to ValidPortRule, and their
 * vocabularies differ: the first takes "block" where the second takes "deny". Rules are accepted
 * or refused whole and never altered. NormalizeIDS instead fills zero fields with defaults before
 * it checks ranges, and SandboxPolicy copies its fields and leaves the limits to Defaults.
 */
#include "internal/protocol/validation.h"

#include <arpa/inet.h>

#include "internal/base/gofmt.h"
#include "internal/protocol/ip_text.h"
#include "internal/protocol/vocabulary.h"

namespace protocol {

std::string RuleText(const FirewallRule& r) {
  return base::PlusV({{"App", r.App},
                      {"Ports", base::ListV(std::vector<int64_t>(r.Ports))},
                      {"Remote", r.Remote},
                      {"User", r.User},
                      {"Direction", r.Direction},
                      {"Action", r.Action},
                      {"Protocol", r.Protocol},
                      {"Port", std::to_string(r.Port)}});
}

namespace {

bool IsOneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (v == w) return true;
  return false;
}

bool ValidPort(int64_t p) { return p >= 1 && p <= 65535; }

// An address exactly as inet_pton takes it (no zone), optionally followed by
// "/" and a plain decimal prefix length within the family's range. The text
// ends up in packet-filter rule scripts, so nothing looser may pass.
bool ValidRemote(std::string_view remote) {
  if (remote.size() > 64) return false;
  std::string address(remote);
  std::string prefix;
  if (auto slash = address.find('/'); slash != std::string::npos) {
    prefix = address.substr(slash + 1);
    address.resize(slash);
    if (prefix.empty() || prefix.size() > 3) return false;
    for (char c : prefix)
      if (c < '0' || c > '9') return false;
    if (prefix.size() > 1 && prefix[0] == '0') return false;
  }
  int family = AddressFamilyOf(address);
  if (family == 0) return false;
  return prefix.empty() || std::stoi(prefix) <= (family == AF_INET ? 32 : 128);
}

// Accepts an absolute path, by leading slash or drive, that names a file and has no "." or ".."
// element. Both slash kinds separate elements, whichever form the path has.
bool ValidProgramPath(std::string_view app) {
  std::string_view path = app;
  if (MatchesWindowsDrive(app)) {
    // Without the drive prefix any colon left is an error: "C:\a:b" becomes "\a:b" and is refused.
    path = app.substr(2);
  } else if (!app.starts_with('/')) {
    return false;
  }
  if (path.find(':') != std::string_view::npos || path.starts_with("//")) return false;
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) return false;
  size_t start = 0;
  // "/bin/../x" yields an empty piece, "bin" and then "..", which refuses it. The last piece has
  // no separator, so end is set to the size and the next start lies past it, ending the loop.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (piece == "." || piece == "..") return false;
    start = end + 1;
  }
  return true;
}

bool ValidAppRule(const FirewallRule& r) {
  if (r.App.size() > 1024 || !MatchesAppPath(r.App)) return false;
  if (!IsFirewallUnit(r.App) && !ValidProgramPath(r.App)) return false;
  // Application rules carry their ports in the Ports list, so the single Port has to stay 0.
  if (!IsOneOf(r.Direction, {"in", "out", "both"}) || !IsOneOf(r.Action, {"allow", "block"}) ||
      !IsOneOf(r.Protocol, {"", "any", "tcp", "udp"}) || r.Port != 0)
    return false;
  if (r.Ports.size() > 64) return false;
  // A port list needs a protocol that has ports, so an empty protocol or "any" is accepted only
  // without one.
  if (!r.Ports.empty() && !IsOneOf(r.Protocol, {"tcp", "udp"})) return false;
  for (int64_t p : r.Ports)
    if (!ValidPort(p)) return false;
  if (!r.Remote.empty() && !ValidRemote(r.Remote)) return false;
  if (!r.User.empty()) {
    // The pattern is tested first because std::stoull throws on text it can't convert. A user goes
    // only with a slash path, not with a unit or a drive path.
    if (!MatchesUserID(r.User) || std::stoull(r.User) > 4294967294ULL || !r.App.starts_with('/')) return false;
  }
  return true;
}

// The fields that only application rules use must be empty, so a port rule that sets a remote is
// refused instead of having it ignored.
bool ValidPortRule(const FirewallRule& r) {
  return IsOneOf(r.Direction, {"in", "out"}) && IsOneOf(r.Action, {"allow", "deny"}) &&
         IsOneOf(r.Protocol, {"tcp", "udp"}) && ValidPort(r.Port) && r.Ports.empty() && r.Remote.empty() &&
         r.User.empty();
}

}  // namespace

base::Status ValidateFirewallRule(const FirewallRule& rule) {
  bool ok = rule.App.empty() ? ValidPortRule(rule) : ValidAppRule(rule);
  if (!ok) return base::Fail("regla de firewall no válida: " + RuleText(rule));
  return {};
}

bool IsFirewallUnit(std::string_view app) {
  return app.size() <= 256 && MatchesServiceUnit(app) && app.find("..") == std::string_view::npos;
}

bool IsWindowsApp(std::string_view app) { return MatchesWindowsDrive(app); }

NormalizedIDS NormalizeIDS(IDSPolicy ids) {
  static const base::Error errMode("modo IDS no válido");
  static const base::Error errDuration("duración IDS no válida");
  static const base::Error errThreshold("umbral IDS no válido");
  if (ids.Mode.empty()) ids.Mode = "detect";
  if (ids.Mode != "detect" && ids.Mode != "block") return {ids, base::Fail(errMode)};
  // Zero counts as unset and becomes 5, whereas -1 is kept and fails the range check.
  if (ids.BlockMinutes == 0) ids.BlockMinutes = 5;
  if (ids.BlockMinutes < 1 || ids.BlockMinutes > 1440) return {ids, base::Fail(errDuration)};
  // The member pointer lets one loop fill and check all three thresholds.
  struct Default {
    IDSThreshold IDSThresholds::*threshold;
    int64_t count, window;
  };
  for (const Default& d : {Default{&IDSThresholds::BruteForce, 10, 60}, Default{&IDSThresholds::PortScan, 20, 30},
                           Default{&IDSThresholds::Outbound, 30, 30}}) {
    IDSThreshold& t = ids.Thresholds.*d.threshold;
    // Count and window default separately: Outbound {0, 4} becomes {30, 4} and is then refused
    // because its window is below 5.
    if (t.Count == 0) t.Count = d.count;
    if (t.WindowSeconds == 0) t.WindowSeconds = d.window;
    if (t.Count < 2 || t.Count > 10000 || t.WindowSeconds < 5 || t.WindowSeconds > 3600)
      return {ids, base::Fail(errThreshold)};
  }
  return {ids, {}};
}

sandboxhold::Policy SandboxPolicy(const PolicyDocument& document) {
  const EngineSection& e = document.Engine;
  sandboxhold::Policy p;
  p.Mode = e.SandboxHold;
  p.TimeoutSeconds = e.SandboxTimeoutSeconds;
  p.TimeoutAction = e.SandboxTimeoutAction;
  p.MaxBytes = e.SandboxMaxBytes;
  p.MaxPerHour = e.SandboxMaxPerHour;
  // An empty list is not assigned, so TrustedPublishers stays nil instead of becoming an empty
  // list.
  if (!e.SandboxTrustedPublishers.empty()) p.TrustedPublishers = std::vector<std::string>(e.SandboxTrustedPublishers);
  return p.Defaults();
}

}  // namespace protocol
