#include "internal/telemetry/es_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace telemetry {
namespace {

// What the general decoder makes of a line, or none when it refuses it.
std::optional<esMessage> decodedByCodec(std::string_view line) {
  esMessage m;
  if (!base::json::Unmarshal(line, m)) return std::nullopt;
  return m;
}

// The scanner vouches for a line only when the codec reads it the same way.
void expectAgreement(std::string_view line) {
  esMessage scanned;
  if (!scanES(line, scanned)) return;
  std::optional<esMessage> general = decodedByCodec(line);
  ASSERT_TRUE(general.has_value()) << line;
  EXPECT_TRUE(scanned == *general) << line;
}

TEST(ScanES, ReadsTheRecordedSessionAsTheCodecDoes) {
  auto text = base::ReadFile(std::string(TESTDATA_DIR) + "/eslogger/session.jsonl");
  ASSERT_TRUE(text.has_value());
  int vouched = 0;
  for (std::string_view line : base::Split(*text, '\n')) {
    expectAgreement(line);
    esMessage m;
    vouched += scanES(line, m);
  }
  // Every line of valid JSON there but the cut "é" line is plain ASCII (the
  // tool's own unlink holds a placeholder for its process id, not JSON).
  EXPECT_EQ(vouched, 13);
}

TEST(ScanES, LeavesUnusualLinesToTheCodec) {
  struct testCase {
    std::string line;
    bool vouched;
  };
  const std::string exec = R"("event":{"exec":{"target":{"audit_token":{"pid":7},"ppid":1},"args":["a","b c"]}})";
  const std::vector<testCase> cases = {
      {"{" + exec + "}", true},
      {R"({"time":"t\"x\/y","extra":[1,-2.5,true,false,null,{"a":[]}],)" + exec + "}", true},
      {R"({"thread":{"id":1152921500312524246},)" + exec + "}", true},
      {R"({"Event":{},)" + exec + "}", false},                 // another letter case of a read member
      {"{" + exec + "," + exec + "}", false},                  // a read member twice
      {R"({"time":"\u0041",)" + exec + "}", false},            // \u escape
      {"{\"time\":\"caf\xc3\xa9\"," + exec + "}", false},      // beyond ASCII
      {R"({"n":1e3,)" + exec + "}", false},                    // exponent
      {R"({"n":-18446744073709551615,)" + exec + "}", false},  // a negative number past 18 digits
      {R"({"process":{"ppid":-0},)" + exec + "}", false},      // the sign of zero
      {R"({"process":{"ppid":1.0},)" + exec + "}", false},     // a fraction where an integer is read
      {R"({"process":{"ppid":"1"},)" + exec + "}", false},     // a text where an integer is read
      {R"({"event":{"exec":null}})", false},                   // null where an object is read
      {R"({"event":{"exec":{"args":["a",1]}}})", false},       // a number among the arguments
      {"{\"a\":" + std::string(70, '[') + std::string(70, ']') + "," + exec + "}", false},  // deep nesting
      {"{" + exec + "} x", false},                                                          // text after the object
      {"{" + exec + ",}", false},                                                           // a trailing comma
      {R"({"a":tru,)" + exec + "}", false},                                                 // not JSON
      {R"({"a":"tab	here",)" + exec + "}", false},                                      // a control byte in a text
      {"", false},
      {"[]", false},
  };
  for (const testCase& c : cases) {
    esMessage m;
    EXPECT_EQ(scanES(c.line, m), c.vouched) << c.line;
    expectAgreement(c.line);
  }
}

// Texts are passed over 8 bytes a step: a byte that ends a plain run must be
// found wherever it falls, in a text that is read and in one that is skipped.
TEST(ScanES, FindsTheEndOfAPlainRunAtEveryOffset) {
  struct stopCase {
    std::string json;     // as written in the line
    std::string decoded;  // as read, when vouched for
    bool vouched;
  };
  const std::vector<stopCase> cases = {
      {R"(\")", "\"", true}, {R"(\\)", "\\", true}, {"\x7f", "\x7f", true},
      {"\x01", "", false},   {"\x80", "", false},    {"caf\xc3\xa9", "", false},
  };
  for (const stopCase& c : cases) {
    for (size_t at = 0; at <= 17; ++at) {
      const std::string text = std::string(at, 'a') + c.json + std::string(19 - at, 'b');
      for (const char* member : {"time", "skipped"}) {
        const std::string line = "{\"" + std::string(member) + "\":\"" + text + "\",\"event\":{\"exit\":{}}}";
        esMessage m;
        EXPECT_EQ(scanES(line, m), c.vouched) << line;
        if (c.vouched && std::string_view(member) == "time") {
          EXPECT_EQ(m.time, std::string(at, 'a') + c.decoded + std::string(19 - at, 'b'));
        }
        expectAgreement(line);
      }
    }
  }
}

}  // namespace
}  // namespace telemetry
