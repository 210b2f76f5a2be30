/*
 * Answers DNS queries on local UDP and TCP sockets: probes, blocked names and malformed messages
 * are settled here, the rest is relayed to an upstream server. Start() opens the sockets and
 * starts their tasks, the block pages and the report dispatcher. UDP queries that need an
 * upstream, and TCP connections, move on to worker pools. Both transports share answerLocally()
 * and answerForwarded(). Matches also pass through report() into a queue that one thread empties
 * into OnBlock. Close() wakes the waiting tasks and stops the stages in the order that data flows
 * through them.
 */
#include "internal/webfilter/filter.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "fmt/core.h"
#include "internal/base/errno_error.h"
#include "internal/base/gofmt.h"
#include "internal/webfilter/upstream.h"

namespace webfilter {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kDefaultUpstreamTimeout = 1500ms;
constexpr int kDefaultMaxInFlight = 256;
// No UDP payload can be larger, so recvfrom() never cuts a query short.
constexpr size_t kMaxMessage = 65535;
constexpr int kMaxConnMessages = 100;
constexpr auto kConnTimeout = 10s;
constexpr auto kReportInterval = 60s;
constexpr auto kProbeTimeout = 2s;
constexpr int kPortZeroTries = 10;
constexpr size_t kMaxQueryWorkers = 128;
constexpr auto kReportBatchWindow = 2ms;

std::string clientIP(const sockaddr_storage& sa) {
  return AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&sa)).ip.String();
}

// A socket of type bound to address; its errno is kept in the error.
base::Result<base::UniqueFd> boundSocket(const AddrPort& address, int type, std::string_view network) {
  socklen_t length = 0;
  sockaddr_storage sa = address.Sockaddr(&length);
  // Non-blocking, so the serving loops can read until nothing is left and then wait in waitFor(),
  // which the wake object can interrupt.
  base::UniqueFd fd(::socket(sa.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::ErrnoError(fmt::format("listen {} {}: socket", network, address.String()), errno));
  int one = 1;
  // Keeps an IPv6 wildcard socket from claiming the IPv4 port as well, so both wildcards can be
  // bound side by side.
  if (sa.ss_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Lets the listener bind again after a restart while old connections are still in TIME_WAIT. It
  // is not set for UDP, where it would let two sockets share one port.
  if (type == SOCK_STREAM) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), length) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("listen {} {}: bind", network, address.String()), errno));
  }
  if (type == SOCK_STREAM && ::listen(fd.get(), SOMAXCONN) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("listen {} {}", network, address.String()), errno));
  }
  return fd;
}

AddrPort localAddress(int fd) {
  sockaddr_storage sa{};
  socklen_t length = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  return AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&sa));
}

base::Error badAddress(std::string_view text) {
  return base::Error(fmt::format("{}: no es ip:puerto", base::Quote(text)));
}

}  // namespace

std::string Block::Summary() const {
  std::string text = fmt::format(
      "{} {}: {}", Action == "audited" ? "Detectada (solo auditoría) la resolución de" : "Bloqueada la resolución de",
      Domain, categoryLabel(Category));
  if (!Sources.empty()) {
    text += " (";
    for (size_t i = 0; i < Sources.size(); ++i) text += (i ? ", " : "") + Sources[i];
    text += ")";
  }
  // A single query is not counted in the text: sources "a" and "b" with Count 3 end it in " (a,
  // b), 3 consultas", with Count 1 in " (a, b)".
  if (Count >= 2) text += fmt::format(", {} consultas", Count);
  return text;
}

