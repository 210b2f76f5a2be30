#include "internal/enforce/appfw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/enforce/enforce_testing.h"

namespace enforce {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using protocol::Event;
using protocol::FirewallRule;
using testing::PlanText;
using testing::ScriptedRunner;

// The macOS error for a rule that asks for more than plain inbound coverage; the conflict test
// provokes it with an "out" rule.
constexpr char kOnlyInbound[] =
    "Application Firewall solo cubre entrada completa por aplicación; no salida, puertos, protocolo ni red remota";
// A std::string rather than a char array so that the expected plans can be built with kTool + "
// [...]".
const std::string kTool = "/usr/libexec/ApplicationFirewall/socketfilterfw";

// Leaves ports, remote, user and protocol at their defaults, which is the form the macOS path
// accepts.
FirewallRule Rule(std::string app, std::string direction, std::string action) {
  return FirewallRule{.App = app, .Direction = direction, .Action = action};
}

// Collects events and persist calls; persist fails on the calls listed.
struct Agent {
  // Kept in emission order, which several tests compare.
  std::vector<Event> events;
  // Handed to ApplyApplicationFirewall, which adds and removes entries in place, so it carries
  // state from one call to the next within a test.
  std::vector<AppFirewallSnapshot> snapshots;
  // One copy of snapshots per persist call, taken at the time of the call; failed calls are
  // recorded too, so its size counts attempts.
  std::vector<std::vector<AppFirewallSnapshot>> persisted;
  // Zero-based indexes of the persist calls that fail: {0} fails the first and lets the second
  // succeed.
  std::set<size_t> failing_persists;

  // The callback captures this, so the Agent must stay in place for as long as the callback is
  // used. The same holds for emit().
  PersistFunc persist() {
    return [this]() -> base::Status {
      // Read before push_back, so the first call has index 0.
      const size_t call = persisted.size();
      persisted.push_back(snapshots);
      if (failing_persists.contains(call)) return base::Fail("disco lleno");
      return {};
    };
  }
  EmitFunc emit() {
    return [this](Event e) { events.push_back(std::move(e)); };
  }
  // Reduces the events to their kinds so that a whole sequence can be compared at once.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.Kind);
    return out;
  }
};

// Answers socketfilterfw calls from a table keyed by the joined arguments;
// everything else succeeds silently.
ScriptedRunner MacRunner(std::map<std::string, StepOutput> answers) {
  // The table moves into the closure, so the runner does not depend on the caller's map.
  return ScriptedRunner([answers = std::move(answers)](const Step& step) {
    std::string key;
    // Joins with single spaces and leaves out step.Name, so "--getappblocked /x" is a key. The
    // pkill step is looked up the same way and falls to the default answer.
    for (const std::string& a : step.Args) key += (key.empty() ? "" : " ") + a;
    auto it = answers.find(key);
    // An unlisted step gets empty output and a success status. That suits --add or --blockapp, but
    // a test that reaches a state query has to list its answer.
    return it == answers.end() ? StepOutput{} : it->second;
  });
}

const StepOutput kEnabled{.output = "Firewall is enabled. (State = 1)\n"};
// The tool exits with an error for a program it does not know, so the output text, not the status,
// tells this case from a real failure. The path in the text need not match the one queried: the
// tests reuse this answer for /x, /y and /a.
const StepOutput kUnknownApp{.output = "The application /Applications/X.app is not part of the firewall\n",
                             .status = base::Fail("socketfilterfw: estado de salida 1: ")};

// The limit is 200 rules. With 201 the call fails before any event or step; with one fewer it goes
// through.
TEST(ApplyApplicationFirewallTest, RuleLimitComesFirst) {
  Agent agent;
  DryRunner dry;
  std::vector<FirewallRule> rules(201, Rule("/bin/x", "in", "block"));
  EXPECT_THAT(ApplyApplicationFirewall(base::Context(), dry, "darwin", rules, agent.snapshots, agent.persist(),
                                       agent.emit()),
              IsErrorWith("demasiadas reglas de firewall"));
  EXPECT_TRUE(agent.events.empty());
  EXPECT_TRUE(dry.Steps.empty());
  rules.pop_back();
  // All 200 rules name the same program, so one --getappblocked answer is enough.
  ScriptedRunner runner = MacRunner({{"--getglobalstate", kEnabled}, {"--getappblocked /bin/x", kUnknownApp}});
  EXPECT_THAT(ApplyApplicationFirewall(base::Context(), runner, "darwin", rules, agent.snapshots, agent.persist(),
                                       agent.emit()),
              IsOk());
  // Identical rules are not merged: each of the 200 gets its own event.
  EXPECT_EQ(agent.events.size(), 200u);
}

