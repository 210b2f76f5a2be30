// The filtering DNS resolver: listens for DNS over UDP and TCP, answers
// blocked names itself with a loopback address (so that the browser lands on
// the block page, which it also serves), and forwards every other query byte
// for byte to the upstream servers. No cache. Blocked and audited names are
// reported at most once a minute per action and name.
//
// Threads: one task per UDP socket and per TCP listener. A UDP query that
// the filter answers alone is answered on its socket's task; one that waits
// on an upstream goes to a bounded worker pool. Either way at most
// MaxInFlight UDP queries are accepted and unanswered at once; more are
// dropped and counted. At most 64 TCP connections run, on a pool of their
// own; one task dispatches reports; each block-page address has its server.
// Start, Close, SetRules and the accessors may be called from any task; rule
// sets are swapped atomically and matched without locks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/webfilter/dns.h"
#include "internal/webfilter/http_server.h"
#include "internal/webfilter/netaddr.h"
#include "internal/webfilter/rules.h"
#include "internal/webfilter/serving.h"

namespace webfilter {

// A blocked or audited resolution, handed to Config::OnBlock.
struct Block {
  std::string Domain;  // the queried name, lower case, no trailing dot
  std::string Rule;    // the longest matching block entry
  webfilter::Category Category;
  std::vector<std::string> Sources;
  int Score = 0;
  std::string QType;
  std::string Client;  // IP address without port
  std::string Technique;
  std::string Action;  // "blocked" or "audited"
  int64_t Count = 0;   // queries of this action and name since the last report, this one included
  base::Time At;

  // "Bloqueada la resolución de <domain>: <label> (<sources>), <n> consultas".
  std::string Summary() const;
};

struct Config {
  std::vector<std::string> Listen;  // ip:port; default 127.0.0.1:53 and [::1]:53
  std::vector<std::string> Upstreams;
  std::chrono::nanoseconds UpstreamTimeout{0};  // 1.5 s when 0 or less
  IP BlockIPv4;                                 // 127.0.0.1 when unset
  IP BlockIPv6;                                 // ::1 when unset
  std::vector<std::string> BlockPage;           // default 127.0.0.1:80 and [::1]:80
  bool Audit = false;
  int MaxInFlight = 0;  // 256 when 0 or less
  std::function<void(const Block&)> OnBlock;
  std::function<void(std::string_view)> Logf;
  // The time of reports and of their rate limit; the system's clock when unset.
  std::function<base::Time()> Now;
};

struct FilterStats {
  uint64_t queries = 0, blocked = 0, audited = 0, forwarded = 0, upstreamFailures = 0, dropped = 0, malformed = 0,
           reportsDropped = 0;
  friend bool operator==(const FilterStats&, const FilterStats&) = default;
};

// The usable upstreams in canonical ip:port form, in their order: none that
// does not parse, is unspecified, repeats, is one of the listen addresses,
// or is a loopback address on a port the resolver listens on everywhere.
std::vector<std::string> SanitizeUpstreams(const std::vector<std::string>& upstreams,
                                           const std::vector<std::string>& listen);

// Checks that the resolver at address (ip:port) is this program's filter.
base::Status Probe(std::string_view address);

// The self-probe name and the marker of its answer.
inline constexpr std::string_view kProbeName = "self-probe.sentrovane.invalid";
inline constexpr std::string_view kProbeMarker = "sentrovane-webfilter";

// The bounded queue between query tasks and the report dispatcher. The
// dispatcher takes everything queued at once, so a burst of reports costs
// one wake-up, not one per report.
class reportQueue {
 public:
  explicit reportQueue(size_t capacity) : capacity_(capacity) {}
  // Never waits; false when the queue is full or closed.
  bool tryPush(Block block);
  // Waits until reports are queued or the queue is closed, and takes them
  // all; empty only once closed and drained.
  std::vector<Block> takeAll();
  void close();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Block> items_;
  bool closed_ = false;
};

class Filter {
 public:
  static constexpr size_t kMaxTCPConns = 64;
  static constexpr size_t kReportQueue = 1024;
  static constexpr size_t kMaxReportKeys = 10000;

  static base::Result<std::unique_ptr<Filter>> New(Config config);
  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // Installs rules (an empty set when null); queries in flight keep theirs.
  void SetRules(std::shared_ptr<const webfilter::Rules> rules);
  std::shared_ptr<const webfilter::Rules> Rules() const;
  FilterStats Stats() const;

  // Opens the listeners and starts serving; "filtro cerrado" after Close.
  base::Status Start();
  std::vector<std::string> Addrs() const;
  std::vector<std::string> BlockPageAddrs() const;
  std::vector<base::Error> BlockPageErrors() const;
  // Stops everything and waits for every task; queued reports are still
  // delivered. A second call does nothing.
  base::Status Close();

 private:
  explicit Filter(Config config);

  struct counters {
    std::atomic<uint64_t> queries{0}, blocked{0}, audited{0}, forwarded{0}, upstreamFailures{0}, dropped{0},
        malformed{0}, reportsDropped{0};
  };
  struct reportState {
    base::Time last;
    int64_t suppressed = 0;
  };

  // One message of a TCP connection in, the answer out ("" for none).
  std::string handle(std::string_view message, const sockaddr_storage& client);
  base::Status listenPair(const std::string& address);
  void serveUDP(int fd);
  void serveTCP(int fd);
  void serveConn(int fd, const sockaddr_storage& client);
  void startBlockPage(const std::string& address);
  // The answer when the filter decides alone ("" for none); nullopt when the
  // query must be forwarded, with msg decoded.
  std::optional<std::string> answerLocally(std::string_view message, const sockaddr_storage& client,
                                           dnsMessage& msg);
  // The upstream's reply, or SERVFAIL when every upstream failed.
  std::string answerForwarded(std::string_view message, const dnsMessage& msg, std::string_view network);
  base::Result<std::string> forward(std::string_view message, std::string_view network);
  // The client's address becomes text only here, for a report that goes out.
  void report(const sockaddr_storage& client, bool audit, const dnsMessage& message, const MatchResult& match);
  void dispatchReports();
  void logf(const std::string& line) const { cfg_.Logf(line); }

  Config cfg_;
  std::vector<AddrPort> upstreams_;
  std::atomic<std::shared_ptr<const webfilter::Rules>> rules_;
  counters stats_;
  std::atomic<int64_t> inflight_{0};
  std::atomic<size_t> tcpConns_{0};
  wakeFd wake_;
  std::atomic<bool> closing_{false};  // read by the server tasks, which may never wait under load
  workerPool queryPool_;
  workerPool connPool_;

  mutable std::mutex mu_;
  std::vector<base::UniqueFd> udp_, tcp_;
  std::vector<std::unique_ptr<httpServer>> http_;
  std::vector<std::string> pageAddrs_;
  std::vector<base::Error> pageErrs_;
  bool started_ = false;
  bool closed_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> servers_;  // UDP and TCP server tasks
  std::vector<std::thread> pages_;    // block-page server tasks
  std::thread dispatcher_;

  reportQueue reports_{kReportQueue};
  std::mutex repMu_;
  std::unordered_map<std::string, reportState> recent_;
};

}  // namespace webfilter
