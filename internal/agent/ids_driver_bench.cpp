// The main task's share of one IDS poll result that brings a burst of new
// attackers (ten failed SSH logins each): detection, a block for each (at
// most 256), the state saved to disk and the block set rebuilt. The runner
// only counts the plans, so the time is the agent's own; the rebuild is one
// nft call in any case (counter "plans").
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/context.h"
#include "internal/enforce/runner.h"

namespace agent {
namespace {

class countingRunner final : public enforce::Runner {
 public:
  base::Status Run(const base::Context&, const enforce::Step&) override {
    ++steps;
    return {};
  }
  int steps = 0;
};

// A poll result of sources new attackers at now, with a complete inventory.
idsResult burstResult(int sources, base::Time now) {
  idsResult result{.version = 1};
  result.sample.Protected = {"192.0.2.1"};
  for (int i = 0; i < sources; ++i) {
    const std::string source = "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    for (int n = 0; n < 10; ++n) {
      result.sample.Records.push_back({.ID = source + "#" + std::to_string(n),
                                       .Kind = "failure",
                                       .Source = source,
                                       .Sensor = "journald",
                                       .At = now});
    }
  }
  return result;
}

void BM_HandleBurstOfAttackers(benchmark::State& bench) {
  const int sources = static_cast<int>(bench.range(0));
  char folder[] = "/tmp/vantor-ids-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) std::abort();
  const base::Time now = base::Time::Now();
  int plans = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    State state;  // no console: the inventory comes whole with the result
    state.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
    state.Policy->Document.IDS = {.Enabled = true, .Mode = "block"};
    auto runner = std::make_shared<countingRunner>();
    auto made = Agent::New(std::move(state), std::string(folder) + "/state.json", runner);
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().message().c_str());
      std::abort();
    }
    Agent& agent = **made;
    agent.Platform = "linux";
    agent.env.now = [now] { return now; };
    agent.syncIDS(base::Context(), now);  // takes the settings; not live, so no poll starts
    idsResult result = burstResult(sources, now);
    bench.ResumeTiming();

    agent.handleIDS(base::Context(), now, std::move(result));

    bench.PauseTiming();
    if (agent.State.IDSLeases.size() != static_cast<size_t>(std::min(sources, 256))) {
      std::fprintf(stderr, "%zu leases; ids: %s\n", agent.State.IDSLeases.size(), agent.modules().at("ids").c_str());
      std::abort();
    }
    plans = runner->steps;
    made->reset();
    bench.ResumeTiming();
  }
  bench.counters["plans"] = plans;
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_HandleBurstOfAttackers)->Arg(1)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agent
