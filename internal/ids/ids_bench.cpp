// The per-line path of an authentication log poll (authTime, TextRecord, then
// Observe of an enabled engine per batch) over a mixed corpus: the file named
// by VANTOR_IDS_BENCH_LOG, or a generated one. Reports lines/s as items per
// second and the observations of each kind that one pass yields.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/ids/engine.h"
#include "internal/ids/parsers.h"
#include "internal/ids/source.h"

namespace ids {
namespace {

// Fixed just after the generated stamps, which all fall in 11:29, so those lines are 1 to 60 s old
// on whatever day the benchmark runs.
const base::Time kNow = *base::Time::Parse("2026-12-16T11:30:00Z");
constexpr size_t kBatch = 1024;

// About 100,000 lines: failed and accepted logins, other sshd messages,
// firewall log lines, unrelated services and undated lines, both stamp forms.
std::string generatedCorpus() {
  std::string text;
  for (int i = 0; i < 100000; ++i) {
    // The parity of i picks the stamp form, and i % 10 below has the same parity. Each kind of
    // line therefore has one form, except failed logins, which cover both. Changing either modulus
    // changes that mix.
    const std::string stamp = i % 2 == 0 ? fmt::format("2026-12-16T11:{:02}:{:02}.{:06}+00:00", 29, i % 60, i)
                                         : fmt::format("Dec 16 11:29:{:02}", i % 60);
    // 200 sources, and 200 is a multiple of 10, so a source sends one kind of line only: no
    // address has both failed and accepted logins.
    const std::string source = fmt::format("198.51.100.{}", i % 200 + 1);
    switch (i % 10) {
      case 0:
      case 1:
      case 2:
        text += fmt::format("{} web sshd[{}]: Failed password for invalid user u{} from {} port {} ssh2\n", stamp,
                            1000 + i, i, source, 1024 + i % 60000);
        break;
      case 3:
        text += fmt::format("{} web sshd[{}]: Accepted publickey for deploy from {} port {} ssh2: ED25519 "
                            "SHA256:2b0kQ8jzHnV1lJ8m3r4Yx6o2hN5cQ9s7u1wE3fT0aZk\n",
                            stamp, 1000 + i, source, 1024 + i % 60000);
        break;
      case 4:
        text += fmt::format("{} web sshd[{}]: Connection closed by authenticating user root {} port {} [preauth]\n",
                            stamp, 1000 + i, source, 1024 + i % 60000);
        break;
      case 5:
        // A source meets five ports at most: for i = 5, 205, 405, 605 and 805 they are 6, 206,
        // 406, 606 and 806, after which they repeat. That is too few for the default port scan
        // threshold of 20.
        text += fmt::format("{} web kernel: [ 4242.{:06}] SVIDS IN=eth0 OUT= MAC=52:54:00:12:34:56:52:54:00:65:43:21:"
                            "08:00 SRC={} DST=10.0.0.2 LEN=60 TOS=0x00 PREC=0x00 TTL=64 ID=4711 DF PROTO=TCP "
                            "SPT=40000 DPT={} WINDOW=64240 RES=0x00 SYN URGP=0\n",
                            stamp, i, source, i % 1000 + 1);
        break;
      case 6:
        text += fmt::format("{} web CRON[{}]: pam_unix(cron:session): session opened for user root(uid=0) by (uid=0)\n",
                            stamp, i);
        break;
      case 7:
        text += fmt::format("{} web systemd-logind[412]: New session {} of user deploy.\n", stamp, i);
        break;
      case 8:
        text += fmt::format("{} web sudo[{}]:   deploy : TTY=pts/0 ; PWD=/home/deploy ; USER=root ; COMMAND=/usr/bin/true\n",
                            stamp, i);
        break;
      default:
        text += "  continuation of a multi-line message without a stamp\n";
    }
  }
  return text;
}

const std::vector<std::string>& corpus() {
  // Built once, on first use, and shared by later calls. BM_AuthLogPoll asks for it before its
  // timed loop, so reading or generating the text isn't measured.
  static const std::vector<std::string> lines = [] {
    std::string text;
    // A variable that is set but empty counts as unset.
    if (const char* path = std::getenv("VANTOR_IDS_BENCH_LOG"); path != nullptr && *path != '\0') {
      std::ifstream in(path, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    } else {
      text = generatedCorpus();
    }
    std::vector<std::string> out;
    for (std::string_view line : base::Split(text, '\n')) {
      // Lines are copied because text ends with this lambda. The empty piece after the final
      // newline is left out, or it would be counted as a line.
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }();
  return lines;
}

void BM_AuthLogPoll(benchmark::State& state) {
  const std::vector<std::string>& lines = corpus();
  protocol::IDSPolicy policy;
  policy.Enabled = true;
  int64_t failure = 0, success = 0, port = 0;
  for (auto _ : state) {
    // Every pass repeats the same IDs, and a kept engine would count them once and then do less
    // work, so each pass starts with an empty one.
    Engine engine = Engine::New();
    std::vector<Observation> batch;
    batch.reserve(kBatch);
    // Reset on each pass, so the reported counters describe one pass however many iterations run.
    failure = success = port = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::optional<base::Time> at = authTime(lines[i], kNow);
      if (!at) continue;
      std::optional<Observation> o = TextRecord({}, lines[i], *at, "auth.log");
      if (!o) continue;
      // The line index makes the ID unique within a pass; without that, observations would be
      // taken for repeats.
      o->ID = fmt::format("/var/log/auth.log:1:0:{}", i);
      failure += o->Kind == "failure";
      success += o->Kind == "success";
      port += o->Kind == "port";
      batch.push_back(std::move(*o));
      if (batch.size() == kBatch) {
        benchmark::DoNotOptimize(engine.Observe(kNow, batch, policy));
        batch.clear();
      }
    }
    // The rest that didn't fill a batch, possibly nothing.
    benchmark::DoNotOptimize(engine.Observe(kNow, batch, policy));
  }
  // Skipped lines count too, since reading and rejecting them is part of the cost.
  state.SetItemsProcessed(static_cast<int64_t>(lines.size()) * static_cast<int64_t>(state.iterations()));
  state.counters["failure"] = static_cast<double>(failure);
  state.counters["success"] = static_cast<double>(success);
  state.counters["port"] = static_cast<double>(port);
}
BENCHMARK(BM_AuthLogPoll)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ids
