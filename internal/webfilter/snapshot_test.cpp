/*
 * Pins down the stored JSON form of a Snapshot and the results callers get from ExecOutput. The
 * snapshot tests write a value, compare the text exactly, read it back and compare the value, so a
 * change to a key, to key order or to the handling of empty members shows up here. A separate test
 * covers file contents that are not valid UTF-8, which must survive the trip byte for byte. The
 * remaining tests run small shell commands, or a program that does not exist, and look at the
 * output or at the kind and text of the error.
 */
#include "internal/webfilter/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"
#include "internal/base/unicode.h"
#include "internal/webfilter/exec_output.h"

namespace webfilter {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;

// The half second exercises fractions: 500000000 ns must be written as ".5", without padding
// zeros.
base::Time takenAt() { return base::Time::Unix(1767225600, 500000000); }  // 2026-01-01T00:00:00.5Z

struct SnapshotCase {
  std::string name;
  Snapshot snapshot;
  std::string json;
};

// The expected texts are compact and fix the key order. In the zero case the platform members
// disappear, while platform and taken_at stay, the unset time being written as year 1.
std::vector<SnapshotCase> snapshotCases() {
  // DropIn is set to an empty text here, which must come out as "drop_in":"". An unset DropIn, as
  // in plain below, leaves the key out, so the two states stay distinguishable after reading back.
  LinuxDNS resolved{.Resolved = true,
                    .ResolvConf = "nameserver 127.0.0.53\n",
                    .Symlink = "../run/systemd/resolve/stub-resolv.conf",
                    .Upstreams = std::vector<std::string>{"192.0.2.1", "fe80::1%eth0"},
                    .DropIn = ""};
  // Upstreams is left unset and must appear as null, unlike the empty lists in the other cases,
  // which appear as [].
  LinuxDNS plain{.ResolvConf = "nameserver 192.0.2.1\n"};
  WindowsInterface ethernet{.Index = 12,
                            .Alias = "Ethernet",
                            .DHCPv4 = true,
                            .IPv4 = std::vector<std::string>{"192.0.2.53"},
                            .IPv6 = std::vector<std::string>{}};
  DarwinService wifi{
      .Name = "Wi-Fi", .Manual = std::vector<std::string>{}, .Effective = std::vector<std::string>{"192.0.2.1"}};
  return {
      {"darwin",
       {.Platform = "darwin", .TakenAt = takenAt(), .Darwin = {wifi}},
       R"({"platform":"darwin","taken_at":"2026-01-01T00:00:00.5Z","darwin":[{"name":"Wi-Fi","manual":[],"effective":["192.0.2.1"]}]})"},
      {"linux_empty_drop_in",
       {.Platform = "linux", .TakenAt = takenAt(), .Linux = resolved},
       R"({"platform":"linux","taken_at":"2026-01-01T00:00:00.5Z","linux":{"resolved":true,"resolv_conf":"nameserver 127.0.0.53\n","symlink":"../run/systemd/resolve/stub-resolv.conf","upstreams":["192.0.2.1","fe80::1%eth0"],"drop_in":""}})"},
      {"linux_no_drop_in",
       {.Platform = "linux", .TakenAt = takenAt(), .Linux = plain},
       R"({"platform":"linux","taken_at":"2026-01-01T00:00:00.5Z","linux":{"resolved":false,"resolv_conf":"nameserver 192.0.2.1\n","upstreams":null}})"},
      {"windows",
       {.Platform = "windows", .TakenAt = takenAt(), .Windows = {ethernet}},
       R"({"platform":"windows","taken_at":"2026-01-01T00:00:00.5Z","windows":[{"index":12,"alias":"Ethernet","dhcp_v4":true,"dhcp_v6":false,"ipv4":["192.0.2.53"],"ipv6":[]}]})"},
      {"zero", {}, R"({"platform":"","taken_at":"0001-01-01T00:00:00Z"})"},
  };
}

// Upper-cases the letters of every key, leaving values alone.
std::string upperKeys(std::string json) {
  // inString flips at each unescaped quote; isKey is decided at an opening quote and holds until
  // the next opening one.
  bool inString = false, isKey = false;
  for (size_t i = 0; i < json.size(); ++i) {
    // Skips the escaped character as well, so that \" does not flip inString and the n of \n is
    // not taken for a letter.
    if (json[i] == '\\') {
      ++i;
      continue;
    }
    if (json[i] != '"') {
      // Lower and upper case lie 32 apart in ASCII: 'a' is 97 and 'A' is 65. Underscores stay, so
      // taken_at becomes TAKEN_AT.
      if (inString && isKey && json[i] >= 'a' && json[i] <= 'z') json[i] = static_cast<char>(json[i] - 32);
      continue;
    }
    if (!inString) {
      // A string is a key when a colon directly follows its closing quote. That relies on compact
      // JSON; a space before the colon would make it count as a value.
      size_t close = json.find('"', i + 1);
      isKey = close != std::string::npos && close + 1 < json.size() && json[close + 1] == ':';
    }
    inString = !inString;
  }
  return json;
}

TEST(SnapshotTest, WritesAndReadsBack) {
  for (const SnapshotCase& c : snapshotCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::json::Marshal(c.snapshot), c.json);
    // The second text shows that keys are matched without regard to case. Writing the result again
    // must still give the lower-case keys.
    for (const std::string& text : {c.json, upperKeys(c.json)}) {
      Snapshot back;
      ASSERT_THAT(base::json::Unmarshal(text, back), IsOk()) << text;
      EXPECT_EQ(back, c.snapshot) << text;
      EXPECT_EQ(base::json::Marshal(back), c.json);
    }
  }
}

