/*
 * Pins the URL, domain and IPv4 scanners with exact result lists, boundary sizes and random texts.
 * Scanner output is gathered through a visitor that lets each scan run to its end, while
 * extractNetwork, trimURL and urlHostname are called directly. The random test compares the
 * scanners with slow loops that try one position after another. Those loops call the engine's own
 * labelEnd, tldEnd and ipv4Tail, so they check where matches start and resume; the limits inside
 * these helpers are left to the tests with fixed cases.
 */
#include "internal/engine/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <random>
#include <sstream>

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The visitor receives only a view, so each candidate is copied into an owned string. It returns
// true each time, which keeps the scan going; stopping early is tested through the limit of
// extractNetwork.
std::vector<std::string> collect(void (*scanner)(std::string_view, const candidateVisitor&), std::string_view text) {
  std::vector<std::string> out;
  scanner(text, [&](std::string_view c) {
    out.emplace_back(c);
    return true;
  });
  return out;
}

TEST(ExtractNetworkTest, URLKeepsItsCaseAndGivesItsHostOnce) {
  // The full stop after b is dropped as trailing punctuation while the URL keeps its case. The
  // host is lowered before it enters the domain list, so the later plain mention counts as a
  // duplicate.
  networkIndicators n = extractNetwork("go to HTTPS://Mixed.Example.COM/a/b. and mixed.example.com again", 200);
  EXPECT_THAT(n.urls, ElementsAre("HTTPS://Mixed.Example.COM/a/b"));
  EXPECT_THAT(n.domains, ElementsAre("mixed.example.com"));
  EXPECT_THAT(n.ips, IsEmpty());
}

TEST(ExtractNetworkTest, SchemeAfterALetterIsNoURL) {
  // The x runs into the scheme, so no URL starts there. The domain scan reads the text on its own:
  // xhttp is followed by a colon and not by a dot, and the host after the slashes is a fresh
  // start.
  networkIndicators n = extractNetwork("xhttp://host.example.org/x", 200);
  EXPECT_THAT(n.urls, IsEmpty());
  EXPECT_THAT(n.domains, ElementsAre("host.example.org"));
}

TEST(ExtractNetworkTest, FileNamesAreNoDomainsButURLHostsAre) {
  // All the names here have the shape of a domain. Only files.zip is listed, because it comes in
  // as the host of a URL.
  networkIndicators n = extractNetwork("setup.exe report.pdf http://files.zip/ archive.zip", 200);
  EXPECT_THAT(n.urls, ElementsAre("http://files.zip/"));
  EXPECT_THAT(n.domains, ElementsAre("files.zip"));
}

TEST(ExtractNetworkTest, DottedAddressIsADomainOfAURLAndAnAddress) {
  networkIndicators n = extractNetwork("http://10.1.2.3:80/x and 10.0.0.1.", 200);
  EXPECT_THAT(n.domains, ElementsAre("10.1.2.3"));
  EXPECT_THAT(n.ips, ElementsAre("10.1.2.3", "10.0.0.1"));
}

TEST(ExtractNetworkTest, FullURLListStopsOnlyTheURLScan) {
  std::string text;
  // Five URLs more than the limit of 200: h0 to h199 are kept, and the address behind them must
  // still be found.
  for (int i = 0; i < 205; ++i) text += "http://h" + std::to_string(i) + ".example.com/ ";
  text += "late.example.org 192.0.2.1";
  networkIndicators n = extractNetwork(text, 200);
  EXPECT_EQ(n.urls.size(), 200u);
  EXPECT_EQ(n.urls.back(), "http://h199.example.com/");
  EXPECT_EQ(n.domains.size(), 200u);  // the hosts already fill the domain list
  EXPECT_THAT(n.ips, ElementsAre("192.0.2.1"));
  // With room for 300, the 205 hosts come first and the plain domain follows them.
  EXPECT_EQ(extractNetwork(text, 300).domains.back(), "late.example.org");
}