// Drops upstreams that would lead a query back to this filter, along with duplicates and text that
// does not parse, and keeps the order of the rest. The results are in canonical form and not
// always the text given.
std::vector<std::string> SanitizeUpstreams(const std::vector<std::string>& upstreams,
                                           const std::vector<std::string>& listen) {
  std::vector<AddrPort> own;
  std::set<uint16_t> wildcardPorts;
  for (const std::string& text : listen) {
    auto address = ParseAddrPort(text);
    if (!address) continue;
    // An IPv4-mapped IPv6 address and its plain IPv4 form must compare equal, here and for the
    // upstreams below.
    address->ip = address->ip.Unmap();
    own.push_back(*address);
    if (address->ip.IsUnspecified()) wildcardPorts.insert(address->port);
  }
  std::vector<AddrPort> taken;
  std::vector<std::string> result;
  for (const std::string& text : upstreams) {
    auto address = ParseAddrPort(text);
    if (!address) continue;
    address->ip = address->ip.Unmap();
    if (address->ip.IsUnspecified()) continue;
    if (std::find(own.begin(), own.end(), *address) != own.end()) continue;
    if (std::find(taken.begin(), taken.end(), *address) != taken.end()) continue;
    // A wildcard listener also receives loopback traffic on its port: with one on port 53,
    // loopback port 53 is dropped while loopback port 5353 passes.
    if (address->ip.IsLoopback() && wildcardPorts.contains(address->port)) continue;
    taken.push_back(*address);
    result.push_back(address->String());
  }
  return result;
}

// Defaults are filled in before anything is checked. Listen in particular must be complete by the
// time the upstreams are compared with it.
base::Result<std::unique_ptr<Filter>> Filter::New(Config cfg) {
  if (cfg.Listen.empty()) cfg.Listen = {"127.0.0.1:53", "[::1]:53"};
  if (cfg.BlockPage.empty()) cfg.BlockPage = {"127.0.0.1:80", "[::1]:80"};
  if (cfg.UpstreamTimeout <= 0ns) cfg.UpstreamTimeout = kDefaultUpstreamTimeout;
  if (cfg.BlockIPv4.family == IP::Family::kUnset) cfg.BlockIPv4 = IP::V4(127, 0, 0, 1);
  if (cfg.BlockIPv6.family == IP::Family::kUnset) cfg.BlockIPv6 = IP::V6Loopback();
  if (!cfg.BlockIPv4.Is4() || !cfg.BlockIPv6.Is6() || cfg.BlockIPv6.Is4In6()) {
    return base::Fail("IP de bloqueo no válida");
  }
  if (cfg.MaxInFlight <= 0) cfg.MaxInFlight = kDefaultMaxInFlight;
  if (!cfg.Logf) cfg.Logf = [](std::string_view) {};
  // report() calls Now without testing it, so it must hold a function; OnBlock may stay empty,
  // because report() does test that one.
  if (!cfg.Now) cfg.Now = [] { return base::Time::Now(); };
  // Text that does not parse is an error here, whereas SanitizeUpstreams would drop it silently.
  for (const std::string& text : cfg.Upstreams) {
    if (!ParseAddrPort(text)) {
      return base::Fail(fmt::format("servidor DNS de reenvío no válido {}: debe ser ip:puerto", base::Quote(text)));
    }
  }
  std::vector<AddrPort> upstreams;
  for (const std::string& text : SanitizeUpstreams(cfg.Upstreams, cfg.Listen))
    upstreams.push_back(*ParseAddrPort(text));
  // Reached with no upstreams given, or when none survived the comparison with the filter's own
  // addresses.
  if (upstreams.empty()) return base::Fail("sin servidores DNS de reenvío utilizables");
  std::unique_ptr<Filter> filter(new Filter(std::move(cfg)));
  filter->upstreams_ = std::move(upstreams);
  return filter;
}

// The pool size is read from cfg_ because config has been moved from by then. New() has made
// MaxInFlight positive, so the cast cannot wrap; the default of 256 gives a pool size of 128. The
// empty rule set means rules_ is not null before the first SetRules().
Filter::Filter(Config config)
    : cfg_(std::move(config)),
      rules_(std::make_shared<const webfilter::Rules>()),
      queryPool_(std::min<size_t>(static_cast<size_t>(cfg_.MaxInFlight), kMaxQueryWorkers)),
      connPool_(kMaxTCPConns) {}

Filter::~Filter() { Close(); }

// Replaces the whole set at once; queries being matched keep the old one through their own
// pointer. Null becomes an empty set, because answerLocally() uses the pointer without a test.
void Filter::SetRules(std::shared_ptr<const webfilter::Rules> rules) {
  rules_.store(rules ? std::move(rules) : std::make_shared<const webfilter::Rules>());
}

std::shared_ptr<const webfilter::Rules> Filter::Rules() const { return rules_.load(); }

