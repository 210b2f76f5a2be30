// End-to-end: webfilter_serve on loopback with real clients (dig, kdig,
// curl, headless Chromium) and dnsmasq as its upstream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/webfilter/filter.h"
#include "internal/webfilter/webfilter_testing.h"

namespace webfilter {
namespace {

using base::testing::IsOk;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct Ready {
  std::vector<std::string> dns, blockPage;
  int64_t names = 0;
  double buildSeconds = 0;
  int64_t memoryBytes = 0;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("dns", &Ready::dns), field("blockPage", &Ready::blockPage), field("names", &Ready::names),
                  field("buildSeconds", &Ready::buildSeconds), field("memoryBytes", &Ready::memoryBytes));
  }
};

// Each test gets its own dnsmasq and list files. A test that needs the server calls serve first,
// which fills ready_ and the two ports that dig and curl use, then sends its queries, and calls
// stop last to collect the report lines and the counters.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTOR_REQUIRE_TOOL("dnsmasq");
    VANTOR_REQUIRE_TOOL("dig");
    upstream_ = std::make_unique<testing::Dnsmasq>();
    // Covers a comment, a hosts line with two names and a ||name^ pattern, which together give
    // three names.
    dir_.Write("ads.txt", "# ads\n0.0.0.0 ads.example tracker.example\n||ads2.example^\n");
    dir_.Write("phish.txt", "phish.test\n");
  }

  void serve(std::vector<std::string> extra = {}) {
    // Port 0 lets the system choose free ports, so tests can run side by side; the real ones are
    // read from the ready line. "Evil.TEST" is in mixed case to check that names are folded, and
    // ok.ads.example is allowed below the blocked ads.example.
    std::vector<std::string> argv = {WEBFILTER_SERVE,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--block-page",
                                     "127.0.0.1:0",
                                     "--upstream",
                                     upstream_->address(),
                                     "--list",
                                     "ads=" + dir_.Path("ads.txt"),
                                     "--list",
                                     "phishing=" + dir_.Path("phish.txt"),
                                     "--block",
                                     "Evil.TEST",
                                     "--allow",
                                     "ok.ads.example"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<testing::LineChild>(std::move(argv), /*keepStderr=*/true);
    auto line = server_->ReadLine();
    ASSERT_TRUE(line.has_value());
    ASSERT_THAT(base::json::Unmarshal(*line, ready_), IsOk()) << *line;
    ASSERT_EQ(ready_.dns.size(), 1u);
    port_ = base::Split(ready_.dns[0], ':')[1];
    pagePort_ = base::Split(ready_.blockPage.at(0), ':')[1];
  }

  std::string dig(std::vector<std::string> args) {
    // One try per call, since a repeated query would change the counters that the tests compare.
    std::vector<std::string> argv = {"dig", "@127.0.0.1", "-p", port_, "+short", "+tries=1", "+time=3"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = base::testing::RunTool(argv);
    EXPECT_THAT(out.status, IsOk()) << out.err;
    return base::TrimSpace(out.out);
  }

  // Ends the server through end of input; the lines it printed after the first.
  std::vector<std::string> stop() {
    // Input is closed first, as that is what ends the server. The output is read before Wait, so a
    // full pipe cannot hold the child up, and the exit status must be 0.
    server_->process().CloseInput();
    std::vector<std::string> lines;
    while (auto line = server_->ReadLine()) lines.push_back(*line);
    EXPECT_THAT(server_->process().Wait(), IsOk());
    return lines;
  }

  std::string curl(std::vector<std::string> args) {
    // -i puts the status line and headers in the output. curl exits with 0 on a 403 because --fail
    // is not given, so the status check only tells whether the transfer worked.
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + pagePort_ + "/some/path?q=1");
    auto out = base::testing::RunTool(argv);
    EXPECT_THAT(out.status, IsOk()) << out.err;
    return out.out;
  }

  // Members are destroyed in reverse order, so the server goes before the dnsmasq and the list
  // files it uses.
  base::testing::TempDir dir_;
  std::unique_ptr<testing::Dnsmasq> upstream_;
  std::unique_ptr<testing::LineChild> server_;
  Ready ready_;
  std::string port_, pagePort_;
};