TEST(URLHostnameTest, Cases) {
  struct testCase {
    std::string url;
    std::optional<std::string> host;
  };
  // Port 70000 is above 65535 and 8a is no number, so both refuse the host, while an empty port is
  // accepted. A numeric last label is refused in example.123 but accepted in the full address
  // 1.2.3.4. Percent escapes are decoded first: %41 becomes A and then a, whereas %4m and %zz are
  // malformed.
  const testCase cases[] = {
      {"http://user:pw@Host.Example.com:8080/x", "host.example.com"},
      {"http://host.example.com:70000/x", std::nullopt},
      {"http://host.example.com:/x", "host.example.com"},
      {"http://host.example.com:8a/x", std::nullopt},
      {"http://[2001:DB8::1]:443/", "[2001:db8::1]"},
      {"http://[2001:db8::1/", std::nullopt},
      {"http://example.123/", std::nullopt},
      {"http://1.2.3.4/", "1.2.3.4"},
      {"http://example.com./", "example.com."},
      {"http://ex%41mple.com/", "example.com"},
      {"http://ex%4mple.com/", std::nullopt},
      {"http://ex%zzample.com/", std::nullopt},
      {"http://a+b.com/", "a+b.com"},
      {"http://ex\xC2\xAD" "ample.com/", "example.com"},                     // soft hyphen dropped
      {"http://example\xE3\x80\x82" "com/", "example.com"},                  // ideographic full stop
      {"http://\xEF\xBC\xA5xample.com/", "example.com"},                     // full-width E
      {"http://b\xC3\xBC" "cher.de/", "b\xC3\xBC" "cher.de"},                // a letter beyond ASCII
      {"http://bad\xE2\x98\x83.com/", std::nullopt},                         // a symbol
      {"http://bad%FF.com/", std::nullopt},                                  // decodes to U+FFFD
      {"http://ba^d.com/", std::nullopt},
      {"http:///path", std::nullopt},
  };
  for (const testCase& c : cases) EXPECT_EQ(urlHostname(c.url), c.host) << c.url;
}

TEST(TrimURLTest, DropsTrailingPunctuationAndCutsAt2048Units) {
  EXPECT_EQ(trimURL("http://a.com/x).,;:!?]}'\""), "http://a.com/x");
  // 13 bytes of prefix and 3000 letters make 3013 units. In ASCII a unit is a byte, so size() can
  // be compared with 2048.
  std::string longURL = "http://a.com/" + std::string(3000, 'x');
  EXPECT_EQ(trimURL(longURL).size(), 2048u);
  // A character above U+FFFF that starts at unit 2047 stays whole.
  std::string straddling = std::string(2047, 'x') + "\xF0\x9F\x98\x80" + "yy";
  // The letters fill units 0 to 2046 and the emoji takes units 2047 and 2048, so the result has
  // 2049 units and only the two y are cut.
  EXPECT_EQ(trimURL(straddling), std::string(2047, 'x') + "\xF0\x9F\x98\x80");
}

TEST(ScanURLsTest, BodyEndsAtTerminatorsAndIsCapped) {
  // The < ends the first body and the no-break space (C2 A0) the second; the last scheme has no
  // body and gives nothing. The literal is split before d, which would otherwise be read as a
  // further hex digit of \xA0.
  EXPECT_THAT(collect(scanURLs, "a ftp://x.org/a<b http://y.org/c\xC2\xA0" "d https://"),
              ElementsAre("ftp://x.org/a", "http://y.org/c"));
  // Invalid bytes do not stop the body.
  EXPECT_THAT(collect(scanURLs, "http://x.org/\xFF\xFEz q"), ElementsAre("http://x.org/\xFF\xFEz"));
  std::string longBody(5000, 'a');
  std::vector<std::string> got = collect(scanURLs, "http://" + longBody);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 7u + 2048u);
}

// The separator is found at every offset of a vector and of the short tail
// after the last one, among near misses (":/", ":x/", "//").
TEST(ScanURLsTest, FindsTheSeparatorAtEveryOffset) {
  const std::string misses = ":/ :x/ // a:/b ::";
  for (size_t at = 0; at < 40; ++at) {
    for (size_t after : {0, 1, 2, 17, 40}) {
      // Three copies of the 17-byte string give 51 bytes, enough for the longest prefix of 39. The
      // space before ftp is needed: a prefix that ends in a letter would otherwise run into the
      // scheme and suppress the match.
      std::string text = (misses + misses + misses).substr(0, at) + " ftp://h.org " + std::string(after, ':');
      EXPECT_THAT(collect(scanURLs, text), ElementsAre("ftp://h.org")) << at << " " << after;
    }
  }
}

// The scanners tried at every position, as the plain definition reads.
bool wordByte(std::string_view t, int64_t i) {
  // Positions outside the text count as no word byte, so a match may start at 0 without a special
  // case. The cast is needed because isalnum is undefined for negative values.
  return i >= 0 && i < static_cast<int64_t>(t.size()) && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_');
}

std::vector<std::string> plainDomains(std::string_view t) {
  std::vector<std::string> out;
  for (int64_t i = 0, n = static_cast<int64_t>(t.size()); i < n;) {
    int64_t a = std::isalnum(static_cast<unsigned char>(t[i])) && !wordByte(t, i - 1) ? labelEnd(t, i) : -1;
    if (a < 0) {
      ++i;
      continue;
    }
    int64_t kept = -1, last = i;
    for (; a >= 0; a = labelEnd(t, last)) {
      last = a + 1;
      // Keeps the last end that fitted while the run of labels goes on. In ab.cd.ef.x1 the ends
      // after cd and ef fit and x1 does not, so the match is ab.cd.ef.
      if (int64_t e = tldEnd(t, last); e >= 0) kept = e;
    }
    if (kept >= 0) out.emplace_back(t.substr(i, kept - i));
    i = kept >= 0 ? kept : last;
  }
  return out;
}

