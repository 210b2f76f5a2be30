// "getProtection": the six shields, each module's state, recent detections
// and, under a local policy, the newest events.
#include <array>
#include <utility>

#include "internal/agent/agent.h"
#include "internal/base/errno_error.h"
#include "internal/base/strings.h"
#include "internal/localapi/local_policy.h"
#include "internal/localapi/service.h"

namespace localapi {

namespace {

constexpr size_t kNewestEvents = 20;

// Orders states so that buildShield can keep the best of several modules: one active module
// outweighs another's error. A state not named here, "off" among them, ranks lowest.
int rank(std::string_view state) {
  if (state == "active") return 3;
  if (state == "limited") return 2;
  if (state == "error") return 1;
  return 0;
}

// One shield from its module keys, the first key's view winning ties.
Shield buildShield(bool on, std::string mode, std::initializer_list<std::string_view> keys,
                   const base::Map<std::string>& modules) {
  Shield shield{.On = on, .Mode = std::move(mode), .State = "off"};
  // A shield the policy does not ask for is "off" whatever its modules report, with no detail.
  if (!on) return shield;
  bool found = false;
  for (std::string_view key : keys) {
    auto it = modules.find(std::string(key));
    if (it == modules.end()) continue;
    const std::string& text = it->second;
    ModuleState candidate = moduleState(text);
    // The policy wants this shield, so a module that cannot work shows as "limited" with its
    // detail kept, and then outranks an error.
    if (candidate.State == "unavailable") candidate.State = "limited";
    if (text.starts_with("simulado")) {
      // moduleState reads this prefix as "off"; for a shield that is on it becomes "limited", with
      // a fixed detail in place of the module's own.
      candidate = {"limited", "simulado (dry-run)"};
    } else if (candidate.State == "active" && text.ends_with(")")) {
      if (size_t open = text.rfind(" ("); open != std::string::npos) {
        // A closing remark in brackets marks a restriction and becomes the detail without them.
        // For "activo (montajes vigilados)" open is 6 and the size 27, so 18 characters are taken
        // from index 8: "montajes vigilados".
        candidate = {"limited", text.substr(open + 2, text.size() - open - 3)};
      }
    }
    // The first module present is taken whatever its rank; otherwise a lone module that is "off"
    // would lose its detail.
    if (!found || rank(candidate.State) > rank(shield.State)) {
      shield.State = candidate.State;
      shield.Detail = candidate.Detail;
    }
    found = true;
  }
  // The shield is on but none of its modules has reported yet.
  if (!found) {
    shield.State = "limited";
    shield.Detail = "arrancando";
  }
  return shield;
}

Shield firewallShield(const protocol::PolicyDocument& document, const base::Map<std::string>& modules) {
  const bool rules = !document.Firewall.Rules.empty();
  if (!document.Firewall.System) return buildShield(rules, "rules", {"firewall"}, modules);
  Shield shield = buildShield(true, "system", {"systemfw"}, modules);
  if (rules) {
    Shield ports = buildShield(true, "rules", {"firewall"}, modules);
    // Only an error of the port rules shows through; when they are merely limited, the system
    // firewall's state stands.
    if (ports.State == "error") {
      shield.State = "error";
      shield.Detail = ports.Detail;
    }
  }
  return shield;
}

}  // namespace

// Tries the prefixes in table order and returns what follows the match as the detail, without
// leading colons or outer blanks: "apagado::  nota  " gives "off" and "nota". A text with no known
// prefix counts as active and is kept whole, as "vigilando 3 carpetas" is.
ModuleState moduleState(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPrefixes = {{
      {"activo", "active"},
      {"apagado", "off"},
      {"simulado", "off"},
      {"error", "error"},
      {"no disponible", "unavailable"},
      {"sin efecto", "unavailable"},
      {"sin permiso", "unavailable"},
      {"sin driver", "unavailable"},
  }};
  for (const auto& [prefix, state] : kPrefixes) {
    if (!text.starts_with(prefix)) continue;
    std::string_view rest = text.substr(prefix.size());
    while (rest.starts_with(':')) rest.remove_prefix(1);
    return ModuleState{.State = std::string(state), .Detail = base::TrimSpace(rest)};
  }
  return ModuleState{.State = "active", .Detail = std::string(text)};
}

// Decides from the policy alone which shields are on and leaves their state to the modules' texts.
// All six keys are set even when everything is off.
base::Map<Shield> shields(const base::Map<std::string>& modules, const protocol::PolicyDocument& document) {
  const auto& onAccess = document.OnAccess.Mode;
  const auto& web = document.Web;
  const auto& usb = document.Devices.USBStorage;
  // "off" wins over any list. An empty mode or "hosts" needs a blocked domain or a category to
  // count as on; any other mode is enough by itself.
  const bool webOn = web.Mode != "off" && ((!web.Mode.empty() && web.Mode != "hosts") || !web.BlockedDomains.empty() ||
                                           !web.Categories.empty());
  // An explicit value wins, even false with directories listed; when unset, having canary
  // directories turns the shield on.
  const bool ransomwareOn = document.Ransomware.Enabled.value_or(!document.Ransomware.CanaryDirs.empty());
  base::Map<Shield> out;
  out.MakeEmpty();
  out["files"] = buildShield(!onAccess.empty() && onAccess != "off", onAccess, {"onaccess", "launch"}, modules);
  out["web"] = buildShield(webOn, web.Mode, {"web"}, modules);
  out["firewall"] = firewallShield(document, modules);
  out["ransomware"] = buildShield(ransomwareOn, "", {"ransomware"}, modules);
  out["usb"] = buildShield(!usb.empty() && usb != "allow", usb, {"usb"}, modules);
  out["ids"] = buildShield(document.IDS.Enabled, document.IDS.Mode, {"ids"}, modules);
  return out;
}

// Extends what status() answers. It first picks the state file, the local one when not enrolled,
// and then derives modules, shields, detections and events from it. If that file exists but fails
// to load, the answer goes back without those parts.
Response LocalService::protection() {
  Response answer = status();
  std::string statePath = StatePath;
  std::optional<storedPolicy> local;
  if (!answer.Enrolled) {
    statePath = LocalStatePath(StatePath);
    if (auto [stored, read] = readLocalPolicy(StatePath); read) {
      answer.Local = true;
      answer.Policy = stored.Policy;
      answer.PolicyVersion = stored.Version;
      // Comes last because the move empties stored, which the lines above still read.
      local = std::move(stored);
    }
  }
  agent::State state;
  if (auto loaded = agent::Load(statePath); loaded) {
    state = std::move(*loaded);
  } else if (!base::IsNotExist(loaded.error())) {
    return answer;
  }

  answer.Protection.MakeEmpty();
  for (const auto& [key, text] : state.Modules) answer.Protection[key] = moduleState(text);
  answer.Managed = answer.Enrolled;
  answer.LocalControl = answer.Enrolled ? agent::LocalControl(state) : "admins";

  // Stays empty when enrolled without a policy, or with no policy at all, and then every shield is
  // off.
  protocol::PolicyDocument document;
  if (answer.Enrolled && state.Policy) {
    document = state.Policy->Document;
  } else if (local) {
    document = local->Policy.Document(Platform);
  }
  answer.Shields = shields(state.Modules, document);

  const auto recent = agent::RecentDetections(state.Detections, base::Time::Now());
  answer.Detections = std::vector<protocol::Detection>(recent.begin(), recent.end());
  answer.LastEventID = state.DetectionSeq;
  if (answer.Local) {
    base::Slice<protocol::Event> newest;
    // Walks from the back, so the last event comes first; of 25 pending, the last 20 are sent.
    for (auto it = state.Pending.rbegin(); it != state.Pending.rend() && newest.size() < kNewestEvents; ++it) {
      newest.push_back(*it);
    }
    answer.Events = std::move(newest);
  }
  return answer;
}

}  // namespace localapi