// One bad rule is enough to refuse the whole list: the valid /bin/ok rule is not applied either.
TEST(ApplyApplicationFirewallTest, InvalidRulesStopEverything) {
  Agent agent;
  DryRunner dry;
  const FirewallRule bad_app = Rule("relative", "in", "block");
  // Names no application; its fault is the tcp protocol with port 0.
  const FirewallRule bad_port{.Direction = "in", .Action = "allow", .Protocol = "tcp", .Port = 0};
  base::Status applied = ApplyApplicationFirewall(base::Context(), dry, "linux",
                                                  {Rule("/bin/ok", "out", "block"), bad_app, bad_port},
                                                  agent.snapshots, agent.persist(), agent.emit());
  ASSERT_FALSE(applied);
  // Both bad rules are reported in list order, joined by a newline, each with its full printed
  // form.
  EXPECT_EQ(applied.error().message(),
            "regla de firewall no válida: {App:relative Ports:[] Remote: User: Direction:in Action:block Protocol: "
            "Port:0}\nregla de firewall no válida: {App: Ports:[] Remote: User: Direction:in Action:allow "
            "Protocol:tcp Port:0}");
  // Two rules are refused, yet only one event goes out.
  ASSERT_EQ(agent.events.size(), 1u);
  EXPECT_EQ(agent.events[0].Kind, "firewall.application.failed");
  EXPECT_TRUE(dry.Steps.empty());
}

// Rules without an App are not this function's concern. A port rule alone succeeds even on an
// unknown platform, and between two application rules it adds neither an error nor an event.
TEST(ApplyApplicationFirewallTest, UnknownPlatformFailsEachApplicationRule) {
  Agent agent;
  DryRunner dry;
  const FirewallRule port{.Direction = "in", .Action = "allow", .Protocol = "tcp", .Port = 22};
  EXPECT_THAT(ApplyApplicationFirewall(base::Context(), dry, "plan9", {port}, agent.snapshots, agent.persist(),
                                       agent.emit()),
              IsOk());
  EXPECT_THAT(ApplyApplicationFirewall(base::Context(), dry, "plan9", {Rule("/a", "in", "block"), port, Rule("/b", "in", "allow")},
                                       agent.snapshots, agent.persist(), agent.emit()),
              IsErrorWith("plataforma no compatible: plan9\nplataforma no compatible: plan9"));
  // Two events for three rules, since the port rule in the middle is skipped.
  EXPECT_EQ(agent.kinds(), (std::vector<std::string>{"firewall.application.failed", "firewall.application.failed"}));
}

TEST(AppEventTest, Fields) {
  const FirewallRule in_block{.App = "/bin/x", .Ports = {80}, .Direction = "in", .Action = "block", .Protocol = "tcp"};
  // An empty status means success, and with no third argument the operation is "configure".
  Event applied = appEvent({}, in_block);
  // The rule's empty remote and user are left out of the details while port 0 stays. The time is
  // the zero value because appEvent does not set it.
  EXPECT_EQ(base::json::Marshal(applied),
            R"({"kind":"firewall.application.applied","severity":"info","technique":"T1021",)"
            R"("summary":"Regla de firewall por aplicación aplicada","occurredAt":"0001-01-01T00:00:00Z",)"
            R"("details":{"operation":"configure","rule":{"action":"block","app":"/bin/x","direction":"in",)"
            R"("port":0,"ports":[80],"protocol":"tcp"},"techniqueContext":"mitigation target, not evidence )"
            R"(of an attack","trafficObserved":false}})");

  // A failure changes kind, severity and summary and adds the error text to the details. The
  // direction is "both" here, unlike the inbound case above, and the technique is T1071 instead of
  // T1021.
  Event failed = appEvent(base::Fail("nft: boom"), Rule("/bin/x", "both", "block"));
  EXPECT_EQ(failed.Kind, "firewall.application.failed");
  EXPECT_EQ(failed.Severity, "low");
  EXPECT_EQ(failed.Summary, "No se pudo aplicar la regla de firewall por aplicación");
  EXPECT_EQ(failed.Technique, "T1071");
  EXPECT_EQ(failed.Details.at("error"), base::json::Value::String("nft: boom"));

  // A restore has its own kind and summary and claims no technique.
  Event restored = appEvent({}, Rule("/bin/x", "in", "allow"), AppOperation::kRestore);
  EXPECT_EQ(restored.Kind, "firewall.application.restored");
  EXPECT_EQ(restored.Summary, "Estado previo de Application Firewall restaurado");
  EXPECT_EQ(restored.Technique, "");
  EXPECT_EQ(restored.Details.at("operation"), base::json::Value::String("restore"));
  // The keys must be missing altogether, not present with an empty value.
  EXPECT_FALSE(restored.Details.contains("techniqueContext"));
  EXPECT_FALSE(restored.Details.contains("error"));
}

// The result goes unchanged between the braces of an nft set and after -LocalPort or -RemotePort,
// so it has commas but no spaces or brackets.
TEST(PortListTest, Joins) {
  EXPECT_EQ(portList({}), "");
  EXPECT_EQ(portList({80, 443}), "80,443");
}

// ---- macOS ----

