/*
 * Drives the engine through its two entry points, Observe for log evidence and Connections for the
 * socket table. The time is an argument of both, so windows elapse without waiting. Counts, alert
 * times and remembered sockets live in the Engine and carry over between calls, so the order of
 * calls within a test matters, and unrelated cases each get a new Engine. The helpers build a
 * policy and evidence that count, and the tests then vary what should matter. Outcomes are read
 * from the returned events and, where nothing is raised, from the stored points, buckets, sockets
 * and Dropped.
 */
#include "internal/ids/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>

namespace ids {
namespace {

using base::json::Value;
using std::chrono::seconds;

const base::Time kNow = base::Time::Unix(1700000000);

// A default policy is off, which DisabledOrInvalidPolicyChangesNothing relies on, so it has to be
// turned on here.
protocol::IDSPolicy enabled() {
  protocol::IDSPolicy policy;
  policy.Enabled = true;
  return policy;  // defaults: brute force 10/60 s, port scan 20/30 s, outbound 30/30 s
}

// The default source puts evidence into one bucket, so a test that leaves it alone needs only
// distinct IDs to reach a threshold.
Observation failure(const std::string& id, const std::string& source = "203.0.113.9", base::Time at = kNow) {
  return {.ID = id, .Kind = "failure", .Source = source, .Sensor = "auth.log", .At = at};
}

// IDs run from prefix0 to prefix(n-1): failures(9, "a") gives a0 to a8, which leaves a9 free for
// the tenth. Batches for one engine need different prefixes, or the repeats count once.
std::vector<Observation> failures(int n, const std::string& prefix, base::Time at = kNow) {
  std::vector<Observation> out;
  for (int i = 0; i < n; ++i) out.push_back(failure(prefix + std::to_string(i), "203.0.113.9", at));
  return out;
}

// A missing key yields a default Value, so the comparison fails with a readable message instead of
// ending the test program. It is static because the function returns a reference; a found value
// lives only as long as the event.
const Value& detail(const protocol::Event& e, const std::string& key) {
  static const Value missing;
  auto found = e.Details.find(key);
  return found == e.Details.end() ? missing : found->second;
}

TEST(EngineTest, BruteForceAlertsAtThresholdAndAgainAfterAWindow) {
  Engine engine = Engine::New();
  EXPECT_TRUE(engine.Observe(kNow, failures(9, "a"), enabled()).empty());
  auto events = engine.Observe(kNow, {failure("a9")}, enabled());
  ASSERT_EQ(events.size(), 1u);
  const protocol::Event& e = events[0];
  EXPECT_EQ(e.Kind, "ids.detected");
  EXPECT_EQ(e.Severity, "high");
  EXPECT_EQ(e.Technique, "T1110");
  EXPECT_EQ(e.Summary, "Patrón de intrusión de red local: failure");
  EXPECT_EQ(detail(e, "count"), Value::Int(10));
  EXPECT_EQ(detail(e, "windowSeconds"), Value::Int(60));
  EXPECT_EQ(detail(e, "source"), Value::String("203.0.113.9"));
  EXPECT_EQ(detail(e, "detector"), Value::String("failure"));
  EXPECT_EQ(detail(e, "sensor"), Value::String("auth.log"));
  EXPECT_EQ(detail(e, "evidenceId"), Value::String("a9"));
  EXPECT_EQ(detail(e, "ports"), Value::MakeArray());
  EXPECT_EQ(detail(e, "packetContent"), Value::Bool(false));
  EXPECT_EQ(detail(e, "firstSeenAt"), Value::String(kNow.Format()));

  // An eleventh within the window after the alert: nothing.
  EXPECT_TRUE(engine.Observe(kNow.Add(seconds(30)), {failure("b0", "203.0.113.9", kNow.Add(seconds(30)))}, enabled())
                  .empty());
  // A window after the alert, with ten points in the window again: a new alert.
  const base::Time later = kNow.Add(seconds(60));
  // b0 is 30 s old here and can still count beside the ten new points, yet one event is expected:
  // once the threshold is passed, further points of the same call stay silent.
  EXPECT_EQ(engine.Observe(later, failures(10, "c", later), enabled()).size(), 1u);
}

TEST(EngineTest, SuccessAfterFailuresOncePerAlert) {
  Engine engine = Engine::New();
  Observation success{.ID = "s1", .Kind = "success", .Source = "203.0.113.9", .Sensor = "journald", .At = kNow};
  // The failures have to reach the threshold first; the success is then tied to them by its source
  // address.
  ASSERT_EQ(engine.Observe(kNow, failures(10, "f"), enabled()).size(), 1u);
  auto events = engine.Observe(kNow, {success}, enabled());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(detail(events[0], "successAfterFailures"), Value::Bool(true));
  EXPECT_EQ(detail(events[0], "detector"), Value::String("success"));
  // A new ID, so that the silence comes from the success already reported and not from repeated
  // evidence.
  success.ID = "s2";
  EXPECT_TRUE(engine.Observe(kNow, {success}, enabled()).empty());
  EXPECT_EQ(engine.stored(), 10);  // successes add no point
}

TEST(EngineTest, SuccessesAloneNeverAlert) {
  Engine engine = Engine::New();
  std::vector<Observation> successes;
  // Fifty is five times the brute force threshold, so successes counted as failures would alert.
  for (int i = 0; i < 50; ++i) {
    successes.push_back({.ID = std::to_string(i), .Kind = "success", .Source = "203.0.113.9", .At = kNow});
  }
  EXPECT_TRUE(engine.Observe(kNow, successes, enabled()).empty());
  EXPECT_EQ(engine.stored(), 0);
}

TEST(EngineTest, RepeatedEvidenceCountsOnce) {
  Engine engine = Engine::New();
  // Twenty copies are twice the threshold of 10; counting records instead of IDs would raise an
  // event.
  std::vector<Observation> same(20, failure("same"));
  EXPECT_TRUE(engine.Observe(kNow, same, enabled()).empty());
  EXPECT_EQ(engine.stored(), 1);
}

TEST(EngineTest, PortScanCountsDistinctPortsAndListsSixteen) {
  Engine engine = Engine::New();
  std::vector<Observation> samePort;
  for (int i = 0; i < 20; ++i) {
    // Twenty distinct IDs on one port: enough points for the threshold of 20, but only one
    // distinct port.
    samePort.push_back({.ID = "p" + std::to_string(i), .Kind = "port", .Source = "198.51.100.8", .At = kNow, .Port = 23});
  }
  EXPECT_TRUE(engine.Observe(kNow, samePort, enabled()).empty());

  std::vector<Observation> scan;
  // Ports arrive from 120 down to 101, so the ascending list expected below can't come from
  // arrival order.
  for (int port = 120; port > 100; --port) {
    scan.push_back({.ID = "q" + std::to_string(port), .Kind = "port", .Source = "198.51.100.9", .At = kNow,
                    .Port = port});
  }
  auto events = engine.Observe(kNow, scan, enabled());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Technique, "T1046");
  EXPECT_EQ(detail(events[0], "count"), Value::Int(20));
  // The event lists the 16 lowest ports, 101 to 116, while its count still covers all 20.
  Value::Array first16;
  for (int port = 101; port <= 116; ++port) first16.push_back(Value::Int(port));
  EXPECT_EQ(detail(events[0], "ports"), Value::MakeArray(first16));
}

TEST(EngineTest, SkipsWhatCannotBeCounted) {
  struct Case {
    Observation o;
    int64_t stored;
  };
  // Each row breaks one rule or sits just inside it. Evidence may be 2 s ahead of the clock but
  // not 3, and at 60 s old it has already left the 60 s window. A private address counts;
  // loopback, link-local, unspecified, multicast, broadcast and zoned addresses don't. The
  // "outbound" kind is refused when it comes in through Observe.
  const Case cases[] = {
      {{.ID = "1", .Kind = "port", .Source = "198.51.100.8", .At = kNow, .Port = 0}, 0},
      {{.ID = "2", .Kind = "port", .Source = "198.51.100.8", .At = kNow, .Port = 70000}, 0},
      {failure("3", "203.0.113.9", kNow.Add(seconds(3))), 0},
      {failure("4", "203.0.113.9", kNow.Add(seconds(2))), 1},
      {failure("5", "203.0.113.9", kNow.Add(seconds(-60))), 0},
      {failure("6", "10.0.0.5"), 1},
      {failure("7", "127.0.0.1"), 0},
      {failure("8", "fe80::1"), 0},
      {failure("9", "0.0.0.0"), 0},
      {failure("10", "::"), 0},
      {failure("11", "224.0.0.1"), 0},
      {failure("12", "255.255.255.255"), 0},
      {failure("13", "2001:db8::1%eth0"), 0},
      {failure("14", "not an address"), 0},
      {failure("", "203.0.113.9"), 0},
      {{.ID = "15", .Kind = "outbound", .Source = "203.0.113.9", .At = kNow}, 0},
  };
  for (const Case& c : cases) {
    Engine engine = Engine::New();
    engine.Observe(kNow, {c.o}, enabled());
    EXPECT_EQ(engine.stored(), c.stored) << c.o.ID << " " << c.o.Source;
  }
}

TEST(EngineTest, MappedAddressesCountUnderIPv4) {
  Engine engine = Engine::New();
  std::vector<Observation> mixed = failures(5, "a");
  // Five failures under each spelling reach 10 only if both share a bucket. The "m" prefix keeps
  // these IDs apart from a0 to a4.
  for (int i = 0; i < 5; ++i) mixed.push_back(failure("m" + std::to_string(i), "::ffff:203.0.113.9"));
  auto events = engine.Observe(kNow, mixed, enabled());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(detail(events[0], "source"), Value::String("203.0.113.9"));
}

TEST(EngineTest, DisabledOrInvalidPolicyChangesNothing) {
  Engine engine = Engine::New();
  engine.Observe(kNow, failures(3, "a"), enabled());
  protocol::IDSPolicy off;
  protocol::IDSPolicy invalid = enabled();
  // Everything else in this policy is valid, so one unacceptable threshold is enough for the whole
  // call to be ignored.
  invalid.Thresholds.BruteForce.Count = 1;
  for (const protocol::IDSPolicy& policy : {off, invalid}) {
    // An hour later a prune would empty the engine; neither policy prunes.
    EXPECT_TRUE(engine.Observe(kNow.Add(std::chrono::hours(2)), failures(20, "b"), policy).empty());
    EXPECT_EQ(engine.stored(), 3);
  }
}

TEST(EngineTest, BucketLimitDropsAndRecoversAfterAnHour) {
  Engine engine = Engine::New();
  std::vector<Observation> many;
  for (int i = 0; i < 4096; ++i) {
    many.push_back(failure("x" + std::to_string(i), fmt::format("10.{}.{}.1", i / 256, i % 256)));
  }
  engine.Observe(kNow, many, enabled());
  EXPECT_EQ(engine.bucketCount(), 4096u);
  EXPECT_EQ(engine.Dropped, 0u);
  engine.Observe(kNow, {failure("new", "198.51.100.77")}, enabled());
  EXPECT_EQ(engine.Dropped, 1u);

  const base::Time later = kNow.Add(std::chrono::hours(1) + seconds(1));
  engine.Observe(later, {failure("new2", "198.51.100.77", later)}, enabled());
  EXPECT_EQ(engine.Dropped, 1u);
  // Only the newcomer's bucket is left, so the old ones were removed before the limit was applied
  // to it.
  EXPECT_EQ(engine.bucketCount(), 1u);
  EXPECT_EQ(engine.stored(), 1);
}

TEST(EngineTest, PointLimitsDropAndRecover) {
  protocol::IDSPolicy policy = enabled();
  // The hour-long window lets points pile up to the engine's own limits.
  policy.Thresholds.BruteForce = {.Count = 10000, .WindowSeconds = 3600};
  Engine engine = Engine::New();
  // One bucket holds at most 10000 points.
  engine.Observe(kNow, failures(10001, "a"), policy);
  EXPECT_EQ(engine.stored(), 10000);
  EXPECT_EQ(engine.Dropped, 1u);
  // All buckets hold at most 65536.
  std::vector<Observation> more;
  for (int b = 0; b < 7; ++b) {
    for (int i = 0; i < 10000; ++i) {
      more.push_back(failure(fmt::format("{}-{}", b, i), fmt::format("198.51.100.{}", b + 1)));
    }
  }
  engine.Observe(kNow, more, policy);
  EXPECT_EQ(engine.stored(), 65536);
  // The first bucket already holds 10000, so 65536 - 10000 = 55536 of the 70000 fit: five full
  // buckets and 5536 points of the sixth. The other 14464 are refused, on top of the one from
  // before.
  EXPECT_EQ(engine.Dropped, 1u + 70000 - 55536);
  // After the window the points leave and new ones count again.
  const base::Time later = kNow.Add(std::chrono::hours(1) + seconds(1));
  engine.Observe(later, {failure("z", "203.0.113.50", later)}, policy);
  EXPECT_EQ(engine.stored(), 1);
}

TEST(EngineTest, AMillionDistinctSourcesStayWithinLimits) {
  Engine engine = Engine::New();
  std::vector<Observation> batch;
  for (int i = 0; i < 1000000; ++i) {
    // The three low bytes of i become the address, so no source repeats; the last one, 999999, is
    // 10.15.66.63.
    batch.push_back(failure(std::to_string(i), fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255)));
    // A million divides evenly by 10000, so no partial batch is left after the loop.
    if (batch.size() == 10000) {
      engine.Observe(kNow, batch, enabled());
      batch.clear();
    }
  }
  EXPECT_LE(engine.bucketCount(), 4096u);
  EXPECT_LE(engine.stored(), 65536);
  // The first 4096 sources take the buckets and every later one is refused; a flood doesn't push
  // out sources already being counted.
  EXPECT_EQ(engine.Dropped, 1000000u - 4096u);
}

