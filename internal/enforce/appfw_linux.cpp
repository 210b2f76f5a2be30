// Linux application rules: nftables matches sockets by owner (meta skuid) or
// by a systemd unit's control group, never by program path.
#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/strings.h"
#include "internal/enforce/appfw.h"
#include "internal/enforce/patterns.h"
#include "internal/protocol/validation.h"

namespace enforce {
namespace {

using protocol::FirewallRule;

constexpr char kAppTable[] = "vantor_app_policy";

// A rule whose nftables socket match has already been resolved.
struct selected {
  FirewallRule rule;
  std::string selector;
};

std::string ruleLine(const selected& s, std::string_view direction) {
  const FirewallRule& r = s.rule;
  std::string line = "  " + s.selector;
  if (!r.Remote.empty()) {
    // A colon marks the remote as IPv6. The remote end is the source of inbound packets and the
    // destination of outbound ones.
    line += fmt::format(" {} {} {}", r.Remote.find(':') != std::string::npos ? "ip6" : "ip",
                        direction == "in" ? "saddr" : "daddr", r.Remote);
  }
  if (!r.Ports.empty()) {
    // The protocol name is written in front of dport, so a rule with ports must name a concrete
    // protocol.
    line += fmt::format(" {} dport {{ {} }}", r.Protocol, portList(r.Ports));
  } else if (!r.Protocol.empty() && r.Protocol != "any") {
    line += " meta l4proto " + r.Protocol;
  }
  line += fmt::format(" counter {}\n", r.Action == "block" ? "drop" : "accept");
  return line;
}

std::string appScript(const std::vector<selected>& rules) {
  // Adding the table first keeps the delete from failing when it does not exist yet. nft loads the
  // file as one transaction, so the old rules stay in force until the new ones replace them. With
  // no rules, the script just removes the table.
  std::string script = fmt::format("add table inet {0}\ndelete table inet {0}\n", kAppTable);
  if (rules.empty()) return script;
  script += fmt::format("table inet {} {{\n", kAppTable);
  for (auto [direction, hook] : {std::pair{"in", "input"}, std::pair{"out", "output"}}) {
    // Packets that no line matches are accepted. Priority 10 runs after chains at the usual filter
    // priority 0, and an accept here does not undo a drop made by another chain.
    script += fmt::format(" chain {0} {{ type filter hook {0} priority 10; policy accept;\n", hook);
    for (const selected& s : rules) {
      if (s.rule.Direction == direction || s.rule.Direction == "both") script += ruleLine(s, direction);
    }
    script += " }\n";
  }
  script += "}\n";
  return script;
}

}  // namespace

base::Result<std::string> linuxSelector(const base::Context& context, Runner& runner, const FirewallRule& rule) {
  // A user takes precedence: the application is then not looked at, and "both" is refused along
  // with "in".
  if (!rule.User.empty()) {
    if (rule.Direction != "out") return base::Fail("meta skuid solo cubre salida; no identifica sockets entrantes");
    return "meta skuid " + rule.User;
  }
  if (!protocol::IsFirewallUnit(rule.App)) {
    return base::Fail("Linux no filtra por ruta: use una unidad systemd .service o una ruta con user (UID)");
  }
  // The "--" keeps a unit name from being read as an option.
  StepOutput out = query(context, runner,
                         Step{.Name = "systemctl", .Args = {"show", "--property=ControlGroup", "--value", "--", rule.App}});
  if (!out.status) return std::unexpected(out.status.error());
  const std::string group = base::TrimSpace(out.output);
  // The root group is refused because removing its slash would leave an empty path.
  if (group == "/" || !RE2::FullMatch(group, unitPathPattern())) {
    return base::Fail("la unidad no tiene un ControlGroup v2 utilizable (debe estar activa)");
  }
  const std::string path = group.substr(1);
  const std::vector<std::string_view> parts = base::Split(path, '/');
  for (std::string_view part : parts) {
    if (part == "." || part == "..") return base::Fail("ControlGroup no válido");
  }
  // The level is the number of path components: /system.slice/web.service gives level 2 and
  // "system.slice/web.service".
  return fmt::format("socket cgroupv2 level {} \"{}\"", parts.size(), path);
}

// A rule without a selector is reported and left out, and the rest are still loaded. The load also
// runs when none are left, which clears the table. Its single outcome is reported for each chosen
// rule, but its error is joined once.
base::Status applyLinuxApps(const base::Context& context, Runner& runner, const std::vector<FirewallRule>& rules,
                            const EmitFunc& emit) {
  std::vector<base::Error> errors;
  std::vector<selected> chosen;
  for (const FirewallRule& rule : rules) {
    auto selector = linuxSelector(context, runner, rule);
    if (!selector) {
      emit(appEvent(std::unexpected(selector.error()), rule));
      errors.push_back(selector.error());
      continue;
    }
    chosen.push_back({rule, *selector});
  }
  // The first accept or drop ends a chain, so blocks must precede allows to win where both match.
  // The stable partition keeps the given order within each group.
  std::stable_partition(chosen.begin(), chosen.end(), [](const selected& s) { return s.rule.Action == "block"; });
  base::Status loaded = runner.Run(context, Step{.Name = "nft", .Args = {"-f", "-"}, .Input = appScript(chosen)});
  for (const selected& s : chosen) emit(appEvent(loaded, s.rule));
  if (!loaded) errors.push_back(loaded.error());
  return joinErrors(errors);
}

}  // namespace enforce