TEST(MacSnapshotTest, Answers) {
  // Each answer is paired with the snapshot or error it must give. "is not blocked" contains the
  // word "blocked" but must read as unblocked, and "IS BLOCKED" shows that case is ignored. Text
  // that fits no known form is an error instead of a guess. A failing status is accepted only with
  // the "not part of the firewall" text; "is blocked" with a failure stays an error.
  const std::vector<std::pair<StepOutput, base::Result<AppFirewallSnapshot>>> cases = {
      {kUnknownApp, AppFirewallSnapshot{.App = "/x"}},
      {{.output = "The application is not blocked.\n"}, AppFirewallSnapshot{.App = "/x", .Present = true}},
      {{.output = "Incoming connections to /x are permitted"}, AppFirewallSnapshot{.App = "/x", .Present = true}},
      {{.output = "/x IS BLOCKED"}, AppFirewallSnapshot{.App = "/x", .Present = true, .Blocked = true}},
      {{.output = "maybe"}, std::unexpected(base::Error("estado de Application Firewall desconocido; no se modifica"))},
      {{.output = "is blocked", .status = base::Fail("socketfilterfw: estado de salida 1: is blocked")},
       std::unexpected(base::Error("socketfilterfw: estado de salida 1: is blocked"))},
  };
  for (const auto& [answer, want] : cases) {
    ScriptedRunner runner([&](const Step&) { return answer; });
    auto got = macSnapshot(base::Context(), runner, "/x");
    // A Result is true when it holds a value, so this separates expected snapshots from expected
    // errors.
    if (want) {
      EXPECT_EQ(got, want) << answer.output;
    } else {
      EXPECT_THAT(got, IsErrorWith(want.error().message())) << answer.output;
    }
    // One query per snapshot and no other command, whatever the answer was. PlanText puts each
    // argument in brackets.
    EXPECT_EQ(PlanText(runner.Steps), kTool + " [--getappblocked] [/x]\n");
  }
  // A dry runner cannot answer a query, so macSnapshot must fail instead of inventing a previous
  // state.
  DryRunner dry;
  EXPECT_THAT(macSnapshot(base::Context(), dry, "/x"),
              IsErrorWith("el ejecutor no permite consultar el estado del firewall"));
}

// The full path for a program the firewall does not know yet, followed by a second run over the
// same state.
TEST(MacAppsTest, NewBlockedProgram) {
  Agent agent;
  ScriptedRunner runner = MacRunner({{"--getglobalstate", kEnabled}, {"--getappblocked /Applications/X.app", kUnknownApp}});
  EXPECT_THAT(ApplyApplicationFirewall(base::Context(), runner, "darwin", {Rule("/Applications/X.app", "in", "block")},
                                       agent.snapshots, agent.persist(), agent.emit()),
              IsOk());
  // The query has to come before --add: afterwards the tool would report the agent's own change
  // and the earlier state would be lost. The pkill reload comes last and is best effort.
  EXPECT_EQ(PlanText(runner.Steps), kTool + " [--getglobalstate]\n" + kTool +
                                        " [--getappblocked] [/Applications/X.app]\n" + kTool +
                                        " [--add] [/Applications/X.app]\n" + kTool +
                                        " [--blockapp] [/Applications/X.app]\n"
                                        "pkill [-HUP] [-x] [socketfilterfw] (best effort)\n");
  // Both flags are false because the program was absent, so a later restore uses --remove.
  const std::vector<AppFirewallSnapshot> recorded = {{.App = "/Applications/X.app"}};
  // Persisted once, with the entry already in the list.
  EXPECT_EQ(agent.persisted, std::vector<std::vector<AppFirewallSnapshot>>{recorded});
  EXPECT_EQ(agent.snapshots, recorded);
  EXPECT_EQ(agent.kinds(), std::vector<std::string>{"firewall.application.applied"});
  EXPECT_EQ(agent.events[0].Technique, "T1021");

  // Applying again keeps the first record and needs no reload.
  runner.Steps.clear();
  EXPECT_THAT(ApplyApplicationFirewall(base::Context(), runner, "darwin", {Rule("/Applications/X.app", "in", "block")},
                                       agent.snapshots, agent.persist(), agent.emit()),
              IsOk());
  // The recorded entry replaces the --getappblocked query, which would now see the block set by
  // the first run. The global state is still checked, and --add and --blockapp are repeated.
  EXPECT_EQ(PlanText(runner.Steps), kTool + " [--getglobalstate]\n" + kTool + " [--add] [/Applications/X.app]\n" +
                                        kTool + " [--blockapp] [/Applications/X.app]\n");
  // Still one persist call, as the list of entries did not change.
  EXPECT_EQ(agent.persisted.size(), 1u);
}