// Each counter is loaded separately, so under traffic the figures need not belong to the same
// instant. The values are positional and must follow the field order of FilterStats.
FilterStats Filter::Stats() const {
  return {stats_.queries.load(),          stats_.blocked.load(), stats_.audited.load(),   stats_.forwarded.load(),
          stats_.upstreamFailures.load(), stats_.dropped.load(), stats_.malformed.load(), stats_.reportsDropped.load()};
}

base::Status Filter::Start() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("filtro cerrado");
  if (started_) return base::Fail("filtro ya iniciado");
  // Set before any socket is opened, so a failed Start() cannot be repeated on the same object.
  started_ = true;
  std::vector<base::Error> failures;
  for (const std::string& address : cfg_.Listen) {
    if (auto st = listenPair(address); !st) failures.push_back(st.error());
  }
  // One open DNS address is enough to succeed; the failures of the others are then only logged.
  if (udp_.empty()) {
    if (failures.empty()) return {};
    return base::Fail(base::Error::Join(failures));
  }
  for (const base::Error& failure : failures) logf("webfilter: " + failure.message());
  // The DNS tasks are already running at this point; what they report meanwhile waits in the
  // queue.
  dispatcher_ = std::thread([this] { dispatchReports(); });
  for (const std::string& address : cfg_.BlockPage) startBlockPage(address);
  return {};
}

// Called with mu_ held. Opens UDP and TCP on the same port or neither, and starts one task for
// each.
base::Status Filter::listenPair(const std::string& text) {
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Error::Wrap(fmt::format("escucha DNS en {}", text), cause));
  };
  auto address = ParseAddrPort(text);
  if (!address) return fail(badAddress(text));
  // With port 0 the TCP listener may find the UDP socket's random port
  // taken; another random port is tried then.
  const int tries = address->port == 0 ? kPortZeroTries : 1;
  for (int i = 1;; ++i) {
    auto udp = boundSocket(*address, SOCK_DGRAM, "udp");
    if (!udp) return fail(udp.error());
    AddrPort actual = *address;
    // TCP must use the port that UDP really got, which differs from the text when that asks for
    // port 0.
    actual.port = localAddress(udp->get()).port;
    auto tcp = boundSocket(actual, SOCK_STREAM, "tcp");
    if (!tcp) {
      // Leaving the round closes the UDP socket too, so the next try gets a new random port; the
      // tenth failure is returned.
      if (i < tries) continue;
      return fail(tcp.error());
    }
    // The tasks hold plain descriptor numbers because the owners move when the vectors grow. The
    // owners are cleared only after Close() has joined the tasks.
    const int udpFd = udp->get(), tcpFd = tcp->get();
    udp_.push_back(std::move(*udp));
    tcp_.push_back(std::move(*tcp));
    servers_.emplace_back([this, udpFd] { serveUDP(udpFd); });
    servers_.emplace_back([this, tcpFd] { serveTCP(tcpFd); });
    return {};
  }
}

void Filter::startBlockPage(const std::string& text) {
  auto address = ParseAddrPort(text);
  auto listener =
      address ? boundSocket(*address, SOCK_STREAM, "tcp") : base::Result<base::UniqueFd>(base::Fail(badAddress(text)));
  // A block page that cannot open does not stop the DNS service; its error is kept for
  // BlockPageErrors().
  if (!listener) {
    base::Error err = base::Error::Wrap(fmt::format("página de bloqueo en {}", text), listener.error());
    pageErrs_.push_back(err);
    logf("webfilter: " + err.message());
    return;
  }
  pageAddrs_.push_back(localAddress(listener->get()).String());
  // The handler gets a function and not the current rule set, so it can see what later SetRules()
  // calls install.
  auto server = std::make_unique<httpServer>(std::move(*listener), blockPageHandler([this] { return Rules(); }));
  // The pointer stays valid when http_ grows, since only the unique_ptr moves, and Close() joins
  // the page tasks before it clears http_.
  httpServer* raw = server.get();
  http_.push_back(std::move(server));
  pages_.emplace_back([raw] { raw->serve(); });
}

std::vector<std::string> Filter::Addrs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const base::UniqueFd& fd : udp_) out.push_back(localAddress(fd.get()).String());
  return out;
}

