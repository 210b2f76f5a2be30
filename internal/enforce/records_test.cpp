/*
 * Pins the JSON form of the records, since state saved earlier must stay readable. ExpectRoundTrip
 * fixes the exact text written and reads it back; Read covers looser input, with keys in another
 * case or left out.
 */
#include "internal/enforce/records.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/testing/status_matchers.h"

namespace enforce {
namespace {

using base::testing::IsOk;

// Compares text exactly, so key order and omitted fields count; T needs a default constructor and
// operator==.
template <class T>
void ExpectRoundTrip(const T& value, const std::string& text) {
  EXPECT_EQ(base::json::Marshal(value), text);
  T back;
  ASSERT_THAT(base::json::Unmarshal(text, back), IsOk()) << text;
  EXPECT_EQ(back, value) << text;
}

template <class T>
T Read(const std::string& text) {
  T value;
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function returning T.
  EXPECT_THAT(base::json::Unmarshal(text, value), IsOk()) << text;
  return value;
}

TEST(RecordsTest, EndpointKeysAreCapitalised) {
  ExpectRoundTrip(Endpoint{.IP = "2001:db8::1", .Port = 443}, R"({"IP":"2001:db8::1","Port":443})");
  // Keys match without regard to case on reading, though writing always gives "IP" and "Port".
  EXPECT_EQ(Read<Endpoint>(R"({"ip":"192.0.2.1","port":80})"), (Endpoint{.IP = "192.0.2.1", .Port = 80}));
}

TEST(RecordsTest, SystemFirewallOfEachPlatform) {
  // The empty windows list is left out, but false settings inside mac are still written.
  ExpectRoundTrip(SystemFirewall{.Platform = "darwin", .Mac = MacFirewall{.Enabled = true, .SignedApps = true}},
                  R"({"platform":"darwin","mac":{"enabled":true,"signedBuiltIn":false,"signedDownloaded":true,)"
                  R"("blockAll":false,"stealth":false}})");
  ExpectRoundTrip(
      SystemFirewall{.Platform = "windows",
                     .Windows = {{.Name = "Domain", .Enabled = true, .Inbound = "Block", .Outbound = "Allow"}}},
      R"({"platform":"windows","windows":[{"name":"Domain","enabled":true,"inbound":"Block","outbound":"Allow"}]})");
  // Settings missing from the text keep their default, false.
  EXPECT_EQ(Read<SystemFirewall>(R"({"PLATFORM":"darwin","Mac":{"SignedBuiltIn":true,"STEALTH":true}})"),
            (SystemFirewall{.Platform = "darwin", .Mac = MacFirewall{.SignedBuilt = true, .Stealth = true}}));
}

TEST(RecordsTest, ApplicationSnapshotAndLease) {
  ExpectRoundTrip(AppFirewallSnapshot{.App = "/Applications/A.app", .Present = true},
                  R"({"app":"/Applications/A.app","present":true,"blocked":false})");
  // 500000000 nanoseconds are half a second, written as ".5" without trailing zeros.
  ExpectRoundTrip(IDSLease{.IP = "198.51.100.7", .Until = base::Time::Unix(1700000000, 500000000).UTC()},
                  R"({"ip":"198.51.100.7","until":"2023-11-14T22:13:20.5Z"})");
  EXPECT_EQ(Read<AppFirewallSnapshot>(R"({"App":"/x","Blocked":true})"),
            (AppFirewallSnapshot{.App = "/x", .Blocked = true}));
}

}  // namespace
}  // namespace enforce