std::vector<std::string> plainIPv4(std::string_view t) {
  std::vector<std::string> out;
  for (int64_t i = 0, n = static_cast<int64_t>(t.size()); i < n;) {
    int64_t e = std::isdigit(static_cast<unsigned char>(t[i])) && !wordByte(t, i - 1) ? ipv4Tail(t, i, 3) : -1;
    if (e < 0) {
      ++i;
      continue;
    }
    out.emplace_back(t.substr(i, e - i));
    i = e;
  }
  return out;
}

// Long stretches without a dot, labels near the 63-byte limit and octets
// near their dots, at random.
TEST(ScanDomainsTest, AgreesWithTheByteByByteScanOnRandomTexts) {
  // The fixed seed brings a failing text back on the next run.
  std::mt19937 rng(23);
  // The second alphabet crowds hyphens and underscores about the labels.
  for (const std::string alphabet : {"aZz019-_ ./", "a-_0."}) {
    for (int round = 0; round < 3000; ++round) {
      std::string t(rng() % 300, 'a');
      const unsigned dots = 1 + rng() % 40;  // one byte in `dots` is a dot
      // Three times in four the byte comes from the first four characters of the alphabet, which
      // makes long words. With dots at 1 the text is all dots; near 40 labels can pass 63 bytes.
      for (char& c : t) c = rng() % dots == 0 ? '.' : alphabet[rng() % (rng() % 4 == 0 ? alphabet.size() : 4)];
      EXPECT_EQ(collect(scanDomains, t), plainDomains(t)) << t;
      EXPECT_EQ(collect(scanIPv4, t), plainIPv4(t)) << t;
    }
  }
}

TEST(ScanDomainsTest, LabelAndEndingLimits) {
  std::string label63(63, 'a'), label64(64, 'a');
  EXPECT_THAT(collect(scanDomains, label63 + ".com"), ElementsAre(label63 + ".com"));
  // No shorter match appears either, since a start inside a word is not allowed.
  EXPECT_THAT(collect(scanDomains, label64 + ".com"), IsEmpty());
  std::string tld24(24, 'z'), tld25(25, 'z');
  EXPECT_THAT(collect(scanDomains, "host." + tld24), ElementsAre("host." + tld24));
  EXPECT_THAT(collect(scanDomains, "host." + tld25), IsEmpty());
  EXPECT_THAT(collect(scanDomains, "ab.cd.ef.x1"), ElementsAre("ab.cd.ef"));
  EXPECT_THAT(collect(scanDomains, "1.2.3.4"), IsEmpty());
  // A hyphen can neither begin nor end a label, but it is no word byte, so a.com may start right
  // behind one.
  EXPECT_THAT(collect(scanDomains, "-a.com a-.b.com"), ElementsAre("a.com", "b.com"));
  EXPECT_THAT(collect(scanDomains, "_x.com x.com_ y.co"), ElementsAre("y.co"));
}

TEST(ScanIPv4Test, Cases) {
  EXPECT_THAT(collect(scanIPv4, "256.1.1.1 01.2.3.4 1.2.3.4a 1.2.3.4.5 a1.2.3.4 9.8.7.6"),
              ElementsAre("1.2.3.4", "9.8.7.6"));
  EXPECT_EQ(ipv4Tail("1.2.3", 0, 3), -1);
}

TEST(ScanIPv4Test, AgreesWithPythonIpaddress) {
  // Each line: a dotted four-part candidate and whether python's ipaddress accepts it.
  std::ifstream in(TESTDATA_DIR "/facts/ipv4_cases.tsv");
  ASSERT_TRUE(in);
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    std::string candidate = line.substr(0, tab);
    bool valid = line.substr(tab + 1) == "1";
    std::vector<std::string> whole = valid ? std::vector<std::string>{candidate} : std::vector<std::string>{};
    // For a refused candidate the list must be empty, so no part of it may match either.
    EXPECT_EQ(collect(scanIPv4, candidate), whole) << candidate;
    ++checked;
  }
  // A cut or empty case file would otherwise pass unnoticed.
  EXPECT_GT(checked, 1000);
}

TEST(OctetsTest, LongestEndFirst) {
  int64_t ends[3];
  EXPECT_EQ(octets("255", 0, ends), 3);
  EXPECT_EQ(ends[0], 3);
  // 256 is too large, which leaves 25 and 2 as possible octets.
  EXPECT_EQ(octets("256", 0, ends), 2);
  EXPECT_EQ(ends[0], 2);
  // A zero stands only for itself, so 07 gives just the end after the 0.
  EXPECT_EQ(octets("07", 0, ends), 1);
  EXPECT_EQ(octets("x", 0, ends), 0);
}

}  // namespace
}  // namespace engine