std::vector<std::string> Filter::BlockPageAddrs() const {
  std::lock_guard lock(mu_);
  return pageAddrs_;
}

std::vector<base::Error> Filter::BlockPageErrors() const {
  std::lock_guard lock(mu_);
  return pageErrs_;
}

void Filter::serveUDP(int fd) {
  std::string buf(kMaxMessage, '\0');
  while (!closing_.load(std::memory_order_relaxed)) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) continue;
      // Reached only with the socket drained; under steady traffic it is the closing_ test above
      // that ends the loop.
      if (waitFor(fd, POLLIN, Deadline::max(), &wake_) == waitResult::kWoken) return;
      continue;
    }
    // fetch_add returns the value before the addition. With a limit of 256 the 256th query reads
    // 255 and passes, the 257th reads 256 and is undone and dropped.
    if (inflight_.fetch_add(1) >= cfg_.MaxInFlight) {
      inflight_.fetch_sub(1);
      stats_.dropped.fetch_add(1);
      continue;
    }
    // What the filter answers alone is answered here at once; only queries
    // that wait on an upstream go to the workers, still holding their slot.
    std::string_view message(buf.data(), static_cast<size_t>(n));
    dnsMessage msg;
    std::optional<std::string> local = answerLocally(message, from, msg);
    if (local) {
      if (!local->empty()) {
        ::sendto(fd, local->data(), local->size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from), fromLen);
      }
      inflight_.fetch_sub(1);
      continue;
    }
    // The query is copied because message points into buf, which the next recvfrom() overwrites.
    queryPool_.submit(
        [this, fd, from, fromLen, query = std::string(message), msg = std::move(msg)] {
          std::string answer = answerForwarded(query, msg, "udp");
          ::sendto(fd, answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from), fromLen);
        },
        [this] { inflight_.fetch_sub(1); });
  }
}

void Filter::serveTCP(int listener) {
  while (!closing_.load(std::memory_order_relaxed)) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (waitFor(listener, POLLIN, Deadline::max(), &wake_) == waitResult::kWoken) return;
      continue;
    }
    if (tcpConns_.fetch_add(1) >= kMaxTCPConns) {
      tcpConns_.fetch_sub(1);
      stats_.dropped.fetch_add(1);
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Tested under the same lock Close() holds while it walks conns_: a connection is either
      // listed by then or closed here, so none is left waiting without a shutdown.
      if (closed_) {
        tcpConns_.fetch_sub(1);
        ::close(fd);
        return;
      }
      conns_.push_back(fd);
    }
    connPool_.submit(
        [this, fd, from] {
          serveConn(fd, from);
          {
            // The descriptor leaves conns_ before it is closed; otherwise Close() could shut down
            // a number that the system had already given to something else.
            std::lock_guard lock(mu_);
            conns_.erase(std::find(conns_.begin(), conns_.end(), fd));
          }
          ::close(fd);
        },
        [this] { tcpConns_.fetch_sub(1); });
  }
}

void Filter::serveConn(int fd, const sockaddr_storage& client) {
  for (int i = 0; i < kMaxConnMessages; ++i) {
    // Each message gets a fresh 10 seconds, counted from before the read and also covering the
    // write, so an idle client does not hold its worker for long.
    const Deadline deadline = std::chrono::steady_clock::now() + kConnTimeout;
    auto message = readTCPMessage(fd, deadline, &wake_);
    if (!message) return;
    std::string answer = handle(*message, client);
    if (answer.empty()) return;
    if (auto st = writeTCPMessage(fd, answer, deadline, &wake_); !st) return;
  }
}

std::string Filter::handle(std::string_view message, const sockaddr_storage& client) {
  dnsMessage msg;
  if (std::optional<std::string> local = answerLocally(message, client, msg)) return std::move(*local);
  return answerForwarded(message, msg, "tcp");
}

