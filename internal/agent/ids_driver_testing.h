// Test helpers of the IDS driver: a poll source answering from the test's
// script, and the evidence of an SSH brute force.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/channel.h"
#include "internal/ids/source.h"

namespace agent::testing {

// A poll source whose samples come from answer; safe on the poll task.
class ScriptedSource final : public ids::Source {
 public:
  using Answer = std::function<ids::Sample(const base::Context&, ids::Cursor&)>;

  ids::Sample Poll(const base::Context& context, base::Time, ids::Cursor& cursor) override {
    ++polls;
    Answer answer;
    {
      std::lock_guard lock(mu_);
      answer = answer_;
    }
    return answer ? answer(context, cursor) : ids::Sample{};
  }
  void Set(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // Answers sample every time.
  void Set(ids::Sample sample) {
    Set([sample](const base::Context&, ids::Cursor&) { return sample; });
  }

  std::atomic<int> polls{0};

 private:
  std::mutex mu_;
  Answer answer_;
};

// count failed SSH logins from source at at, named prefix0, prefix1, ...
inline std::vector<ids::Observation> bruteForce(const std::string& source, base::Time at, int count = 10,
                                                const std::string& prefix = "") {
  std::vector<ids::Observation> records;
  for (int i = 0; i < count; ++i) {
    records.push_back({.ID = prefix + source + "#" + std::to_string(i),
                       .Kind = "failure",
                       .Source = source,
                       .Sensor = "journald",
                       .At = at});
  }
  return records;
}

// The agent's poll result, waiting at most limit.
inline std::optional<idsResult> awaitIDSResult(const Agent& agent,
                                               std::chrono::nanoseconds limit = std::chrono::seconds(15)) {
  std::optional<idsResult> got;
  base::Select()
      .OnRecv(agent.ids->results, [&](std::optional<idsResult> result) { got = std::move(result); })
      .OnTimer(limit, [] {})
      .Wait();
  return got;
}

}  // namespace agent::testing
