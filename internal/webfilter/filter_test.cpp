/*
 * Exercises the filter from outside, over real loopback sockets, and checks replies, counters,
 * reports and log lines. Harness starts a Filter on ports the kernel picks and captures its
 * callbacks under one mutex, with a clock that moves only when a test moves it. Queries go out
 * through ask or a raw exchange, and decode reduces a reply to its RCODE and addresses.
 * SilentUpstream stands in where forwarding must hang, and a local dnsmasq where it must succeed.
 * Reports are complete only after the filter closes, so tests read Stats first and call
 * takeReports last.
 */
#include "internal/webfilter/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/base/errno_error.h"
#include "internal/base/strings.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"
#include "internal/webfilter/upstream.h"
#include "internal/webfilter/webfilter_testing.h"

namespace webfilter {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A UDP socket on loopback that never answers.
class SilentUpstream {
 public:
  // The socket must be bound, not just reserved: queries then pile up unread in its buffer and the
  // filter has to time out. A closed port could be refused at once, which would test a different
  // path.
  SilentUpstream() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Binding to port 0 lets the kernel choose a free port, so the real number has to be read back
    // from the socket.
    socklen_t len = sizeof sa;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Lets a test answer by hand on this socket, which turns the silent upstream into a scripted
  // one.
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
  uint16_t port_ = 0;
};

// Blocks ads.example and bad.test from two sources of different categories. The allow entry carves
// an exception out of the second: x.allowed.bad.test is forwarded although bad.test above it is
// blocked.
std::shared_ptr<const Rules> testRules(Mode adsMode = 0) {
  Builder b;
  auto ads = *b.AddSource("ads", "ads", 0, false, adsMode);
  b.Add(ads, "ads.example");
  auto mal = *b.AddSource("malos", "malware", 0, false, 0);
  b.Add(mal, "bad.test");
  b.Allow("allowed.bad.test");
  return std::move(b).Build();
}

// Owns one filter and collects what it hands to its callbacks. Those run on the filter's tasks, so
// mu guards reports, logs and now against the test's own thread.
struct Harness {
  std::unique_ptr<Filter> filter;
  std::mutex mu;
  std::vector<Block> reports;
  std::vector<std::string> logs;
  // Stands still unless a test changes it, so the one-minute report limit never expires by itself,
  // however slow the machine is.
  base::Time now = base::Time::Unix(1767225600);

  // Replaces the OnBlock, Logf and Now of cfg and keeps its other settings. The rules go in before
  // Start, so even the first query meets them. An error from New leaves filter null, while one
  // from Start leaves a filter that can still be inspected.
  base::Status start(Config cfg) {
    // Left empty, the lists would fall back to ports 53 and 80, which need privileges and may be
    // taken. Port 0 also lets several filters run side by side.
    if (cfg.Listen.empty()) cfg.Listen = {"127.0.0.1:0"};
    if (cfg.BlockPage.empty()) cfg.BlockPage = {"127.0.0.1:0"};
    cfg.OnBlock = [this](const Block& b) {
      std::lock_guard lock(mu);
      reports.push_back(b);
    };
    cfg.Logf = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    };
    cfg.Now = [this] {
      std::lock_guard lock(mu);
      return now;
    };
    auto made = Filter::New(std::move(cfg));
    if (!made) return base::Fail(made.error());
    filter = std::move(*made);
    filter->SetRules(testRules());
    return filter->Start();
  }
  // Asks the filter for the address, since the configured port 0 says nothing about the one it
  // got. Throws when no listener opened.
  AddrPort dns() const { return *ParseAddrPort(filter->Addrs().at(0)); }
  std::vector<Block> takeReports() {
    // Must come before the lock: Close waits for the dispatcher, whose OnBlock callback takes mu,
    // so closing with mu held would deadlock.
    filter->Close();  // delivers every queued report
    std::lock_guard lock(mu);
    return reports;
  }
};