// Has three outcomes: bytes to send, an empty string for no reply at all, or nullopt when the
// query must go upstream, with msg then filled for answerForwarded().
std::optional<std::string> Filter::answerLocally(std::string_view message, const sockaddr_storage& client,
                                                 dnsMessage& msg) {
  stats_.queries.fetch_add(1);
  if (auto st = Parse(message, msg); !st) {
    stats_.malformed.fetch_add(1);
    // A message marked as a response gets silence, since answering it could make two servers trade
    // errors without end.
    return (msg.Header.Flags & kFlagQR) == 0 ? formErr(message) : std::string();
  }
  if ((msg.Header.Flags & kFlagQR) != 0) {
    stats_.malformed.fetch_add(1);
    return std::string();
  }
  // Comes before the rules, so no list entry can block the probe.
  if (msg.Question.Name == kProbeName) {
    // A TXT string starts with one length byte, which limits the marker to 255 bytes.
    std::string txt(1, static_cast<char>(kProbeMarker.size()));
    txt.append(kProbeMarker);
    return buildResponse(0, {{kTypeTXT, 0, txt}}, msg.Header, msg.Question);
  }
  // Only standard queries of class IN are matched; other opcodes and classes go upstream
  // unfiltered.
  if (msg.Question.Class == kClassIN && (msg.Header.Flags & kOpcodeMask) == 0) {
    // This copy keeps the rule set alive through the match even if SetRules() replaces it
    // meanwhile.
    std::shared_ptr<const webfilter::Rules> rules = rules_.load();
    MatchResult match = rules->match(msg.Question.Name);
    if (match.Blocked) {
      // Either switch is enough for audit mode: the match is reported, but the query still goes
      // upstream.
      const bool audit = cfg_.Audit || match.Audit;
      report(client, audit, msg, match);
      if (!audit) {
        stats_.blocked.fetch_add(1);
        return blockAnswer(cfg_.BlockIPv4, cfg_.BlockIPv6, msg.Header, msg.Question);
      }
      stats_.audited.fetch_add(1);
    }
  }
  return std::nullopt;
}

std::string Filter::answerForwarded(std::string_view message, const dnsMessage& msg, std::string_view network) {
  auto reply = forward(message, network);
  if (!reply) {
    stats_.upstreamFailures.fetch_add(1);
    // The client gets SERVFAIL at once instead of having to wait for its own timeout.
    return buildResponse(kRcodeServFail, {}, msg.Header, msg.Question);
  }
  stats_.forwarded.fetch_add(1);
  return std::move(*reply);
}

// Tries the upstreams in configured order over the client's own transport and returns the first
// reply, or the last error. Each gets the full timeout, so two silent servers at the default 1500
// ms may take about 3 seconds.
base::Result<std::string> Filter::forward(std::string_view message, std::string_view network) {
  base::Result<std::string> reply = base::Fail("sin servidores de reenvío");
  for (const AddrPort& upstream : upstreams_) {
    reply = network == "tcp" ? exchangeTCP(upstream, message, cfg_.UpstreamTimeout, &wake_)
                             : exchangeUDP(upstream, message, cfg_.UpstreamTimeout, &wake_);
    if (reply) return reply;
  }
  return reply;
}

// Lets through one report per name and action in 60 seconds and adds up the rest. Queries at 0,
// 10, 20 and 70 seconds give a report with Count 1 at 0 and one with Count 3 at 70, as the two
// held back are added to the new one.
void Filter::report(const sockaddr_storage& client, bool audit, const dnsMessage& message, const MatchResult& match) {
  if (!cfg_.OnBlock) return;
  const std::string key = (audit ? "audited " : "blocked ") + message.Question.Name;
  const base::Time now = cfg_.Now();
  int64_t count = 1;
  {
    std::lock_guard lock(repMu_);
    if (auto it = recent_.find(key); it != recent_.end()) {
      if (now.Sub(it->second.last) < kReportInterval) {
        ++it->second.suppressed;
        return;
      }
      count = it->second.suppressed + 1;
    }
    // Expired entries go first; if that frees nothing, the whole table is cleared. Memory stays
    // bounded, at the price of lost suppressed counts and of names being reported again early.
    if (recent_.size() >= kMaxReportKeys) {
      std::erase_if(recent_, [&](const auto& entry) { return now.Sub(entry.second.last) >= kReportInterval; });
      if (recent_.size() >= kMaxReportKeys) recent_.clear();
    }
    recent_[key] = {now, 0};
  }
  Block block{.Domain = message.Question.Name,
              .Rule = match.Domain,
              .Category = match.Category,
              .Sources = match.Sources,
              .Score = match.Score,
              .QType = qtypeName(message.Question.Type),
              .Client = clientIP(client),
              .Technique = match.Technique,
              .Action = audit ? "audited" : "blocked",
              .Count = count,
              .At = now};
  // A full or closed queue costs the report, not the query: the push does not wait for the
  // dispatcher.
  if (!reports_.tryPush(std::move(block))) stats_.reportsDropped.fetch_add(1);
}

