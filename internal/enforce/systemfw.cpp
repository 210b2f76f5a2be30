/*
 * Reads the state of the macOS or Windows firewall into a snapshot and builds the plans that
 * switch it on or put a snapshot back. Reading goes through query and then a parser, and the first
 * failure ends it without a partial snapshot. The plan functions run nothing themselves; the
 * caller applies their steps. The platform string picks the branch throughout, and others than
 * darwin and windows get ErrNoSystemFirewall. The one piece of shared state is the macOS tool's
 * path, kept behind a mutex and read anew for each step.
 */
#include "internal/enforce/systemfw.h"

#include <mutex>

#include <re2/re2.h>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/enforce/isolate.h"
#include "internal/enforce/patterns.h"

namespace enforce {
namespace {

// Guards the path inside socketFilterPathLocked, which takes no lock itself.
std::mutex socket_filter_mu;
// Call only with socket_filter_mu held, and don't keep the reference after the lock is released.
std::string& socketFilterPathLocked() {
  static std::string path = "/usr/libexec/ApplicationFirewall/socketfilterfw";
  return path;
}

base::Result<MacFirewall> readMac(const base::Context& context, Runner& runner) {
  std::string answers[4];
  const char* options[4] = {"--getglobalstate", "--getallowsigned", "--getblockall", "--getstealthmode"};
  // The options stand in the order of ParseMacFirewall's parameters; changing one order without
  // the other would mix up the settings.
  for (int i = 0; i < 4; ++i) {
    StepOutput out = query(context, runner, Step{.Name = SocketFilterPath(), .Args = {options[i]}});
    if (!out.status) return std::unexpected(out.status.error());
    answers[i] = std::move(out.output);
  }
  return ParseMacFirewall(answers[0], answers[1], answers[2], answers[3]);
}

}  // namespace

const base::Error& ErrNoSystemFirewall() {
  static const base::Error error("firewall del sistema no disponible en esta plataforma");
  return error;
}

std::string SocketFilterPath() {
  std::lock_guard lock(socket_filter_mu);
  // The copy is made before the lock is released, so a later SetSocketFilterPath can't change what
  // the caller holds.
  return socketFilterPathLocked();
}

void SetSocketFilterPath(std::string path) {
  std::lock_guard lock(socket_filter_mu);
  socketFilterPathLocked() = std::move(path);
}

bool on(std::string_view text) {
  const std::string folded = base::ToLower(text);
  // "disabled" vetoes this test, so "enabled but disabled" is not on. Such text still goes on to
  // the check of its ending.
  if (folded.find("enabled") != std::string::npos && folded.find("disabled") == std::string::npos) return true;
  const std::string trimmed = base::TrimSpace(folded);
  // The space before "on" is required: " x oN\n" counts as on, but a bare "on" or one after a tab
  // doesn't.
  return trimmed.size() >= 3 && trimmed.ends_with(" on");
}

base::Result<MacFirewall> ParseMacFirewall(std::string_view global, std::string_view signed_software,
                                           std::string_view block_all, std::string_view stealth) {
  std::string digit;
  if (!RE2::PartialMatch(global, macStatePattern(), &digit)) {
    return base::Fail("estado del Application Firewall desconocido: " + base::Quote(base::TrimSpace(global)));
  }
  // Any captured digit but 0 means enabled, so "(State = 2)" counts as on just like 1.
  MacFirewall settings{.Enabled = digit != "0"};
  // Each line is judged alone, and a later line for the same setting overrides an earlier one. A
  // setting with no line stays false.
  for (std::string_view line : base::Split(signed_software, '\n')) {
    const std::string folded = base::ToLower(line);
    if (folded.find("built-in") != std::string::npos) {
      settings.SignedBuilt = on(line);
    } else if (folded.find("downloaded") != std::string::npos) {
      settings.SignedApps = on(line);
    }
  }
  settings.BlockAll = on(block_all);
  settings.Stealth = on(stealth);
  return settings;
}

// Apply stops at the first failed step, so with the global state last, a failed option leaves the
// firewall's main switch as it was.
Plan macFirewallSteps(const MacFirewall& settings) {
  Plan plan;
  for (auto [option, value] : {std::pair{"--setblockall", settings.BlockAll},
                               std::pair{"--setstealthmode", settings.Stealth},
                               std::pair{"--setallowsigned", settings.SignedBuilt},
                               std::pair{"--setallowsignedapp", settings.SignedApps},
                               std::pair{"--setglobalstate", settings.Enabled}}) {
    plan.push_back(Step{.Name = SocketFilterPath(), .Args = {option, value ? "on" : "off"}});
  }
  return plan;
}

base::Result<SystemFirewall> ReadSystemFirewall(const base::Context& context, Runner& runner,
                                                std::string_view platform) {
  SystemFirewall snapshot{.Platform = std::string(platform)};
  if (platform == "darwin") {
    auto mac = readMac(context, runner);
    if (!mac) return std::unexpected(mac.error());
    snapshot.Mac = *mac;
    return snapshot;
  }
  if (platform == "windows") {
    StepOutput out = query(context, runner, powershell(kFirewallProfileQuery));
    if (!out.status) return std::unexpected(out.status.error());
    auto profiles = ParseFirewallProfiles(out.output);
    if (!profiles) return std::unexpected(profiles.error());
    snapshot.Windows = std::move(*profiles);
    return snapshot;
  }
  return std::unexpected(ErrNoSystemFirewall());
}

base::Result<Plan> SystemFirewallOnPlan(std::string_view platform) {
  if (platform == "darwin") {
    // BlockAll and Stealth aren't named and so are false, which means the plan actively sends
    // "off" for both.
    return macFirewallSteps(MacFirewall{.Enabled = true, .SignedBuilt = true, .SignedApps = true});
  }
  if (platform == "windows") {
    return Plan{
        powershell(std::string(kStopOnError) + "Set-NetFirewallProfile -Profile Domain,Private,Public -Enabled True")};
  }
  return std::unexpected(ErrNoSystemFirewall());
}

base::Result<Plan> SystemFirewallRestorePlan(const SystemFirewall& snapshot) {
  if (snapshot.Platform == "darwin") {
    // Without this check a snapshot lacking its settings would have nothing to restore from; it is
    // refused instead of being read as all off.
    if (!snapshot.Mac) return base::Fail("instantánea sin datos de macOS");
    return macFirewallSteps(*snapshot.Mac);
  }
  if (snapshot.Platform == "windows") {
    Plan plan;
    for (const FirewallProfile& p : snapshot.Windows) {
      // The name goes unquoted into a PowerShell command, so it must match the pattern in full.
      // One bad name drops the whole plan, including steps already built for earlier profiles.
      if (!RE2::FullMatch(p.Name, profileNamePattern())) return base::Fail("perfil no válido: " + base::Quote(p.Name));
      plan.push_back(powershell(std::string(kStopOnError) + "Set-NetFirewallProfile -Name " + p.Name + " -Enabled " +
                                (p.Enabled ? "True" : "False")));
    }
    return plan;
  }
  return std::unexpected(ErrNoSystemFirewall());
}

}  // namespace enforce
