/*
 * Fixes the exact JSON of the records that the agent exchanges and stores. The table parses sample
 * texts and writes them again, which catches a key that is lost, renamed or moved. The two later
 * tests pin the details a table cannot show: which empty values disappear, how missing and null
 * keys read, and that key names match in any letter case. Much of the behaviour tested is declared
 * by the json_fields lists, so an edit there usually needs a matching edit here.
 */
#include "internal/protocol/records.h"

#include <gtest/gtest.h>

#include "internal/protocol/local_policy.h"

namespace protocol {
namespace {

using base::json::Marshal;
using base::json::Unmarshal;

// Reading a document and writing it again gives the same text.
template <class T>
void ExpectRoundTrip(const std::string& text) {
  // Starts from default values, so a key that is not read shows up as a default or a missing key
  // in the output.
  T record;
  auto status = Unmarshal(text, record);
  // Leaves this helper on a parse error, so an unread record is not compared. The caller's
  // remaining samples still run.
  ASSERT_TRUE(status) << status.error().message();
  // Compares text and not records, so samples must already be in the written form: keys in
  // declared order, no spaces, and no key that would be omitted.
  EXPECT_EQ(Marshal(record), text);
}

TEST(Records, RoundTripTable) {
  ExpectRoundTrip<Envelope>(R"({"payload":"eyJ9","signature":"c2ln"})");
  ExpectRoundTrip<Command>(
      R"({"kind":"command","id":"c1","agentId":"a1","type":"scan_path","args":{"path":"/tmp","deep":true},"expiresAt":"2030-01-02T03:04:05.5Z"})");
  // Null arguments and the zero time are both legal and must be kept as they are.
  ExpectRoundTrip<Command>(R"({"kind":"command","id":"c1","agentId":"a1","type":"isolate","args":null,"expiresAt":"0001-01-01T00:00:00Z"})");
  // The +01:00 offset has to come back unchanged, not converted to UTC.
  ExpectRoundTrip<Event>(
      R"({"kind":"ioc.match","severity":"high","technique":"T1204","summary":"coincidencia","occurredAt":"2024-01-01T10:00:00+01:00","details":{"count":3,"list":[1,"a"],"path":"/x"}})");
  ExpectRoundTrip<Result>(R"({"id":"c1","ok":true,"message":"hecho"})");
  // The largest 64-bit unsigned number; a signed or floating-point conversion on the way would
  // change its digits.
  ExpectRoundTrip<Detection>(R"({"id":18446744073709551615,"time":"2024-01-01T00:00:00Z","kind":"k","action":"a","name":"n"})");
  ExpectRoundTrip<DefinitionsStatus>(R"({"version":"v","sequence":-1,"loadedAt":"2024-01-01T00:00:00Z","source":"s","error":"e"})");
  ExpectRoundTrip<Posture>(
      R"({"software":[{"name":"n","version":"1"}],"checks":[{"id":"i","title":"t","severity":"low","status":"ok","advice":"a","fixable":true,"undoable":false}],"ports":[{"protocol":"tcp","address":"0.0.0.0","port":22,"process":"sshd"}]})");
  // Null and [] must stay distinct, and the absent ports key must not reappear.
  ExpectRoundTrip<Posture>(R"({"software":null,"checks":[]})");
  ExpectRoundTrip<ProcessInfo>(R"({"pid":1,"ppid":0,"path":"/sbin/launchd","command":"launchd","user":"root","startedAt":"2024-01-01T00:00:00Z"})");
  ExpectRoundTrip<EnrollReply>(R"({"agentId":"a","agentToken":"t","publicKeyPem":"-----BEGIN PUBLIC KEY-----\n"})");
  ExpectRoundTrip<Wait>(R"({"policyVersion":7,"ignorePolicy":true})");
  ExpectRoundTrip<WaitReply>(R"({"wake":true,"reason":"policy"})");
  // The missing policy is written as null because its key has no omission flag.
  ExpectRoundTrip<CheckinReply>(R"({"commands":[{"payload":"p","signature":"s"}],"policy":null,"update":{"payload":"u","signature":"v"},"pollSeconds":30,"company":"Acme"})");
  // Mixes null, [] and filled lists in one record, and leaves out posture, whose key disappears
  // when it has no value.
  ExpectRoundTrip<Checkin>(
      R"({"hostname":"h","agentVersion":"0.4.7","osVersion":"macOS 14.1","ips":["10.0.0.2"],"macs":null,"modules":{"ids":"activo","web":"apagado"},"policyVersion":3,"isolated":false,"events":[],"results":null,"neighbors":[{"ip":"10.0.0.1","mac":"aa:bb:cc:dd:ee:ff"}],"definitions":{"version":"v","sequence":2,"loadedAt":"2024-01-01T00:00:00Z","source":"builtin"}})");
  // Unlike WebPolicy, the local form keeps an empty allowedDomains list and a false system flag in
  // the text.
  ExpectRoundTrip<LocalPolicy>(
      R"({"onAccess":{"mode":"exec"},"web":{"mode":"hosts","categories":["ads"],"blockedDomains":null,"allowedDomains":[]},"firewall":{"rules":[{"direction":"in","action":"deny","protocol":"tcp","port":22}],"system":false},"devices":{"usbStorage":"block"},"ransomware":{"enabled":true,"dirs":null},"ids":{"enabled":false,"mode":""}})");
}

// Spells out the whole default document. Adding a member to a section, or moving one, changes this
// text unless its key is omitted when empty.
TEST(Records, PolicyDocumentKeyOrderAndOmissions) {
  Policy p;
  p.Kind = "policy";
  p.Version = 4;
  // An empty mode loses its key, which leaves {"blockedDomains":null} for the web section.
  p.Document.Web.Mode = "";
  // An explicit false is a value, so "enabled":false must appear in the text.
  p.Document.Ransomware.Enabled = false;
  std::string text = Marshal(p);
  EXPECT_EQ(text,
            R"({"kind":"policy","version":4,"document":{"ids":{"enabled":false,"mode":"","thresholds":{"bruteForce":{"count":0,"windowSeconds":0},"portScan":{"count":0,"windowSeconds":0},"outbound":{"count":0,"windowSeconds":0}},"blockMinutes":0},)"
            R"("pollSeconds":0,"firewall":{"rules":null},"web":{"blockedDomains":null},"devices":{"usbStorage":""},"iocs":{"sha256":null},"processes":{"blocked":null},)"
            R"("scan":{"paths":null,"quarantine":false,"intervalMinutes":0,"startHour":0,"endHour":0},"appControl":{"mode":"","maxEntries":0},)"
            R"("applications":{"mode":"","allowedPaths":null,"allowedSha256":null},"onAccess":{"mode":"","paths":null},"ransomware":{"enabled":false,"canaryDirs":null},)"
            R"("exclusions":{"paths":null},"tamper":{"enabled":false},"behavior":{"mode":"","etw":{}},)"
            R"("engine":{"mode":"","sandboxReleasedSha256":null,"sandboxHold":"","sandboxTimeoutSeconds":0,"sandboxTimeoutAction":"","sandboxMaxBytes":0,"sandboxMaxPerHour":0,"sandboxTrustedPublishers":null,"scriptModel":"","clamav":{"enabled":false}},"playbooks":null}})");
  Policy back;
  ASSERT_TRUE(Unmarshal(text, back));
  // Equality of the records is checked as well as the text, so a difference in a value that is
  // never written would also be noticed.
  EXPECT_EQ(back, p);
  EXPECT_EQ(Marshal(back), text);
}

TEST(Records, EdgeCasesOfTheWireForm) {
  CheckinReply reply;
  ASSERT_TRUE(Unmarshal(R"({"pollSeconds":5})", reply));
  EXPECT_TRUE(reply.Commands.empty());
  EXPECT_FALSE(reply.Policy.has_value());
  // Parses into the same record again: an explicit null must read as no value, like the missing
  // key before it.
  ASSERT_TRUE(Unmarshal(R"({"policy":null})", reply));
  EXPECT_FALSE(reply.Policy.has_value());

  WebPolicy web;
  // MakeEmpty gives a list that is set but has no entries. Omission treats it like an unset one,
  // so both keys are gone, while the untouched blocked list is written as null.
  web.AllowedDomains.MakeEmpty();
  web.Categories.MakeEmpty();
  EXPECT_EQ(Marshal(web), R"({"blockedDomains":null})");

  RansomwarePolicy absent;
  EXPECT_EQ(Marshal(absent), R"({"canaryDirs":null})");
  // Differs from the absent case above by one key, and that key decides whether CanaryDirs is
  // used.
  RansomwarePolicy off;
  off.Enabled = false;
  EXPECT_EQ(Marshal(off), R"({"enabled":false,"canaryDirs":null})");

  Event e;
  e.Kind = "agent.tamper";
  EXPECT_EQ(Marshal(e), R"({"kind":"agent.tamper","severity":"","summary":"","occurredAt":"0001-01-01T00:00:00Z"})");

  PolicyDocument doc;
  // Key names match in any letter case at both levels: "WEB" reaches Web and "BlockedDomains"
  // reaches the key declared as blockedDomains.
  ASSERT_TRUE(Unmarshal(R"({"PollSeconds":45,"WEB":{"BlockedDomains":["a.com"]}})", doc));
  EXPECT_EQ(doc.PollSeconds, 45);
  EXPECT_EQ(doc.Web.BlockedDomains, std::vector<std::string>{"a.com"});

  Command c;
  ASSERT_TRUE(Unmarshal(R"({"kind":"command","id":"x"})", c));
  // The raw arguments have no text when the key is missing, which callers must check before
  // parsing them. Writing the command adds "args":null, so the output has a key the input lacked.
  EXPECT_FALSE(c.Args.text.has_value());
  EXPECT_NE(Marshal(c).find(R"("args":null)"), std::string::npos);
}

}  // namespace
}  // namespace protocol