TEST(SnapshotTest, FileBytesThatAreNotUTF8AreKeptExactly) {
  // \xe9, \xff and \xf3 do not form valid UTF-8 where they stand, so a JSON string cannot hold
  // these texts unchanged. The exact bytes are expected in an additional member with the suffix
  // _base64.
  const LinuxDNS exact{.ResolvConf = "search caf\xe9.example\n",
                       .Symlink = "../run/\xff",
                       .Upstreams = std::vector<std::string>{"192.0.2.1"},
                       .DropIn = "# \xf3\n"};
  const Snapshot snapshot{.Platform = "linux", .TakenAt = takenAt(), .Linux = exact};
  const std::string json = base::json::Marshal(snapshot);
  EXPECT_THAT(json, ::testing::HasSubstr(R"("resolv_conf_base64":"c2VhcmNoIGNhZukuZXhhbXBsZQo=")"));
  EXPECT_THAT(json, ::testing::HasSubstr(R"("symlink_base64":"Li4vcnVuL/8=")"));
  EXPECT_THAT(json, ::testing::HasSubstr(R"("drop_in_base64":"IyDzCg==")"));
  EXPECT_TRUE(base::IsValidUTF8(json));
  Snapshot back;
  ASSERT_THAT(base::json::Unmarshal(json, back), IsOk());
  // Equality here proves that the exact bytes win over the readable text when both are present.
  // back is then reused, so the next read must also replace the values it already holds.
  EXPECT_EQ(back, snapshot);
  // Without the exact bytes (as an older agent wrote it) the text is taken.
  ASSERT_THAT(base::json::Unmarshal(
                  R"({"platform":"linux","linux":{"resolv_conf":"search caf\ufffd.example\n","drop_in":"x"}})", back),
              IsOk());
  EXPECT_EQ(back.Linux->ResolvConf, "search caf\xef\xbf\xbd.example\n");
  EXPECT_EQ(back.Linux->DropIn, "x");
}

TEST(ExecOutputTest, ReturnsStandardOutputOnly) {
  VANTOR_REQUIRE_TOOL("sh");
  auto out = ExecOutput(base::Context(), "sh", {"-c", "echo out; echo err >&2"});
  ASSERT_THAT(out, IsOk());
  // The final line feed is kept; output is not trimmed, unlike the error text in the next test.
  EXPECT_EQ(*out, "out\n");
}

TEST(ExecOutputTest, FailureCarriesTrimmedStandardError) {
  VANTOR_REQUIRE_TOOL("sh");
  // Standard error "  no hay red " must end the message without its surrounding blanks, and
  // standard output must not leak into it.
  auto out = ExecOutput(base::Context(), "sh", {"-c", "echo secret-stdout; echo '  no hay red ' >&2; exit 3"});
  EXPECT_THAT(out, IsErrorWith(::testing::AllOf(::testing::StartsWith("sh: "), ::testing::EndsWith(": no hay red"),
                                                ::testing::Not(::testing::HasSubstr("secret-stdout")))));
}

TEST(ExecOutputTest, EndedContextRunsNothingAndKeepsTheCause) {
  base::Context ctx;
  ctx.Cancel();
  // The command would succeed by itself, so an error can come only from the cancelled context.
  auto out = ExecOutput(ctx, "sh", {"-c", "exit 0"});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(base::ContextCanceled())) << out.error().message();
}

TEST(ExecOutputTest, MissingProgram) {
  auto out = ExecOutput(base::Context(), "vantor-no-such-tool", {});
  ASSERT_FALSE(out.has_value());
  // The error is recognised by kind and not by its text, so callers can tell a missing program
  // from one that failed.
  EXPECT_TRUE(out.error().Is(base::ExecNotFound())) << out.error().message();
}

}  // namespace
}  // namespace webfilter