// A failed exchange marks the test as failed but does not stop it; the caller gets an empty
// string.
std::string ask(const AddrPort& server, std::string_view name, uint16_t qtype, bool tcp = false) {
  auto q = BuildQuery(0x4242, name, qtype);
  auto reply = tcp ? exchangeTCP(server, *q, 3s, nullptr) : exchangeUDP(server, *q, 3s, nullptr);
  EXPECT_TRUE(reply.has_value()) << name << ": " << (reply ? "" : reply.error().message());
  return reply.value_or("");
}

// The RCODE and the A/AAAA addresses of an answer, as dig +short would list them.
std::pair<int, std::vector<std::string>> decode(std::string_view reply) {
  dnsMessage msg;
  if (!Parse(reply, msg)) return {-1, {}};
  std::vector<std::string> addrs;
  size_t pos = msg.Question.End;
  // Two owner bytes and ten of type, class, TTL and length make the 12 fixed bytes a record needs
  // before its data. An A record thus advances pos by 2 + 10 + 4 = 16.
  for (int i = 0; i < msg.Header.ANCount && pos + 12 <= reply.size(); ++i) {
    pos += 2;  // owner pointer (our answers and dnsmasq's)
    uint16_t type = static_cast<uint16_t>(static_cast<uint8_t>(reply[pos]) << 8 | static_cast<uint8_t>(reply[pos + 1]));
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise extend its
    // sign into the high bits.
    size_t rdlen = static_cast<uint8_t>(reply[pos + 8]) << 8 | static_cast<uint8_t>(reply[pos + 9]);
    std::string_view rdata = reply.substr(pos + 10, rdlen);
    IP ip;
    if (type == kTypeA && rdlen == 4) {
      ip = IP::V4(rdata[0], rdata[1], rdata[2], rdata[3]);
      addrs.push_back(ip.String());
    } else if (type == kTypeAAAA && rdlen == 16) {
      ip.family = IP::Family::kV6;
      std::copy(rdata.begin(), rdata.end(), ip.bytes.begin());
      addrs.push_back(ip.String());
    }
    pos += 10 + rdlen;
  }
  // The RCODE is the low four bits of the flags, so 0x8182 gives 2.
  return {msg.Header.Flags & 0x0F, addrs};
}

TEST(SanitizeUpstreamsTest, KeepsOnlyUsableUpstreams) {
  const std::vector<std::string> defaults = {"127.0.0.1:53", "[::1]:53"};
  EXPECT_THAT(SanitizeUpstreams({"127.0.0.1:53", "192.0.2.1:53", "192.0.2.1:53", "0.0.0.0:53"}, defaults),
              ElementsAre("192.0.2.1:53"));
  EXPECT_THAT(SanitizeUpstreams({"[::ffff:192.0.2.7]:53", "192.0.2.7:53", "[2001:DB8::1]:53", "[::1]:53", "[::]:53",
                                 "192.0.2.1", "x:53", "[::ffff:127.0.0.1]:53"},
                                defaults),
              ElementsAre("192.0.2.7:53", "[2001:db8::1]:53"));
  // A wildcard listener on 5353 rules out every loopback upstream on that port.
  EXPECT_THAT(SanitizeUpstreams({"127.0.0.2:5353", "127.0.0.2:53", "[::1]:5353", "192.0.2.1:5353"}, {"0.0.0.0:5353"}),
              ElementsAre("127.0.0.2:53", "192.0.2.1:5353"));
}

TEST(FilterTest, NewRefusesBadSettings) {
  struct Case {
    Config cfg;
    std::string want;
  };
  const Case cases[] = {
      {{.Upstreams = {"192.0.2.1:53"}, .BlockIPv4 = IP::V6Loopback()}, "IP de bloqueo no válida"},
      {{.Upstreams = {"192.0.2.1:53"}, .BlockIPv6 = IP::V4(127, 0, 0, 1)}, "IP de bloqueo no válida"},
      {{.Upstreams = {"192.0.2.1:53"}, .BlockIPv6 = *ParseIP("::ffff:127.0.0.1")}, "IP de bloqueo no válida"},
      {{.Upstreams = {"192.0.2.1"}}, "servidor DNS de reenvío no válido \"192.0.2.1\": debe ser ip:puerto"},
      {{.Upstreams = {}}, "sin servidores DNS de reenvío utilizables"},
      {{.Upstreams = {"127.0.0.1:53", "0.0.0.0:53"}}, "sin servidores DNS de reenvío utilizables"},
  };
  for (const Case& c : cases) EXPECT_THAT(Filter::New(c.cfg), IsErrorWith(c.want));
}

