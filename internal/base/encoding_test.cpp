/*
 * Checks the hex and base64 codecs against fixed texts, the RFC vectors and the output of the
 * base64 and basenc tools run on a temporary file. The decode tables pin down which texts are
 * accepted and, for refused ones, the exact message, including the byte or offset it names. Both
 * base64 decode tests share one case type, and the tool comparison goes through a helper that
 * trims the final newlines.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"

namespace base {
namespace {

TEST(HexTest, EncodeAndDecode) {
  // The explicit length of 4 keeps the leading zero byte, which a plain C string would take as its
  // end.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexDecode("0001ABff").value(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(HexDecode("").value(), "");
}

TEST(HexTest, DecodeErrors) {
  struct Case {
    std::string text, message;
  };
  // "abc" has only good digits, so its length is reported. "zz0" is odd as well, but its first
  // character is named instead.
  const Case cases[] = {
      {"abc", "hex de longitud impar"},
      {"0g", "byte no válido en hex: 0x67"},
      {"zz0", "byte no válido en hex: 0x7a"},
      // Go reports a bad last character ahead of the odd length.
      {"00z", "byte no válido en hex: 0x7a"},
  };
  for (const auto& c : cases) {
    auto decoded = HexDecode(c.text);
    // Stops the test here on success, since error() may only be read when there is no value.
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().message(), c.message) << c.text;
  }
}

// RFC 4648 section 10.
TEST(Base64Test, RfcVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded).value(), plain);
    // "Zg==" becomes "Zg". Without padding, find gives npos and substr keeps the whole text.
    std::string raw = encoded.substr(0, encoded.find('='));
    EXPECT_EQ(Base64RawUrlEncode(plain), raw);
    EXPECT_EQ(Base64RawUrlDecode(raw).value(), plain);
  }
}

// The tool's standard output without its final newlines.
std::string RunWithFile(std::vector<std::string> argv, const std::string& path) {
  argv.push_back(path);
  auto run = base::testing::RunTool(argv);
  // An ASSERT would not compile here because the function returns a value, so a failed run is
  // recorded and its output still returned.
  EXPECT_THAT(run.status, base::testing::IsOk()) << run.err;
  std::string output = run.out;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// Every byte value in every position of a quantum, checked against coreutils.
TEST(Base64Test, AgreesWithCoreutils) {
  std::string data;
  // The length, 770, is 256 groups of three and two bytes over, so the padded encoding ends in
  // exactly one "=".
  for (int i = 0; i < 256 * 3 + 2; ++i) data += static_cast<char>((i * 37 + i / 3) & 0xff);
  base::testing::TempDir dir;
  const std::string path = dir.Write("base64_test.bin", data);

  // -w0 turns line wrapping off, which leaves one unbroken text to compare with the encoder's.
  std::string standard = RunWithFile({"base64", "-w0"}, path);
  std::string url = RunWithFile({"basenc", "--base64url", "-w0"}, path);
  ASSERT_FALSE(standard.empty());
  ASSERT_EQ(url.substr(url.size() - 1), "=");
  // The check above also ensures that find succeeds, since erase at npos would throw.
  url.erase(url.find('='));

  EXPECT_EQ(Base64Encode(data), standard);
  EXPECT_EQ(Base64Decode(standard).value(), data);
  EXPECT_EQ(Base64RawUrlEncode(data), url);
  EXPECT_EQ(Base64RawUrlDecode(url).value(), data);
}

// One input and its outcome: the last field holds the decoded bytes when ok is true, otherwise the
// error message.
struct DecodeCase {
  std::string text;
  bool ok;
  std::string result_or_message;
};

TEST(Base64Test, StandardDecodeRules) {
  const DecodeCase cases[] = {
      {"Zm9v\r\nYmFy\n", true, "foobar"},
      {"Zm\n9v", true, "foo"},
      {"Zg=\n=", true, "f"},     // newline inside the padding
      {"Zh==", true, "f"},       // left-over bits are ignored, as in Go's default
      {"Zg", false, "datos base64 no válidos en el byte 0"},  // padding required
      {"Zg=", false, "datos base64 no válidos en el byte 3"},
      {"Z===", false, "datos base64 no válidos en el byte 1"},
      {"Zg==Zg==", false, "datos base64 no válidos en el byte 4"},
      {"Zm9v=", false, "datos base64 no válidos en el byte 4"},
      {"Zm-v", false, "datos base64 no válidos en el byte 2"},
      {"Zm9 v", false, "datos base64 no válidos en el byte 3"},
  };
  for (const auto& c : cases) {
    auto decoded = Base64Decode(c.text);
    // Must stop on a mismatch, because the next line reads the value or the error according to
    // c.ok.
    ASSERT_EQ(decoded.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *decoded : decoded.error().message(), c.result_or_message) << c.text;
  }
}

TEST(Base64Test, RawUrlDecodeRules) {
  // "_-8" stands for the six-bit values 63, 62 and 60, which give 0xff, 0xef and two left-over
  // zero bits.
  const DecodeCase cases[] = {
      {"_-8", true, "\xff\xef"},
      {"Zm9v\r\nYmE\n", true, "fooba"},
      {"Zh", true, "f"},  // left-over bits are ignored, as in Go's default
      {"\n\n", true, ""},
      {"Zg==", false, "datos base64 no válidos en el byte 2"},
      {"Zm9vY", false, "datos base64 no válidos en el byte 4"},  // a lone last character
      {"+/8", false, "datos base64 no válidos en el byte 0"},    // standard alphabet
      {"Zm9v\x80", false, "datos base64 no válidos en el byte 4"},
  };
  for (const auto& c : cases) {
    auto decoded = Base64RawUrlDecode(c.text);
    ASSERT_EQ(decoded.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *decoded : decoded.error().message(), c.result_or_message) << c.text;
  }
}

}  // namespace
}  // namespace base