// With no rules left, each recorded program goes back to its earlier state, starting from the end
// of the list.
TEST(MacAppsTest, EmptyListRestoresLastEntryFirst) {
  Agent agent;
  // The fields are App, Present and Blocked. The three entries cover the three ways back: /a was
  // blocked and gets --blockapp, /b was absent and gets --remove, /c was present but open and gets
  // --unblockapp.
  agent.snapshots = {{"/a", true, true}, {"/b", false, false}, {"/c", true, false}};
  ScriptedRunner runner = MacRunner({});
  EXPECT_THAT(ApplyApplicationFirewall(base::Context(), runner, "darwin", {}, agent.snapshots, agent.persist(),
                                       agent.emit()),
              IsOk());
  // There is no --getglobalstate step, because without rules nothing needs the firewall to be on.
  EXPECT_EQ(PlanText(runner.Steps), kTool + " [--unblockapp] [/c]\n" + kTool + " [--remove] [/b]\n" + kTool +
                                        " [--blockapp] [/a]\n"
                                        "pkill [-HUP] [-x] [socketfilterfw] (best effort)\n");
  EXPECT_TRUE(agent.snapshots.empty());
  // The list is saved after each restored program, shrinking from two entries to one to none. A
  // run that stops midway therefore leaves on record only what is still to be undone.
  EXPECT_EQ(agent.persisted, (std::vector<std::vector<AppFirewallSnapshot>>{
                                 {{"/a", true, true}, {"/b", false, false}}, {{"/a", true, true}}, {}}));
  EXPECT_EQ(agent.kinds(), std::vector<std::string>(3, "firewall.application.restored"));
  // No configured rule exists for a restored program, so the event carries one built from the
  // snapshot: /c was open, hence "allow".
  EXPECT_EQ(agent.events[0].Details.at("rule"),
            *base::json::Parse(R"({"app":"/c","direction":"in","action":"allow","protocol":"","port":0})"));

  runner.Steps.clear();
  EXPECT_THAT(ApplyApplicationFirewall(base::Context(), runner, "darwin", {}, agent.snapshots, agent.persist(),
                                       agent.emit()),
              IsOk());
  // Nothing was restored, so not even the reload runs.
  EXPECT_TRUE(runner.Steps.empty());
}

// Allow and block for the same program cancel each other: both /x rules fail, and /x counts as
// having no rule, so its recorded state is restored. The two /y rules agree, so both are applied.
TEST(MacAppsTest, ConflictFailsBothRulesAndRestoresTheProgram) {
  Agent agent;
  // Present and not blocked before, so the restore is --unblockapp.
  agent.snapshots = {{"/x", true, false}};
  ScriptedRunner runner = MacRunner({{"--getglobalstate", kEnabled}, {"--getappblocked /y", kUnknownApp}});
  base::Status applied =
      ApplyApplicationFirewall(base::Context(), runner, "darwin",
                               {Rule("/x", "in", "allow"), Rule("/y", "in", "block"), Rule("/x", "in", "block"),
                                Rule("/y", "in", "block"), Rule("/z", "out", "block")},
                               agent.snapshots, agent.persist(), agent.emit());
  // One error per failed rule: two for /x and one for the outbound /z rule.
  EXPECT_THAT(applied, IsErrorWith(std::string("acciones contradictorias para la misma aplicación\n") +
                                   "acciones contradictorias para la misma aplicación\n" + kOnlyInbound));
  // Rejected rules report first, then restores, then the rules that were applied.
  EXPECT_EQ(agent.kinds(), (std::vector<std::string>{"firewall.application.failed", "firewall.application.failed",
                                                     "firewall.application.failed", "firewall.application.restored",
                                                     "firewall.application.applied", "firewall.application.applied"}));
  // /x is restored before /y is touched. /y is queried only once, since the first of its two rules
  // already recorded it, but --add and --blockapp run for each. One reload covers the restore and
  // the new program.
  EXPECT_EQ(PlanText(runner.Steps), kTool + " [--getglobalstate]\n" + kTool + " [--unblockapp] [/x]\n" + kTool +
                                        " [--getappblocked] [/y]\n" + kTool + " [--add] [/y]\n" + kTool +
                                        " [--blockapp] [/y]\n" + kTool + " [--add] [/y]\n" + kTool +
                                        " [--blockapp] [/y]\npkill [-HUP] [-x] [socketfilterfw] (best effort)\n");
}

// A firewall that is off and a state query that fails have the same effect: no rule is applied,
// but programs without a rule are still restored.
TEST(MacAppsTest, FirewallOffFailsRulesButStillRestores) {
  for (StepOutput state : {StepOutput{.output = "Firewall is disabled. (State = 0)"},
                           StepOutput{.output = "denied", .status = base::Fail("socketfilterfw: estado de salida 1: denied")}}) {
    Agent agent;
    // /old was absent before and has no rule now, so it must be removed.
    agent.snapshots = {{"/old", false, false}};
    ScriptedRunner runner = MacRunner({{"--getglobalstate", state}});
    base::Status applied = ApplyApplicationFirewall(base::Context(), runner, "darwin",
                                                    {Rule("/a", "in", "block"), Rule("/b", "in", "allow")},
                                                    agent.snapshots, agent.persist(), agent.emit());
    // When the query succeeds the reason is the agent's own message; when it fails, the tool's
    // error is passed on.
    const std::string reason = state.status ? "Application Firewall no está habilitado; el agente no cambia su estado global"
                                            : "socketfilterfw: estado de salida 1: denied";
    EXPECT_THAT(applied, IsErrorWith(reason + "\n" + reason));
    // No --getappblocked or --add for /a and /b, so neither gets a snapshot.
    EXPECT_EQ(PlanText(runner.Steps), kTool + " [--getglobalstate]\n" + kTool +
                                          " [--remove] [/old]\npkill [-HUP] [-x] [socketfilterfw] (best effort)\n");
    EXPECT_TRUE(agent.snapshots.empty());
    EXPECT_EQ(agent.kinds(), (std::vector<std::string>{"firewall.application.failed", "firewall.application.failed",
                                                       "firewall.application.restored"}));
  }
}

