/*
 * Checks with two tables how events become detection records and how object names are shortened.
 * MakeEvent builds each event with a fixed time, and one loop compares every field of the
 * resulting record. The BareName table covers the edges: separators, addresses, digests, the
 * 120-character cut and bytes that are not valid UTF-8.
 */
#include "internal/protocol/detections.h"

#include <gtest/gtest.h>

namespace protocol {
namespace {

using base::json::Value;

// Details is assigned only when there are entries, so events without any keep the default state
// and the lookups are tested on that too. The time text is a constant that must parse, as the
// result is dereferenced unchecked.
Event MakeEvent(std::string kind, std::string summary, std::map<std::string, Value> details) {
  Event e;
  e.Kind = std::move(kind);
  e.Summary = std::move(summary);
  e.OccurredAt = *base::Time::Parse("2024-05-01T10:00:00Z");
  if (!details.empty()) e.Details = std::move(details);
  return e;
}

TEST(DetectionOf, Table) {
  // The rows test precedence and types as well as plain mappings. The first is both quarantined
  // and blocked and must come out as quarantined. An empty quarantineId counts as none, an integer
  // origin is ignored and gives "exec", and the string "true" does not count as blocked. Rows
  // opening with "No se pudo" stay "alerted", even with the blocked flag set.
  struct Case {
    Event event;
    const char *kind, *action, *name;
  } cases[] = {
      {MakeEvent("engine.detection", "",
                 {{"origin", Value::String("scan")}, {"path", Value::String("/Users/a/x.dmg")},
                  {"quarantineId", Value::String("q1")}, {"blocked", Value::Bool(true)}}),
       "scan", "quarantined", "x.dmg"},
      {MakeEvent("ioc.match", "", {{"origin", Value::Int(1)}, {"path", Value::String("/bin/y")}}), "exec", "alerted", "y"},
      {MakeEvent("ioc.match", "", {{"blocked", Value::Bool(true)}, {"quarantineId", Value::String("")}}), "exec",
       "blocked", ""},
      {MakeEvent("ioc.match", "", {{"blocked", Value::String("true")}}), "exec", "alerted", ""},
      {MakeEvent("ids.detected", "", {{"source", Value::String("2001:db8::1")}}), "ids", "alerted", "2001:db8::1"},
      {MakeEvent("ids.blocked", "", {{"source", Value::String("10.0.0.9")}}), "ids", "blocked", "10.0.0.9"},
      {MakeEvent("web.audited", "", {{"domain", Value::String("bad.example")}}), "web", "alerted", "bad.example"},
      {MakeEvent("web.blocked", "", {{"domain", Value::String("bad.example")}}), "web", "blocked", "bad.example"},
      {MakeEvent("behavior.match", "Proceso sospechoso", {{"process", Value::String("curl")}}), "behavior", "alerted",
       "curl"},
      {MakeEvent("behavior.match", "resumen", {{"blocked", Value::Bool(true)}}), "behavior", "blocked", "resumen"},
      {MakeEvent("ransomware.canary", "", {{"path", Value::String("/Users/Shared/.x")}}), "ransomware", "alerted", ".x"},
      {MakeEvent("device.usb_storage", "USB conectado: KINGSTON", {}), "usb", "alerted", "KINGSTON"},
      {MakeEvent("device.usb_blocked", "USB", {{"name", Value::String("disk2")}}), "usb", "blocked", "disk2"},
      {MakeEvent("process.blocked", "No se pudo detener el proceso bloqueado: evil", {}), "exec", "alerted", "evil"},
      {MakeEvent("application.blocked", "Bloqueada: /Applications/X.app/", {}), "exec", "blocked", "X.app"},
      {MakeEvent("sandbox.hold", "Retenido: f.pkg", {}), "exec", "alerted", "f.pkg"},
      {MakeEvent("sandbox.hold", "Retenido", {{"blocked", Value::Bool(true)}, {"path", Value::String("/d/f.pkg")}}),
       "exec", "blocked", "f.pkg"},
      {MakeEvent("sandbox.hold", "No se pudo retener", {{"blocked", Value::Bool(true)}}), "exec", "alerted", ""},
  };
  for (const auto& c : cases) {
    auto d = DetectionOf(c.event);
    // Fatal, unlike the checks below, because they dereference d.
    ASSERT_TRUE(d.has_value()) << c.event.Kind;
    EXPECT_EQ(d->Kind, c.kind) << c.event.Kind;
    EXPECT_EQ(d->Action, c.action) << c.event.Kind << " " << c.event.Summary;
    EXPECT_EQ(d->Name, c.name) << c.event.Kind;
    // Numbering is left to the agent, so the converter must not set it.
    EXPECT_EQ(d->ID, 0u);
    EXPECT_TRUE(d->Time.Equal(c.event.OccurredAt));
  }
  // Other event kinds give no record at all.
  EXPECT_FALSE(DetectionOf(MakeEvent("policy.ignored_indicator", "", {})));
  EXPECT_FALSE(DetectionOf(MakeEvent("scan.completed", "", {})));
}

TEST(BareName, Table) {
  // The full 64 digits are a digest and give ""; the same text one digit shorter is an ordinary
  // name and is kept.
  std::string hash64(64, 'a');
  // One over the limit: loses one character, while its 120-character tail passes uncut.
  std::string long121 = std::string(121, 'n');
  // In the row starting with "\xff", the invalid byte counts as one character, so 119 of the 120
  // letters remain. The row with a NUL passes its length, 14 bytes, because the string would
  // otherwise end at the NUL and the "/x.sh" part would be lost.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/Users/a/Downloads/", "Downloads"},
      {"C:\\", "C"},
      {"C:\\Users\\x.exe", "x.exe"},
      {"  /tmp/a.sh \n", "a.sh"},
      {"fe80::1", "fe80::1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {hash64, ""},
      {hash64.substr(1), hash64.substr(1)},
      {"/x/" + std::string(40, 'F'), ""},
      {long121, long121.substr(0, 120)},
      {long121.substr(1), long121.substr(1)},
      {std::string(121, 'e') + "\xc3\xa9", std::string(120, 'e')},
      {"\xff" + std::string(120, 'a'), "\xff" + std::string(119, 'a')},
      {std::string("10.0.0.1\0/x.sh", 14), "x.sh"},  // not an address: inet_pton would stop at the NUL
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BareName(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace protocol