// Fan-out.

Connection outbound(int i, base::Time started, int pid = 4242) {
  return {.PID = pid,
          .Process = "/usr/bin/worm",
          .StartedAt = started,
          .Local = {.Addr = *usable("10.0.0.2"), .Port = 40000 + i},
          .Remote = {.Addr = *usable(fmt::format("10.0.1.{}", i + 1)), .Port = 445},
          .Outbound = true};
}

// The /16 covers the 10.0.1.x remotes that outbound builds.
const std::vector<Prefix> kLAN = {Prefix::Of(*usable("10.0.0.2"), 16)};

TEST(EngineTest, FanOutAlertsOncePerProcess) {
  Engine engine = Engine::New();
  const base::Time started = kNow.Add(seconds(-5));
  std::vector<Connection> table;
  // One socket short of the default threshold of 30.
  for (int i = 0; i < 29; ++i) table.push_back(outbound(i, started));
  EXPECT_TRUE(engine.Connections(kNow, table, enabled(), kLAN).empty());
  // The same sockets again are not new.
  EXPECT_TRUE(engine.Connections(kNow, table, enabled(), kLAN).empty());
  // The table still contains the 29 sockets seen before; only this one is new, and it brings the
  // count to 30.
  table.push_back(outbound(29, started));
  auto events = engine.Connections(kNow, table, enabled(), kLAN);
  ASSERT_EQ(events.size(), 1u);
  const protocol::Event& e = events[0];
  EXPECT_EQ(e.Technique, "T1021");
  EXPECT_EQ(detail(e, "techniques"), Value::MakeArray({Value::String("T1021"), Value::String("T1570")}));
  EXPECT_EQ(detail(e, "detector"), Value::String("outbound"));
  EXPECT_EQ(detail(e, "sensor"), Value::String("tcp-table"));
  EXPECT_EQ(detail(e, "source"), Value::String("10.0.0.2"));
  EXPECT_EQ(detail(e, "destination"), Value::String("10.0.1.30"));
  EXPECT_EQ(detail(e, "pid"), Value::Int(4242));
  EXPECT_EQ(detail(e, "process"), Value::String("/usr/bin/worm"));
  EXPECT_EQ(detail(e, "processStartedAt"), Value::String(started.Format()));
  EXPECT_EQ(detail(e, "responseEligible"), Value::Bool(false));
  EXPECT_EQ(detail(e, "count"), Value::Int(30));
  EXPECT_EQ(detail(e, "evidenceId"),
            Value::String(fmt::format("4242/{}/10.0.0.2:40029/10.0.1.30:445", started.UnixNano())));

  for (int i = 30; i < 60; ++i) table.push_back(outbound(i, started));
  // Thirty more new sockets would meet the threshold again, but the process has already alerted
  // within this window.
  EXPECT_TRUE(engine.Connections(kNow, table, enabled(), kLAN).empty());
}