TEST_F(ServeTest, RealClientsReportsAndCounters) {
  VANTOR_REQUIRE_TOOL("kdig");
  serve();
  // Five names: ads.example, tracker.example, ads2.example, phish.test and evil.test. The allowed
  // ok.ads.example is not counted.
  EXPECT_EQ(ready_.names, 5);
  EXPECT_GT(ready_.memoryBytes, 0);
  // A name below a listed one is blocked in any letter case. An A query gets the IPv4 loopback
  // address, an AAAA query the IPv6 one, and an MX query an empty answer.
  EXPECT_EQ(dig({"x.Ads.Example", "A"}), "127.0.0.1");
  EXPECT_EQ(dig({"x.ads.example", "AAAA"}), "::1");
  EXPECT_EQ(dig({"x.ads.example", "MX"}), "");
  EXPECT_EQ(dig({"+tcp", "evil.test", "A"}), "127.0.0.1");
  EXPECT_EQ(dig({"fwd.test", "A"}), "192.0.2.10");
  EXPECT_EQ(dig({"+tcp", "fwd.test", "A"}), "192.0.2.10");
  EXPECT_EQ(dig({"ok.ads.example", "A"}), "192.0.2.99");
  EXPECT_THAT(Probe(ready_.dns[0]), IsOk());
  // Three queries over one kept-open TCP connection.
  auto out = base::testing::RunTool({"kdig", "@127.0.0.1", "-p", port_, "+tcp", "+keepopen", "+short", "phish.test",
                                     "A", "fwd.test", "A", "tracker.example", "AAAA"});
  EXPECT_THAT(out.status, IsOk()) << out.err;
  EXPECT_EQ(out.out, "127.0.0.1\n192.0.2.10\n::1\n");
  // Another class is forwarded unmatched: dnsmasq refuses it, the filter does not block it.
  out = base::testing::RunTool({"kdig", "@127.0.0.1", "-p", port_, "-c", "CH", "ads.example", "A"});
  EXPECT_THAT(out.out, AllOf(HasSubstr("REFUSED"), Not(HasSubstr("127.0.0.1\n"))));
  std::vector<std::string> lines = stop();
  ASSERT_FALSE(lines.empty());
  // Seven dig calls, one probe, three kdig questions on one connection and one in class CH make
  // 12. Blocked are four from dig, phish.test and tracker.example; forwarded are three from dig,
  // fwd.test and the CH query. The probe is in neither group.
  EXPECT_EQ(
      lines.back(),
      R"({"stats":{"queries":12,"blocked":6,"audited":0,"forwarded":5,"upstreamFailures":0,"dropped":0,"malformed":0,"reportsDropped":0}})");
  lines.pop_back();
  EXPECT_THAT(
      lines,
      ::testing::Contains(
          R"x({"report":{"domain":"x.ads.example","rule":"ads.example","category":"ads","sources":["ads"],"score":40,"queryType":"A","client":"127.0.0.1","technique":"","action":"blocked","count":1,"summary":"Bloqueada la resolución de x.ads.example: Publicidad (ads)"}})x"));
  EXPECT_THAT(
      lines, ::testing::Contains(HasSubstr(
                 R"("domain":"evil.test","rule":"evil.test","category":"custom","sources":["política"],"score":100)")));
  // Six blocked queries but four reports: the A, AAAA and MX queries for x.ads.example share one,
  // and evil.test, phish.test and tracker.example have one each.
  EXPECT_EQ(lines.size(), 4u);
}