TEST(FilterTest, LifecycleAndListenFailures) {
  Harness h;
  SilentUpstream up;
  ASSERT_THAT(h.start({.Upstreams = {up.address()}}), IsOk());
  const AddrPort dns = h.dns();
  EXPECT_NE(dns.port, 0);
  EXPECT_EQ(h.filter->BlockPageAddrs().size(), 1u);
  EXPECT_TRUE(h.filter->BlockPageErrors().empty());

  // The same port taken: one address in use still starts, both fail joined.
  Harness second;
  // The first filter holds this port for UDP and TCP, so it blocks both a second DNS listener and
  // a block page there.
  const std::string taken = dns.String();
  ASSERT_THAT(second.start({.Listen = {taken, "127.0.0.1:0"}, .Upstreams = {up.address()}, .BlockPage = {taken}}),
              IsOk());
  // One line for the DNS address and one for the block page. A block page that cannot open is
  // logged and kept in BlockPageErrors, but does not make Start fail.
  ASSERT_EQ(second.logs.size(), 2u);
  EXPECT_THAT(second.logs[0], ::testing::StartsWith("webfilter: escucha DNS en " + taken + ": "));
  EXPECT_EQ(second.logs[1], "webfilter: " + second.filter->BlockPageErrors().at(0).message());
  const base::Errno* pageErr = second.filter->BlockPageErrors().at(0).As<base::Errno>();
  ASSERT_NE(pageErr, nullptr);
  EXPECT_EQ(pageErr->code, EADDRINUSE);

  Harness third;
  auto failed = third.start({.Listen = {taken, taken}, .Upstreams = {up.address()}});
  ASSERT_FALSE(failed);
  // The joined error has one line per failed address, and the two identical entries are tried and
  // reported separately.
  EXPECT_EQ(base::Split(failed.error().message(), '\n').size(), 2u);
  EXPECT_THAT(failed.error().message(), HasSubstr("escucha DNS en " + taken + ": "));
  const base::Errno* listenErr = failed.error().As<base::Errno>();
  // The errno stays reachable inside the joined error, so callers can test for a code instead of
  // matching text.
  ASSERT_NE(listenErr, nullptr);
  EXPECT_EQ(listenErr->code, EADDRINUSE);

  EXPECT_THAT(h.filter->Close(), IsOk());
  // Closing again must succeed, but a closed filter cannot be started again.
  EXPECT_THAT(h.filter->Close(), IsOk());
  EXPECT_THAT(h.filter->Start(), IsErrorWith("filtro cerrado"));
}