// The earlier state must be saved before the program is changed. If saving fails, the program is
// left as it was, as no lasting record would exist to restore it from.
TEST(MacAppsTest, PersistFailureWhileApplyingLeavesTheProgramAlone) {
  Agent agent;
  agent.failing_persists = {0};
  ScriptedRunner runner = MacRunner({{"--getglobalstate", kEnabled}, {"--getappblocked /a", kUnknownApp}});
  EXPECT_THAT(ApplyApplicationFirewall(base::Context(), runner, "darwin", {Rule("/a", "in", "block")}, agent.snapshots,
                                       agent.persist(), agent.emit()),
              IsErrorWith("disco lleno"));
  // The plan ends with the query: no --add, no --blockapp and no reload.
  EXPECT_EQ(PlanText(runner.Steps), kTool + " [--getglobalstate]\n" + kTool + " [--getappblocked] [/a]\n");
  // The entry added for the failed save is taken out again. If it stayed, the next run would treat
  // /a as already recorded.
  EXPECT_TRUE(agent.snapshots.empty());
  EXPECT_EQ(agent.kinds(), std::vector<std::string>{"firewall.application.failed"});
}

// /b comes first as the last entry. Its --unblockapp succeeds but the save, call 0, fails, so the
// entry returns to the list. /a is then restored and its save, call 1, succeeds.
TEST(MacAppsTest, PersistFailureWhileRestoringKeepsTheEntry) {
  Agent agent;
  agent.snapshots = {{"/a", true, true}, {"/b", true, false}};
  agent.failing_persists = {0};
  ScriptedRunner runner = MacRunner({});
  EXPECT_THAT(ApplyApplicationFirewall(base::Context(), runner, "darwin", {}, agent.snapshots, agent.persist(),
                                       agent.emit()),
              IsErrorWith("disco lleno"));
  // One failure does not stop the remaining restores. No reload is expected in this case.
  EXPECT_EQ(PlanText(runner.Steps), kTool + " [--unblockapp] [/b]\n" + kTool + " [--blockapp] [/a]\n");
  // Only /b remains, so the next run will restore it again; repeating --unblockapp gives the same
  // state.
  EXPECT_EQ(agent.snapshots, (std::vector<AppFirewallSnapshot>{{"/b", true, false}}));
  EXPECT_EQ(agent.kinds(), (std::vector<std::string>{"firewall.application.failed", "firewall.application.restored"}));
}

// If the tool itself fails, the entry stays in the list for a later attempt.
TEST(MacAppsTest, FailedRestoreKeepsTheEntry) {
  Agent agent;
  agent.snapshots = {{"/a", true, true}};
  ScriptedRunner runner = MacRunner({{"--blockapp /a", {.status = base::Fail("socketfilterfw: estado de salida 1: ")}}});
  EXPECT_THAT(ApplyApplicationFirewall(base::Context(), runner, "darwin", {}, agent.snapshots, agent.persist(),
                                       agent.emit()),
              IsErrorWith("socketfilterfw: estado de salida 1: "));
  EXPECT_EQ(agent.snapshots.size(), 1u);
  // The list did not change, so there is nothing to save.
  EXPECT_TRUE(agent.persisted.empty());
  EXPECT_EQ(agent.kinds(), std::vector<std::string>{"firewall.application.failed"});
}

// The same path through real fake programs: socketfilterfw at its overridable
// path and pkill on PATH.
TEST(MacAppsTest, FakeTools) {
  testing::FakeTools tools;
  // The script answers the two queries; other arguments match no branch and exit with 0, so --add
  // and --unblockapp succeed.
  testing::FakeSocketFilter fake(tools, R"(case "$1" in
  --getglobalstate) echo 'Firewall is enabled. (State = 1)' ;;
  --getappblocked) echo "The application $2 is not part of the firewall"; exit 1 ;;
esac)");
  // pkill exits with 1 when no process matches. The reload is best effort, so the call must still
  // succeed.
  tools.Add("pkill", "exit 1");
  Agent agent;
  ExecRunner runner;
  base::Status applied = ApplyApplicationFirewall(base::Context(), runner, "darwin", {Rule("/Applications/Q.app", "in", "allow")},
                                                  agent.snapshots, agent.persist(), agent.emit());
  EXPECT_THAT(applied, IsOk());
  EXPECT_EQ(tools.calls(),
            "socketfilterfw --getglobalstate\nsocketfilterfw --getappblocked /Applications/Q.app\n"
            "socketfilterfw --add /Applications/Q.app\nsocketfilterfw --unblockapp /Applications/Q.app\n"
            "pkill -HUP -x socketfilterfw\n");
  // An allowed program gets a record too, because --add changes the firewall's list even when
  // nothing is blocked.
  EXPECT_EQ(agent.snapshots, (std::vector<AppFirewallSnapshot>{{"/Applications/Q.app", false, false}}));
}

