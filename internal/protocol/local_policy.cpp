/*
 * Checks a local policy and turns it into the document form that a console would send. Validate
 * fills in defaults and normalises domains in place, so it belongs before Document and Shields,
 * which copy the modes as they stand. Document builds a complete policy with fixed values for what
 * cannot be set locally, while Shields changes selected fields of an existing document. Both
 * translate the ransomware settings through the same helper.
 */
#include "internal/protocol/local_policy.h"

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/protocol/validation.h"
#include "internal/protocol/vocabulary.h"

namespace protocol {

namespace {

constexpr size_t kMaxDomains = 5000;
constexpr size_t kMaxRules = 200;
constexpr size_t kMaxDecoyDirs = 10;

// An empty value takes the default; a value outside the list fails and is left empty.
base::Status OneOf(std::string& value, std::string_view fallback, std::initializer_list<std::string_view> allowed,
                   std::string_view prefix) {
  // The default goes through the same check, so fallback must be one of the allowed words.
  if (value.empty()) value = fallback;
  for (auto word : allowed)
    if (value == word) return {};
  // Copied before the value is cleared, for the error message.
  std::string given = value;
  value.clear();
  return base::Fail(base::Error::Wrap(prefix, base::Error("valor no válido: " + base::Quote(given))));
}

// Writes back trimmed, lower-case names. It stops at the first bad one, leaving those before it
// already normalised; the message quotes the name as it was given.
base::Status NormalizeDomains(base::Slice<std::string>& domains) {
  if (domains.size() > kMaxDomains) return base::Fail("demasiados dominios");
  for (std::string& domain : domains) {
    std::string given = domain;
    domain = base::ToLower(base::TrimSpace(domain));
    if (!MatchesDomain(domain)) return base::Fail("dominio no válido: " + base::Quote(given));
  }
  return {};
}

bool ValidDecoyDir(const std::string& dir) {
  // Refuses ".." anywhere, so a harmless "/tmp/a..b" fails too.
  return (dir.starts_with('/') || MatchesWindowsDrive(dir)) && dir.find("..") == std::string::npos && dir.size() <= 512;
}

}  // namespace

base::Status LocalPolicy::Validate() {
  if (auto s = OneOf(OnAccess.Mode, "off", {"off", "exec", "open"}, "análisis al acceso"); !s) return s;
  // Has to run before the category check: with categories but no mode, the mode becomes "hosts"
  // here and the policy is then refused.
  if (auto s = OneOf(Web.Mode, "hosts", {"off", "hosts", "dns", "dns-audit"}, "control web"); !s) return s;
  if (Web.Categories.size() > kWebCategories.size()) return base::Fail("demasiadas categorías");
  for (const std::string& category : Web.Categories)
    if (!IsWebCategory(category)) return base::Fail("categoría desconocida: " + base::Quote(category));
  if (!Web.Categories.empty() && (Web.Mode == "hosts" || Web.Mode == "off"))
    return base::Fail("las categorías necesitan el filtro DNS (modo dns o dns-audit)");
  if (auto s = NormalizeDomains(Web.BlockedDomains); !s) return s;
  if (auto s = NormalizeDomains(Web.AllowedDomains); !s) return s;
  if (Firewall.Rules.size() > kMaxRules) return base::Fail("demasiadas reglas de firewall");
  for (const FirewallRule& rule : Firewall.Rules)
    if (auto s = ValidateFirewallRule(rule); !s) return s;
  if (auto s = OneOf(Devices.USBStorage, "audit", {"allow", "audit", "block"}, "USB"); !s) return s;
  if (Ransomware.Dirs.size() > kMaxDecoyDirs) return base::Fail("demasiadas carpetas de señuelos");
  for (const std::string& dir : Ransomware.Dirs)
    if (!ValidDecoyDir(dir)) return base::Fail("carpeta de señuelos no válida: " + base::Quote(dir));
  return OneOf(IDS.Mode, "detect", {"detect", "block"}, "IDS");
}

namespace {

RansomwarePolicy TranslateRansomware(const LocalRansomware& local, std::string_view platform) {
  RansomwarePolicy r;
  r.Enabled = local.Enabled;
  // While disabled, no folders are passed on, even if some are configured.
  if (local.Enabled) r.CanaryDirs = local.Dirs.empty() ? DefaultCanaryDirs(platform) : local.Dirs;
  return r;
}

}  // namespace

// An unvalidated policy would carry its empty modes into the document, since the defaults are
// filled in by Validate.
PolicyDocument LocalPolicy::Document(std::string_view platform) const {
  PolicyDocument d;
  d.IDS.Enabled = IDS.Enabled;
  d.IDS.Mode = IDS.Mode;
  d.IDS.BlockMinutes = 5;
  d.IDS.Thresholds = {{10, 60}, {20, 30}, {30, 30}};
  d.PollSeconds = 60;
  d.Firewall.Rules = Firewall.Rules;
  d.Firewall.System = Firewall.System;
  d.Web.Mode = Web.Mode;
  // Stays an empty list when the web filter is off or no domain is blocked.
  d.Web.BlockedDomains.MakeEmpty();
  if (Web.Mode != "off") {
    // Copied only when it has entries, so that an empty local list does not replace the one made
    // above.
    if (!Web.BlockedDomains.empty()) d.Web.BlockedDomains = Web.BlockedDomains;
    d.Web.AllowedDomains = Web.AllowedDomains;
    d.Web.Categories = Web.Categories;
    d.Web.FeedHours = 12;
  }
  d.Devices.USBStorage = Devices.USBStorage;
  d.OnAccess.Mode = OnAccess.Mode;
  d.Ransomware = TranslateRansomware(Ransomware, platform);
  d.AppControl.Mode = "off";
  d.Applications.Mode = "off";
  d.Behavior.Mode = "detect";
  d.Behavior.ETW.MaxEventsPerSecond = 2000;
  d.Engine.Mode = "detect";
  d.Engine.ScriptModel = "report";
  return d;
}

// Changes just the shield settings; the document's firewall rules, its blocked and allowed domains
// and its engine and behaviour settings stay as they were.
void LocalPolicy::Shields(PolicyDocument& document, std::string_view platform) const {
  document.OnAccess.Mode = OnAccess.Mode;
  document.Web.Mode = Web.Mode;
  // Off also drops the document's categories and feeds. Otherwise local categories replace the
  // document's, and an empty local list leaves them in place.
  if (Web.Mode == "off") {
    document.Web.Categories.SetNil();
    document.Web.Feeds.SetNil();
  } else if (!Web.Categories.empty()) {
    document.Web.Categories = Web.Categories;
  }
  document.Firewall.System = Firewall.System;
  // Replaced whole: the document's own decoy folders do not survive, even when the local list is
  // empty.
  document.Ransomware = TranslateRansomware(Ransomware, platform);
  document.Devices.USBStorage = Devices.USBStorage;
  document.IDS.Enabled = IDS.Enabled;
  document.IDS.Mode = IDS.Mode;
}

LocalPolicy PersonalDefault() {
  LocalPolicy p;
  p.OnAccess.Mode = "exec";
  // The categories below need a DNS mode; with "hosts" Validate would refuse this profile.
  p.Web.Mode = "dns";
  p.Web.Categories = {"phishing", "malware"};
  p.Firewall.System = true;
  // Dirs stays empty, so the platform's default folder is used.
  p.Ransomware.Enabled = true;
  p.Devices.USBStorage = "audit";
  p.IDS.Enabled = true;
  p.IDS.Mode = "detect";
  return p;
}

base::Slice<std::string> DefaultCanaryDirs(std::string_view platform) {
  if (platform == "darwin") return {"/Users/Shared"};
  if (platform == "windows") return {"C:\\Users\\Public\\Documents"};
  // Any other platform name, including an empty one, ends up here.
  return {"/var/tmp"};
}

// Enabled has three states. Unset returns the listed folders as they are, possibly none; false
// returns none even if some are listed; true with an empty list falls back to the default,
// "/Users/Shared" on "darwin".
Slice<std::string> RansomwarePolicy::Directories(std::string_view platform) const {
  if (!Enabled.has_value()) return CanaryDirs;
  if (!*Enabled) return {};
  return CanaryDirs.empty() ? DefaultCanaryDirs(platform) : CanaryDirs;
}

}  // namespace protocol