TEST(FilterTest, AnswersBlocksForwardsAndReports) {
  VANTOR_REQUIRE_TOOL("dnsmasq");
  testing::Dnsmasq upstream;
  Harness h;
  ASSERT_THAT(h.start({.Upstreams = {upstream.address()}}), IsOk());
  const AddrPort dns = h.dns();
  // Matching ignores case. The mixed-case name here and the lower-case one below share a single
  // report.
  EXPECT_EQ(decode(ask(dns, "x.Ads.Example", kTypeA)), std::pair(0, std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(decode(ask(dns, "x.ads.example", kTypeAAAA)), std::pair(0, std::vector<std::string>{"::1"}));
  // Type 15 is MX. A blocked name has no loopback answer for such a type, so the reply is NOERROR
  // with no records.
  EXPECT_EQ(decode(ask(dns, "x.ads.example", 15)), std::pair(0, std::vector<std::string>{}));
  EXPECT_EQ(decode(ask(dns, "bad.test", kTypeA, /*tcp=*/true)), std::pair(0, std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(decode(ask(dns, "fwd.test", kTypeA)), std::pair(0, std::vector<std::string>{"192.0.2.10"}));
  EXPECT_EQ(decode(ask(dns, "fwd.test", kTypeA, /*tcp=*/true)), std::pair(0, std::vector<std::string>{"192.0.2.10"}));
  EXPECT_EQ(decode(ask(dns, "x.allowed.bad.test", kTypeA)), std::pair(0, std::vector<std::string>{"192.0.2.11"}));
  EXPECT_EQ(decode(ask(dns, "ads.example", kTypeA)), std::pair(0, std::vector<std::string>{"127.0.0.1"}));

  // Adds to queries but to neither blocked nor forwarded: the eight lookups above and this probe
  // make 9, of which 5 are blocked and 3 forwarded. The probe after it goes straight to dnsmasq
  // and does not touch these counters.
  EXPECT_THAT(Probe(dns.String()), IsOk());
  EXPECT_THAT(Probe(upstream.address()),
              IsErrorWith("sonda DNS a " + upstream.address() + ": quien responde no es el filtro de Sentrovane"));
  // The probe is answered by the filter itself.
  EXPECT_EQ(h.filter->Stats(), (FilterStats{.queries = 9, .blocked = 5, .forwarded = 3}));

  auto reports = h.takeReports();
  // Five blocked queries give three reports. The limit does not look at the type, so the A, AAAA
  // and MX queries for x.ads.example share one, which carries the type of the first.
  ASSERT_EQ(reports.size(), 3u);  // once a minute per action and name
  EXPECT_EQ(reports[0].Domain, "x.ads.example");
  EXPECT_EQ(reports[0].Rule, "ads.example");
  EXPECT_EQ(reports[0].QType, "A");
  EXPECT_EQ(reports[0].Client, "127.0.0.1");
  EXPECT_EQ(reports[0].Action, "blocked");
  EXPECT_EQ(reports[0].Count, 1);
  EXPECT_THAT(reports[0].Sources, ElementsAre("ads"));
  // With a count of 1 the summary leaves out the number of queries; the rate limit test below
  // shows the longer form.
  EXPECT_EQ(reports[0].Summary(), "Bloqueada la resolución de x.ads.example: Publicidad (ads)");
  EXPECT_EQ(reports[1].Domain, "bad.test");
  EXPECT_EQ(reports[1].Technique, "T1189");
  EXPECT_EQ(reports[1].Score, 60);
  EXPECT_EQ(reports[2].Domain, "ads.example");
}

TEST(FilterTest, AuditForwardsAndReportsAudited) {
  VANTOR_REQUIRE_TOOL("dnsmasq");
  testing::Dnsmasq upstream;
  Harness h;
  ASSERT_THAT(h.start({.Upstreams = {upstream.address()}, .Audit = true}), IsOk());
  // The address is the upstream's, not the loopback one: auditing reports the match but lets the
  // query through.
  EXPECT_EQ(decode(ask(h.dns(), "x.ads.example", kTypeA)), std::pair(0, std::vector<std::string>{"192.0.2.99"}));
  // An audited query counts twice, as audited and as forwarded.
  EXPECT_EQ(h.filter->Stats(), (FilterStats{.queries = 1, .audited = 1, .forwarded = 1}));
  auto reports = h.takeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Action, "audited");
  EXPECT_EQ(reports[0].Summary(), "Detectada (solo auditoría) la resolución de x.ads.example: Publicidad (ads)");
}

TEST(FilterTest, RateLimitedReportsCountSuppressedQueries) {
  SilentUpstream up;
  Harness h;
  ASSERT_THAT(h.start({.Upstreams = {up.address()}}), IsOk());
  // The clock stands still, so the first query is reported with a count of 1 and the other nine
  // are only tallied.
  for (int i = 0; i < 10; ++i) ask(h.dns(), "x.ads.example", kTypeA);
  {
    std::lock_guard lock(h.mu);
    // A step of exactly 60 seconds is enough to let the next report out. It carries the nine
    // suppressed queries plus its own, hence the count of 10 below.
    h.now = h.now.Add(60s);
  }
  ask(h.dns(), "x.ads.example", kTypeA);
  auto reports = h.takeReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Count, 1);
  EXPECT_EQ(reports[1].Count, 10);
  EXPECT_EQ(reports[1].Summary(), "Bloqueada la resolución de x.ads.example: Publicidad (ads), 10 consultas");
}

TEST(FilterTest, MalformedQueriesGetFormErrOrSilence) {
  SilentUpstream up;
  Harness h;
  ASSERT_THAT(h.start({.Upstreams = {up.address()}}), IsOk());
  const AddrPort dns = h.dns();
  // QR clear, a label of 0x40: FORMERR with the same ID.
  std::string bad("\xAB\xCD\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x40", 13);
  auto reply = exchangeUDP(dns, bad, 2s, nullptr);
  ASSERT_TRUE(reply.has_value());
  // Flags 0x8181 are QR, the RD bit copied from the query, RA and RCODE 1. All four counts are
  // zero, because a question that could not be decoded is not echoed.
  EXPECT_EQ(*reply, std::string("\xAB\xCD\x81\x81\x00\x00\x00\x00\x00\x00\x00\x00", 12));
  // A response (QR set), well formed or not, and a short message: no answer.
  auto response = *BuildQuery(0x1111, "x.ads.example", kTypeA);
  // Setting QR turns a valid query for a blocked name into a response. Answering responses could
  // set two servers replying to each other without end.
  response[2] = static_cast<char>(response[2] | 0x80);
  for (const std::string& silent : {response, std::string("\x22\x22\x81\x00\x00\x01\x00\x00\x00\x00\x00\x00\x40", 13),
                                    std::string("\x01\x02", 2)}) {
    EXPECT_FALSE(exchangeUDP(dns, silent, 300ms, nullptr).has_value());
  }
  // All four messages count as queries and as malformed, even the well-formed response, and its
  // blocked name is never matched.
  EXPECT_EQ(h.filter->Stats(), (FilterStats{.queries = 4, .malformed = 4}));
}

TEST(FilterTest, OtherClassesAndOpcodesAreForwardedUnmatched) {
  VANTOR_REQUIRE_TOOL("dnsmasq");
  testing::Dnsmasq upstream;
  Harness h;
  ASSERT_THAT(h.start({.Upstreams = {upstream.address()}}), IsOk());
  auto ch = *BuildQuery(7, "x.ads.example", kTypeA);
  ch[ch.size() - 1] = 3;  // class CH
  auto notify = *BuildQuery(8, "x.ads.example", kTypeA);
  // The opcode sits in bits 3 to 6 of this byte, so 4 << 3 is 0x20. The assignment also clears RD.
  notify[2] = 0x20;  // Opcode 4
  for (const std::string& q : {ch, notify}) {
    auto reply = exchangeUDP(h.dns(), q, 2s, nullptr);
    ASSERT_TRUE(reply.has_value());
    // Only the ID is compared, since what dnsmasq makes of such queries does not matter here; a
    // reply at all shows the query was forwarded.
    EXPECT_EQ(reply->substr(0, 2), q.substr(0, 2));
  }
  EXPECT_EQ(h.filter->Stats(), (FilterStats{.queries = 2, .forwarded = 2}));
  EXPECT_TRUE(h.takeReports().empty());
}

TEST(FilterTest, SilentUpstreamGivesServfailAndTheInFlightLimitDrops) {
  SilentUpstream up;
  Harness h;
  // The short timeout brings the SERVFAIL answers well within the 2 s wait below, yet is long
  // enough for all ten queries to arrive while the first four still hold their places.
  ASSERT_THAT(h.start({.Upstreams = {up.address()}, .UpstreamTimeout = 300ms, .MaxInFlight = 4}), IsOk());
  // Ten queries at once from one socket: four are taken, six dropped.
  base::UniqueFd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  socklen_t len = 0;
  sockaddr_storage sa = h.dns().Sockaddr(&len);
  for (int i = 0; i < 10; ++i) {
    auto q = *BuildQuery(static_cast<uint16_t>(100 + i), "fwd.test", kTypeA);
    ::sendto(client.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), len);
  }
  std::vector<int> rcodes;
  for (int i = 0; i < 10; ++i) {
    // Four replies come, then the fifth wait runs out and ends the loop. Any extra reply would be
    // collected too and fail the comparison.
    if (waitFor(client.get(), POLLIN, std::chrono::steady_clock::now() + 2s, nullptr) != waitResult::kReady) break;
    char buf[512];
    ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
    rcodes.push_back(decode(std::string_view(buf, static_cast<size_t>(n))).first);
  }
  EXPECT_EQ(rcodes, std::vector<int>(4, kRcodeServFail));
  // Dropped queries are not counted in queries: 4 taken and 6 dropped make the ten sent.
  EXPECT_EQ(h.filter->Stats(), (FilterStats{.queries = 4, .upstreamFailures = 4, .dropped = 6}));
}

TEST(FilterTest, UpstreamReplyWithAnotherIDIsIgnored) {
  SilentUpstream up;
  std::jthread answerer([&] {
    char buf[512];
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(up.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 12) return;
    dnsMessage msg;
    ASSERT_THAT(Parse(std::string_view(buf, static_cast<size_t>(n)), msg), IsOk());
    dnsHeader wrong = msg.Header;
    // Flipping all 16 bits gives an ID that differs from the real one whatever that is.
    wrong.ID ^= 0xFFFF;
    // The wrong ID goes first, so a filter that took the first datagram to arrive would fail the
    // test.
    for (const dnsHeader& h : {wrong, msg.Header}) {
      // The last octet tells the answers apart: 66 comes with the wrong ID, 1 with the right one.
      // Here h is the header being sent, not the harness.
      std::string answer = blockAnswer(IP::V4(192, 0, 2, h.ID == msg.Header.ID ? 1 : 66), IP{}, h, msg.Question);
      ::sendto(up.fd(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  });
  Harness h;
  ASSERT_THAT(h.start({.Upstreams = {up.address()}}), IsOk());
  EXPECT_EQ(decode(ask(h.dns(), "fwd.test", kTypeA)), std::pair(0, std::vector<std::string>{"192.0.2.1"}));
}

TEST(FilterTest, TCPConnectionLimitAndMessagesPerConnection) {
  SilentUpstream up;
  Harness h;
  ASSERT_THAT(h.start({.Upstreams = {up.address()}}), IsOk());
  socklen_t len = 0;
  sockaddr_storage sa = h.dns().Sockaddr(&len);
  std::vector<base::UniqueFd> conns;
  // The kernel completes connects before the filter accepts them, so success here proves nothing
  // about the limit; the exchange on each connection below does. The vector keeps them all open so
  // that they go on holding their places.
  for (size_t i = 0; i < Filter::kMaxTCPConns; ++i) {
    conns.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(conns.back().get(), reinterpret_cast<sockaddr*>(&sa), len), 0);
  }
  // Each of the 64 is served: a blocked name answered over every connection.
  auto q = *BuildQuery(9, "x.ads.example", kTypeA);
  for (auto& c : conns) {
    ASSERT_THAT(writeTCPMessage(c.get(), q, std::chrono::steady_clock::now() + 2s, nullptr), IsOk());
    auto reply = readTCPMessage(c.get(), std::chrono::steady_clock::now() + 2s, nullptr);
    ASSERT_TRUE(reply.has_value());
  }
  base::UniqueFd extra(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(extra.get(), reinterpret_cast<sockaddr*>(&sa), len), 0);
  char byte;
  // Either 0 for an orderly close or -1 for a reset is accepted, as both mean the connection was
  // turned away.
  EXPECT_LE(::recv(extra.get(), &byte, 1, 0), 0);  // closed at once
  EXPECT_EQ(h.filter->Stats().dropped, 1u);
  // A length below 12 ends the connection.
  ASSERT_THAT(writeTCPMessage(conns[0].get(), "short", std::chrono::steady_clock::now() + 1s, nullptr), IsOk());
  EXPECT_LE(::recv(conns[0].get(), &byte, 1, 0), 0);
}

TEST(FilterTest, SetRulesUnderLoadAndCloseWithQueriesInFlight) {
  SilentUpstream up;
  Harness h;
  // Far longer than the 2 s allowed for Close below, so the test passes only if closing cuts short
  // the waits on the upstream.
  ASSERT_THAT(h.start({.Upstreams = {up.address()}, .UpstreamTimeout = 5s}), IsOk());
  const AddrPort dns = h.dns();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  // Alternates between the full set and the empty one that null stands for, so queries keep
  // meeting both.
  std::jthread swapper([&] {
    while (!stop) {
      h.filter->SetRules(testRules());
      h.filter->SetRules(nullptr);
    }
  });
  std::vector<std::jthread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (!stop) {
        // No reply within 50 ms is normal while the empty set is installed; only a reply with
        // unexpected content counts as wrong.
        auto reply = exchangeUDP(dns, *BuildQuery(1, "x.ads.example", kTypeAAAA), 50ms, nullptr);
        // Blocked (::1) by the full set; with the empty set the query waits on
        // the silent upstream until the client gives up or the close ends it
        // with SERVFAIL.
        if (reply && decode(*reply) != std::pair(0, std::vector<std::string>{"::1"}) &&
            decode(*reply) != std::pair(int{kRcodeServFail}, std::vector<std::string>{})) {
          ++wrong;
        }
      }
    });
  }
  // Swaps under load for a while, and on until a query has met the full set,
  // however little a loaded machine does meanwhile.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(base::testing::Eventually([&] { return h.filter->Stats().blocked > 0; }, 20s));
  stop = true;
  swapper.join();
  // Queries stuck on the silent upstream end when the filter closes.
  const auto before = std::chrono::steady_clock::now();
  h.filter->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // Destroying the jthreads joins them, so wrong can no longer change when it is read.
  clients.clear();
  EXPECT_EQ(wrong.load(), 0);
  FilterStats s = h.filter->Stats();
  // Once closed, no query is pending, so each accepted one has ended in exactly one of these three
  // counters. Before the close the sum could lag behind.
  EXPECT_EQ(s.queries, s.blocked + s.forwarded + s.upstreamFailures);
}

TEST(FilterTest, CloseStopsUnderAFlood) {
  SilentUpstream up;
  Harness h;
  ASSERT_THAT(h.start({.Upstreams = {up.address()}}), IsOk());
  socklen_t len = 0;
  sockaddr_storage sa = h.dns().Sockaddr(&len);
  std::atomic<bool> stop{false};
  std::jthread flood([&] {
    // Non-blocking, so a full send buffer cannot stall the flood; failed sends are simply ignored.
    base::UniqueFd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // A blocked name is answered on the socket's own task, which keeps that task busy without a
    // pause. It must notice the close even though it may never get to wait.
    auto q = *BuildQuery(3, "x.ads.example", kTypeA);
    const auto until = std::chrono::steady_clock::now() + 10s;  // bounded even if Close hangs
    while (!stop && std::chrono::steady_clock::now() < until) {
      ::sendto(client.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), len);
    }
  });
  std::this_thread::sleep_for(200ms);
  const auto before = std::chrono::steady_clock::now();
  h.filter->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  stop = true;
  // Shows that the flood really reached the filter; otherwise a quick close would prove nothing.
  EXPECT_GT(h.filter->Stats().blocked, 0u);
}

}  // namespace
}  // namespace webfilter