// ---- Linux ----

ScriptedRunner SystemctlRunner(std::string group) {
  // Gives every systemctl step the same control group, whichever unit it asks about; other
  // commands succeed with no output.
  return ScriptedRunner([group](const Step& step) {
    return step.Name == "systemctl" ? StepOutput{.output = group} : StepOutput{};
  });
}

TEST(LinuxSelectorTest, Cases) {
  // Each case holds the rule, what systemctl prints and the expected selector. A path needs a UID
  // and direction "out", because skuid identifies only the sender. For a unit, the leading slash
  // and the newline are dropped and the level is the number of path parts:
  // /system.slice/nginx.service gives 2, /a.service gives 1. The root group, empty output and text
  // with a quote are refused before they can enter the nft script, and ".." has an error of its
  // own.
  const std::vector<std::tuple<FirewallRule, std::string, std::string>> cases = {
      {{.App = "/usr/bin/curl", .User = "65534", .Direction = "out"}, "", "meta skuid 65534"},
      {{.App = "/usr/bin/curl", .User = "0", .Direction = "both"}, "",
       "ERR meta skuid solo cubre salida; no identifica sockets entrantes"},
      {{.App = "/usr/bin/curl", .Direction = "out"}, "",
       "ERR Linux no filtra por ruta: use una unidad systemd .service o una ruta con user (UID)"},
      {{.App = "nginx.service", .Direction = "in"}, "/system.slice/nginx.service\n",
       "socket cgroupv2 level 2 \"system.slice/nginx.service\""},
      {{.App = "a.service", .Direction = "in"}, "/a.service", "socket cgroupv2 level 1 \"a.service\""},
      {{.App = "a.service", .Direction = "in"}, "/\n",
       "ERR la unidad no tiene un ControlGroup v2 utilizable (debe estar activa)"},
      {{.App = "a.service", .Direction = "in"}, "",
       "ERR la unidad no tiene un ControlGroup v2 utilizable (debe estar activa)"},
      {{.App = "a.service", .Direction = "in"}, "/x\"; drop", 
       "ERR la unidad no tiene un ControlGroup v2 utilizable (debe estar activa)"},
      {{.App = "a.service", .Direction = "in"}, "/system.slice/../x", "ERR ControlGroup no válido"},
  };
  for (const auto& [rule, group, want] : cases) {
    ScriptedRunner runner = SystemctlRunner(group);
    auto got = linuxSelector(base::Context(), runner, rule);
    // Errors are folded into the string with an "ERR " prefix, so one comparison serves both
    // outcomes.
    EXPECT_EQ(got ? *got : "ERR " + got.error().message(), want) << rule.App << " " << group;
  }
  ScriptedRunner runner = SystemctlRunner("/");
  ASSERT_THAT(linuxSelector(base::Context(), runner, {.App = "nginx.service", .Direction = "in"}),
              ::testing::Not(IsOk()));
  // The "--" ends the options, so a unit name cannot be read as one.
  EXPECT_EQ(PlanText(runner.Steps),
            "systemctl [show] [--property=ControlGroup] [--value] [--] [nginx.service]\n");
}

// An allow rule stands first so that sorting shows. The list also has a rule for both directions,
// one that Linux must refuse (a path without a UID), IPv4 and IPv6 remotes, and "any" as protocol,
// which adds no match to the script.
const std::vector<FirewallRule> kLinuxRules = {
    {.App = "/usr/bin/curl", .Remote = "192.0.2.0/24", .User = "1000", .Direction = "out", .Action = "allow"},
    {.App = "web.service", .Ports = {80, 443}, .Direction = "both", .Action = "block", .Protocol = "tcp"},
    {.App = "/usr/bin/x", .Direction = "in", .Action = "block"},
    {.App = "dns.service", .Remote = "2001:db8::/32", .Direction = "in", .Action = "allow", .Protocol = "udp"},
    {.App = "any.service", .Direction = "out", .Action = "block", .Protocol = "any"},
};