TEST(EngineTest, FanOutSkipsOldUnknownAndOutsideConnections) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> change;
  };
  const Case cases[] = {
      {"started 40 s ago", [](Connection& c) { c.StartedAt = kNow.Add(seconds(-40)); }},
      {"zero start", [](Connection& c) { c.StartedAt = base::Time(); }},
      {"started in the future", [](Connection& c) { c.StartedAt = kNow.Add(seconds(1)); }},
      {"no pid", [](Connection& c) { c.PID = 0; }},
      {"inbound", [](Connection& c) { c.Outbound = false; }},
      {"outside the LAN", [](Connection& c) { c.Remote.Addr = *usable("198.51.100.1"); }},
      {"loopback", [](Connection& c) { c.Remote.Addr = *enforce::parseAddress("127.0.0.1"); }},
  };
  for (const Case& c : cases) {
    Engine engine = Engine::New();
    std::vector<Connection> table;
    // Forty exceeds the threshold of 30, so silence can only come from the changed property.
    for (int i = 0; i < 40; ++i) {
      table.push_back(outbound(i, kNow.Add(seconds(-5))));
      c.change(table.back());
    }
    const std::vector<Prefix> lan = {Prefix::Of(*usable("10.0.0.2"), 16), Prefix::Of(*enforce::parseAddress("127.0.0.1"), 8)};
    EXPECT_TRUE(engine.Connections(kNow, table, enabled(), lan).empty()) << c.name;
    // Skipped connections aren't remembered either, so they take no room from the socket limit.
    EXPECT_EQ(engine.socketCount(), 0u) << c.name;
  }
}

TEST(EngineTest, SocketMemoryIsBounded) {
  protocol::IDSPolicy policy = enabled();
  policy.Thresholds.Outbound = {.Count = 10000, .WindowSeconds = 3600};
  Engine engine = Engine::New();
  std::vector<Connection> table;
  for (int i = 0; i < 32769; ++i) {
    // One socket more than the limit of 32768. The remote end is fixed, so PID and local port
    // together tell sockets apart: i = 32768 gives PID 104 and port 1792. No process exceeds 8000
    // sockets, which stays below the threshold of 10000.
    Connection c = outbound(0, kNow.Add(seconds(-5)), 100 + i / 8000);
    c.Local.Port = 1024 + i % 8000;
    table.push_back(c);
  }
  engine.Connections(kNow, table, policy, kLAN);
  EXPECT_EQ(engine.socketCount(), 32768u);
  EXPECT_GE(engine.Dropped, 1u);
}

}  // namespace
}  // namespace ids