TEST_F(ServeTest, AuditForwardsEverything) {
  serve({"--audit"});
  // Audit mode hands out the upstream's answer for a listed name; the one query counts as both
  // audited and forwarded.
  EXPECT_EQ(dig({"x.ads.example", "A"}), "192.0.2.99");
  std::vector<std::string> lines = stop();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(
      lines[0],
      HasSubstr(
          R"("action":"audited","count":1,"summary":"Detectada (solo auditoría) la resolución de x.ads.example)"));
  EXPECT_THAT(lines[1], HasSubstr(R"("queries":1,"blocked":0,"audited":1,"forwarded":1)"));
}

TEST_F(ServeTest, StartFailureExitsWithStatusOne) {
  // The upstream lacks a port. parseArgs stores it unchecked, so the error comes later through
  // fail, with status 1 and not the 2 of usage.
  auto out = base::testing::RunTool({WEBFILTER_SERVE, "--listen", "127.0.0.1:0", "--upstream", "192.0.2.1"});
  ASSERT_FALSE(out.status);
  ASSERT_NE(out.status.error().As<base::ExitError>(), nullptr);
  EXPECT_EQ(out.status.error().As<base::ExitError>()->code, 1);
  EXPECT_THAT(out.err, HasSubstr("servidor DNS de reenvío no válido \"192.0.2.1\": debe ser ip:puerto"));
}

TEST_F(ServeTest, BlockPageWithCurl) {
  VANTOR_REQUIRE_TOOL("curl");
  serve();
  const std::string headers[] = {"HTTP/1.1 403 Forbidden\r\n",
                                 "Content-Type: text/html; charset=utf-8\r\n",
                                 "Cache-Control: no-store\r\n",
                                 "X-Content-Type-Options: nosniff\r\n",
                                 "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n",
                                 "Referrer-Policy: no-referrer\r\n"};
  std::string page = curl({"-H", "Host: phish.test"});
  for (const std::string& h : headers) EXPECT_THAT(page, HasSubstr(h));
  EXPECT_THAT(page, HasSubstr(">Suplantación de identidad (phishing)<"));
  EXPECT_THAT(page, HasSubstr("Este sitio intenta hacerse pasar por otro para robar contraseñas o datos personales."));
  EXPECT_THAT(page, HasSubstr("<title>Sitio bloqueado por Sentrovane</title>"));

  std::string head = curl({"-I", "-H", "Host: phish.test"});
  for (const std::string& h : headers) EXPECT_THAT(head, HasSubstr(h));
  EXPECT_THAT(head, Not(HasSubstr("<html")));

  // The port, the letter case and a final dot in Host must not keep a listed name from being
  // recognised.
  EXPECT_THAT(curl({"-H", "Host: Ads.Example:80"}), AllOf(HasSubstr(">ads.example<"), HasSubstr(">Publicidad<")));
  EXPECT_THAT(curl({"-H", "Host: x.EVIL.test."}), HasSubstr(">Política de la organización<"));
  // The Host text comes from the client and lands in the page, so it must be escaped there.
  std::string markup = curl({"-H", "Host: <script>alert('x')</script>.phish.test"});
  EXPECT_THAT(markup, AllOf(HasSubstr("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;.phish.test"),
                            Not(HasSubstr("<script>"))));
  EXPECT_THAT(curl({}),
              AllOf(HasSubstr("403 Forbidden"), HasSubstr(">127.0.0.1<"), HasSubstr(">Sin clasificar<"),
                    HasSubstr("La política de seguridad de tu organización no permite acceder a este sitio.")));
  // The name shown is cut at 253 characters, the longest a DNS name can be in text form: a run of
  // 253 letters is found and one of 254 is not.
  std::string longHost = std::string(300, 'a');
  EXPECT_THAT(curl({"-H", "Host: " + longHost}),
              AllOf(HasSubstr(">" + std::string(253, 'a') + "<"), Not(HasSubstr(std::string(254, 'a')))));
  EXPECT_THAT(curl({"-H", "X-Big: " + std::string(17000, 'b')}), HasSubstr("HTTP/1.1 431"));
  EXPECT_THAT(curl({"-X", "POST", "--data", std::string(100000, 'p'), "-H", "Host: phish.test"}),
              HasSubstr("403 Forbidden"));
  stop();
}

TEST_F(ServeTest, BlockPageInHeadlessChromium) {
  VANTOR_REQUIRE_TOOL("chromium");
  serve();
  // The resolver rules send phish.test to the block page's port and make every other name fail, so
  // the browser does not use the filter's DNS and loads nothing from outside. The profile lies in
  // the temporary directory.
  testing::LineChild browser({"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                              "--disable-background-networking", "--disable-component-update", "--disable-sync",
                              "--no-first-run", "--user-data-dir=" + dir_.Mkdir("profile"),
                              "--host-resolver-rules=MAP phish.test 127.0.0.1:" + pagePort_ + ", MAP * ~NOTFOUND",
                              "--dump-dom", "http://phish.test/login"});
  std::string dom;
  while (auto line = browser.ReadLine(std::chrono::seconds(60))) dom += *line + "\n";
  EXPECT_THAT(dom, HasSubstr("<h1>Sitio bloqueado por Sentrovane</h1>"));
  EXPECT_THAT(dom, HasSubstr(">phish.test<"));
  EXPECT_THAT(dom, HasSubstr(">Suplantación de identidad (phishing)<"));
  EXPECT_THAT(dom,
              HasSubstr("Si crees que es un error, contacta con el administrador de seguridad de tu organización."));
  stop();
}

}  // namespace
}  // namespace webfilter