TEST(LinuxAppsTest, ScriptAndEvents) {
  Agent agent;
  ScriptedRunner runner([](const Step& step) {
    if (step.Name != "systemctl") return StepOutput{};
    // The unit name is the last argument, so each unit gets a group of its own.
    return StepOutput{.output = "/system.slice/" + step.Args.back() + "\n"};
  });
  base::Status applied = ApplyApplicationFirewall(base::Context(), runner, "linux", kLinuxRules, agent.snapshots,
                                                  agent.persist(), agent.emit());
  // The refused rule is the only error; the other four are loaded all the same.
  EXPECT_THAT(applied, IsErrorWith("Linux no filtra por ruta: use una unidad systemd .service o una ruta con user (UID)"));
  ASSERT_FALSE(runner.Steps.empty());
  // Only the last step is compared, as the systemctl queries come before it. "add table" ahead of
  // "delete table" keeps the delete from failing when the table does not exist, and nft applies
  // the file as one transaction. The remote is matched as saddr on input and daddr on output, with
  // ip or ip6 by address family. Blocks precede allows in each chain, so a matching block drops
  // the packet first.
  EXPECT_EQ(PlanText({runner.Steps.back()}),
            "nft [-f] [-]\n"
            "| add table inet vantor_app_policy\n"
            "| delete table inet vantor_app_policy\n"
            "| table inet vantor_app_policy {\n"
            "|  chain input { type filter hook input priority 10; policy accept;\n"
            "|   socket cgroupv2 level 2 \"system.slice/web.service\" tcp dport { 80,443 } counter drop\n"
            "|   socket cgroupv2 level 2 \"system.slice/dns.service\" ip6 saddr 2001:db8::/32 meta l4proto udp counter "
            "accept\n"
            "|  }\n"
            "|  chain output { type filter hook output priority 10; policy accept;\n"
            "|   socket cgroupv2 level 2 \"system.slice/web.service\" tcp dport { 80,443 } counter drop\n"
            "|   socket cgroupv2 level 2 \"system.slice/any.service\" counter drop\n"
            "|   meta skuid 1000 ip daddr 192.0.2.0/24 counter accept\n"
            "|  }\n"
            "| }\n");
  // Five events for five rules: web.service has a line in both chains but reports once. The
  // refused rule comes first because its event does not wait for the load.
  EXPECT_EQ(agent.kinds(), (std::vector<std::string>{"firewall.application.failed", "firewall.application.applied",
                                                     "firewall.application.applied", "firewall.application.applied",
                                                     "firewall.application.applied"}));
  // Events of loaded rules follow the sorted order: blocks first.
  EXPECT_EQ(agent.events[1].Details.at("rule").find("app")->text(), "web.service");
  // Within one action the list order is kept: web.service before any.service, then curl among the
  // allows.
  EXPECT_EQ(agent.events[2].Details.at("rule").find("app")->text(), "any.service");
  EXPECT_EQ(agent.events[3].Details.at("rule").find("app")->text(), "/usr/bin/curl");
}

TEST(LinuxAppsTest, NoRulesLeaveNoTableAndLoadFailureFailsEach) {
  Agent agent;
  ScriptedRunner empty;
  EXPECT_THAT(applyLinuxApps(base::Context(), empty, {}, agent.emit()), IsOk());
  // An empty list still runs nft, which clears the table left by an earlier call.
  EXPECT_EQ(PlanText(empty.Steps),
            "nft [-f] [-]\n| add table inet vantor_app_policy\n| delete table inet vantor_app_policy\n");

  ScriptedRunner failing([](const Step&) { return StepOutput{.status = base::Fail("nft: estado de salida 1: Error")}; });
  const std::vector<FirewallRule> rules = {{.App = "/a", .User = "1", .Direction = "out", .Action = "block"},
                                           {.App = "/b", .User = "2", .Direction = "out", .Action = "allow"}};
  // All rules travel in one script, so a failed load gives a single error but a failed event for
  // each rule.
  EXPECT_THAT(applyLinuxApps(base::Context(), failing, rules, agent.emit()), IsErrorWith("nft: estado de salida 1: Error"));
  EXPECT_EQ(agent.kinds(), std::vector<std::string>(2, "firewall.application.failed"));
}

// ---- Windows ----

std::string WindowsName(const std::string& printed) {
  // Computes the expected name from the printed rule instead of calling the code under test.
  // Twelve bytes of the digest become 24 hex digits.
  return "VantorAgent-App-" + base::HexEncode(base::Sha256(printed).substr(0, 12));
}

