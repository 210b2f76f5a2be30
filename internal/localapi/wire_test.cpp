/*
 * Pins down the JSON text of the control socket's records, mostly by comparing whole strings, so a
 * changed key, order or omission rule shows up. The Response tests cover encoding, decoding and
 * both together, with the null company as the recurring special case. The last test covers how a
 * Request leaves out empty fields.
 */
#include "internal/localapi/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/status_matchers.h"

namespace localapi {
namespace {

using base::testing::IsOk;

TEST(ResponseTest, EmptyResponseWritesTheAlwaysPresentFieldsWithNullCompany) {
  EXPECT_EQ(MarshalJSON(Response{}), R"({"ok":false,"enrolled":false,"company":null,"managed":false})");
}

TEST(ResponseTest, NamedCompanyIsAString) {
  EXPECT_EQ(MarshalJSON(Response{.OK = true, .Company = "Acme"}),
            R"({"ok":true,"enrolled":false,"company":"Acme","managed":false})");
}

// The message is written before the company, so a plain text search would reach it first. Escaping
// puts a backslash before each inner quote, which keeps the searched text from matching there.
TEST(ResponseTest, MessageQuotingTheCompanyMemberDoesNotTakeTheReplacement) {
  Response r{.Message = R"("company":"")"};
  EXPECT_EQ(MarshalJSON(r),
            R"({"ok":false,"message":"\"company\":\"\"","enrolled":false,"company":null,"managed":false})");
}

TEST(ResponseTest, FullResponseKeepsFieldOrderAndSortsMaps) {
  Response r;
  r.OK = true;
  r.Code = "c";
  r.Message = "m";
  r.Enrolled = true;
  r.Company = "Acme";
  r.Device = "mac";
  r.Console = "https://console";
  r.LastContact = base::Time::Parse("2026-01-02T03:04:05.123456789Z").value();
  // Given out of alphabetical order, so that the check on the modules text below proves the
  // sorting.
  r.Modules = {{"web", "activo"}, {"firewall", "apagado"}};
  r.Version = "0.4.7";
  r.Local = true;
  r.Policy = protocol::LocalPolicy{};
  r.PolicyVersion = 3;
  r.Protection = {{"web", {.State = "active"}}};
  r.Managed = true;
  r.LocalControl = "admins";
  r.Shields = {{"usb", {.On = true, .Mode = "block", .State = "active"}}};
  r.Events = {protocol::Event{.Kind = "k", .Severity = "info"}};
  r.Definitions = protocol::DefinitionsStatus{.Version = "v"};
  r.Updated = true;
  // An empty list and a zero id are both present values here, and the text must end with them.
  r.Detections = std::vector<protocol::Detection>{};
  r.LastEventID = 0;

  std::string text = MarshalJSON(r);
  std::vector<std::string> keys = {"ok",           "code",          "message",    "enrolled",    "company",
                                   "device",       "console",       "lastContact", "modules",    "version",
                                   "local",        "policy",        "policyVersion", "protection", "managed",
                                   "localControl", "shields",       "events",     "definitions", "updated",
                                   "detections",   "lastEventId"};
  // "ok" is found at position 1, after the opening brace, so starting from 0 passes. find() takes
  // the first occurrence, so a nested key of the same name written earlier would be found instead.
  size_t last = 0;
  for (const std::string& key : keys) {
    size_t at = text.find("\"" + key + "\":");
    ASSERT_NE(at, std::string::npos) << key << " missing in " << text;
    EXPECT_GT(at, last) << key << " out of order in " << text;
    last = at;
  }
  EXPECT_THAT(text, ::testing::HasSubstr(R"("lastContact":"2026-01-02T03:04:05.123456789Z")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("modules":{"firewall":"apagado","web":"activo"})"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("detections":[],"lastEventId":0})"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("company":"Acme")"));
}

// Unlike Detections, these fields are dropped when empty, even after MakeEmpty().
TEST(ResponseTest, EmptyMapsAndListsAreLeftOut) {
  Response r;
  r.Modules.MakeEmpty();
  r.Shields.MakeEmpty();
  r.Events.MakeEmpty();
  EXPECT_EQ(MarshalJSON(r), R"({"ok":false,"enrolled":false,"company":null,"managed":false})");
}

// An empty company is what tells the two encoders apart: the codec's own form would write ""
// instead of null.
TEST(ResponseTest, CodecEncodingGoesThroughTheCustomEncoder) {
  EXPECT_EQ(base::json::Marshal(Response{}), MarshalJSON(Response{}));
}

// "detections":[] must decode to a present, empty list, not to an absent one.
TEST(ResponseTest, DecodesNullCompanyAsEmptyAndIgnoresUnknownKeys) {
  Response r;
  ASSERT_THAT(base::json::Unmarshal(R"({"ok":true,"company":null,"new":1,"lastEventId":7,"detections":[]})", r),
              IsOk());
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Company, "");
  EXPECT_EQ(r.LastEventID, 7u);
  ASSERT_TRUE(r.Detections.has_value());
  EXPECT_TRUE(r.Detections->empty());
}

TEST(ResponseTest, RoundTrip) {
  Response r{.OK = true, .Company = "Acme", .Modules = {{"web", "activo"}}, .LastEventID = 9};
  Response back;
  ASSERT_THAT(base::json::Unmarshal(MarshalJSON(r), back), IsOk());
  EXPECT_EQ(back, r);
}

// A policy holding the text "null" is not an empty field. If it were left out, a request to clear
// the policy would arrive as one without a policy.
TEST(RequestTest, EmptyFieldsAreLeftOut) {
  EXPECT_EQ(base::json::Marshal(Request{.Op = "status"}), R"({"op":"status"})");
  Request clear{.Op = "setLocalPolicy"};
  clear.Policy.text = "null";
  EXPECT_EQ(base::json::Marshal(clear), R"({"op":"setLocalPolicy","policy":null})");
}

}  // namespace
}  // namespace localapi