void Filter::dispatchReports() {
  for (;;) {
    std::vector<Block> batch = reports_.takeAll();
    if (batch.empty()) return;
    for (const Block& block : batch) {
      try {
        cfg_.OnBlock(block);
      } catch (...) {
        // A failing callback loses its report, never the dispatcher.
      }
    }
    // Let a burst gather before the next wake-up; reports wait at most this long.
    std::this_thread::sleep_for(kReportBatchWindow);
  }
}

bool reportQueue::tryPush(Block block) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(block));
  // The consumer takes everything at once, so only the step from empty to one item needs a
  // wake-up.
  if (items_.size() == 1) ready_.notify_one();
  return true;
}

std::vector<Block> reportQueue::takeAll() {
  std::unique_lock lock(mu_);
  // After close() the items still queued are handed out first; an empty result therefore means
  // closed and drained, which ends dispatchReports().
  ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
  std::vector<Block> taken;
  taken.swap(items_);
  return taken;
}

void reportQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  ready_.notify_all();
}

base::Status Filter::Close() {
  std::vector<std::thread> servers, pages;
  {
    std::lock_guard lock(mu_);
    // A second call returns at once, even while another thread is still joining in the first.
    if (closed_) return {};
    closed_ = true;
    closing_ = true;
    wake_.signal();
    // Only a shutdown, because the connection's own task closes the descriptor; its pending reads
    // and writes end.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    for (auto& server : http_) server->close();
    // The threads are taken out here and joined without mu_: connection tasks need that lock to
    // leave conns_, so joining under it would deadlock.
    servers.swap(servers_);
    pages.swap(pages_);
  }
  // The server tasks end on the wake-up and submit nothing more; the pools
  // then finish every query and connection task, and only after that does
  // the report queue close, so the dispatcher delivers every queued report.
  for (std::thread& task : servers) task.join();
  queryPool_.stop();
  connPool_.stop();
  reports_.close();
  // Not joinable when Start() was not called or opened no DNS socket.
  if (dispatcher_.joinable()) dispatcher_.join();
  for (std::thread& task : pages) task.join();
  std::lock_guard lock(mu_);
  // The sockets are closed only now because the joined tasks were using their plain descriptor
  // numbers.
  udp_.clear();
  tcp_.clear();
  http_.clear();
  return {};
}

base::Status Probe(std::string_view address) {
  auto target = ParseAddrPort(address);
  if (!target) return base::Fail(badAddress(address));
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The cast keeps the low 16 bits of the clock as query ID, and the same cast is repeated when
  // the reply is checked.
  auto query = BuildQuery(static_cast<uint16_t>(nanos.count()), kProbeName, kTypeTXT);
  if (!query) return base::Fail(query.error());
  auto reply = exchangeUDP(*target, *query, kProbeTimeout, nullptr);
  if (!reply) return base::Fail(base::Error::Wrap(fmt::format("sonda DNS a {}", address), reply.error()));
  dnsMessage msg;
  if (auto st = Parse(*reply, msg); !st) {
    return base::Fail(base::Error::Wrap(fmt::format("sonda DNS a {}: respuesta no válida", address), st.error()));
  }
  // The search starts after the question, so a reply that merely echoes the query cannot pass; the
  // ID and at least one answer record are required too.
  const std::string_view rest = std::string_view(*reply).substr(msg.Question.End);
  if (msg.Header.ID != static_cast<uint16_t>(nanos.count()) || msg.Header.ANCount < 1 ||
      rest.find(kProbeMarker) == std::string_view::npos) {
    return base::Fail(fmt::format("sonda DNS a {}: quien responde no es el filtro de Sentrovane", address));
  }
  return {};
}

}  // namespace webfilter