TEST(WindowsAppsTest, Commands) {
  Agent agent;
  ScriptedRunner runner;
  // Ports, a remote, both directions and a quote in the path together reach every optional part of
  // the command.
  const FirewallRule both{.App = "C:\\Program Files\\O'Neil\\app.exe",
                          .Ports = {80, 443},
                          .Remote = "198.51.100.0/24",
                          .Direction = "both",
                          .Action = "block",
                          .Protocol = "tcp"};
  // A drive path with forward slashes is accepted. Without ports, remote or protocol, those
  // arguments are left out and the protocol becomes ANY.
  const FirewallRule out{.App = "D:/tools/x.exe", .Direction = "out", .Action = "allow"};
  // The policy's validation refuses quotes in paths; the quoting holds on its own too.
  EXPECT_THAT(applyWindowsApps(base::Context(), runner,
                               {both, out, {.App = "/usr/bin/x", .User = "5", .Direction = "out", .Action = "allow"}},
                               agent.emit()),
              IsErrorWith("Windows requiere la ruta absoluta del ejecutable"));
  const std::string printed_both =
      "{App:C:\\Program Files\\O'Neil\\app.exe Ports:[80 443] Remote:198.51.100.0/24 User: Direction:both "
      "Action:block Protocol:tcp Port:0}";
  // The direction is part of the hashed text; without it the two halves of a "both" rule would get
  // the same name.
  const std::string in_name = WindowsName(printed_both + "/in");
  const std::string out_name = WindowsName(printed_both + "/out");
  const std::string x_name = WindowsName("{App:D:/tools/x.exe Ports:[] Remote: User: Direction:out Action:allow Protocol: Port:0}/out");
  // The prefix has 16 characters and the digest part 24.
  EXPECT_EQ(in_name.size(), 16u + 24u);
  const std::string ps = "powershell [-NoProfile] [-NonInteractive] [-Command] [$ErrorActionPreference='Stop'; ";
  // The old group is removed first, then one command runs per program and direction. The quote in
  // O'Neil is doubled, as PowerShell requires inside single quotes. Ports are local for inbound
  // and remote for outbound. The refused /usr/bin/x rule adds no command.
  EXPECT_EQ(PlanText(runner.Steps),
            ps + "Get-NetFirewallRule -PolicyStore PersistentStore | Where-Object { $_.Group -eq 'Sentrovane Agent "
                 "Applications' } | Remove-NetFirewallRule]\n" +
                ps + "New-NetFirewallRule -PolicyStore PersistentStore -Name '" + in_name + "' -DisplayName '" +
                in_name +
                "' -Group 'Sentrovane Agent Applications' -Program 'C:\\Program Files\\O''Neil\\app.exe' -Direction "
                "Inbound -Action Block -Protocol TCP -Profile Any -Enabled True -LocalPort 80,443 -RemoteAddress "
                "'198.51.100.0/24' | Out-Null]\n" +
                ps + "New-NetFirewallRule -PolicyStore PersistentStore -Name '" + out_name + "' -DisplayName '" +
                out_name +
                "' -Group 'Sentrovane Agent Applications' -Program 'C:\\Program Files\\O''Neil\\app.exe' -Direction "
                "Outbound -Action Block -Protocol TCP -Profile Any -Enabled True -RemotePort 80,443 -RemoteAddress "
                "'198.51.100.0/24' | Out-Null]\n" +
                ps + "New-NetFirewallRule -PolicyStore PersistentStore -Name '" + x_name + "' -DisplayName '" + x_name +
                "' -Group 'Sentrovane Agent Applications' -Program 'D:/tools/x.exe' -Direction Outbound -Action Allow "
                "-Protocol ANY -Profile Any -Enabled True | Out-Null]\n");
  // The "both" rule ran two commands but emits one event.
  EXPECT_EQ(agent.kinds(), (std::vector<std::string>{"firewall.application.applied", "firewall.application.applied",
                                                     "firewall.application.failed"}));
}

// Two refusals at different stages. A Windows path with a user fails validation, which stops the
// whole list; a Unix path with a user is valid in general and fails only when the Windows code
// reaches it.
TEST(WindowsAppsTest, ThroughTheWholeRuleList) {
  Agent agent;
  ScriptedRunner runner;
  EXPECT_THAT(ApplyApplicationFirewall(base::Context(), runner, "windows",
                                       {{.App = "C:\\a b\\x.exe", .Direction = "in", .Action = "allow"},
                                        {.App = "/usr/bin/x", .User = "5", .Direction = "out", .Action = "allow"},
                                        {.App = "C:/y.exe", .User = "5", .Direction = "out", .Action = "allow"}},
                                       agent.snapshots, agent.persist(), agent.emit()),
              IsErrorWith("regla de firewall no válida: {App:C:/y.exe Ports:[] Remote: User:5 Direction:out "
                          "Action:allow Protocol: Port:0}"));
  EXPECT_TRUE(runner.Steps.empty());
  // Drops what the first call emitted, so that the kinds below describe the second call alone.
  agent.events.clear();
  EXPECT_THAT(ApplyApplicationFirewall(base::Context(), runner, "windows",
                                       {{.App = "C:\\a b\\x.exe", .Direction = "in", .Action = "allow"},
                                        {.App = "/usr/bin/x", .User = "5", .Direction = "out", .Action = "allow"}},
                                       agent.snapshots, agent.persist(), agent.emit()),
              IsErrorWith("Windows requiere la ruta absoluta del ejecutable"));
  // The group removal plus one new rule; the Unix path runs nothing.
  EXPECT_EQ(runner.Steps.size(), 2u);
  EXPECT_EQ(agent.kinds(), (std::vector<std::string>{"firewall.application.applied", "firewall.application.failed"}));
}

// If the old group cannot be removed, no new rule is added beside it: one step runs, each rule
// gets a failed event, and the error is returned once.
TEST(WindowsAppsTest, GroupRemovalFailureFailsEveryRule) {
  Agent agent;
  ScriptedRunner runner([](const Step&) { return StepOutput{.status = base::Fail("powershell: estado de salida 1: x")}; });
  EXPECT_THAT(applyWindowsApps(base::Context(), runner,
                               {{.App = "C:\\a.exe", .Direction = "in", .Action = "block"},
                                {.App = "C:\\b.exe", .Direction = "in", .Action = "allow"}},
                               agent.emit()),
              IsErrorWith("powershell: estado de salida 1: x"));
  EXPECT_EQ(runner.Steps.size(), 1u);
  EXPECT_EQ(agent.kinds(), std::vector<std::string>(2, "firewall.application.failed"));
}

}  // namespace
}  // namespace enforce
